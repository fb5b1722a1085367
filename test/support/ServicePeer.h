// Helpers of the service tests: the Python peer (Debian's python3-thrift,
// /usr/bin/python3) as a child process, free loopback ports, raw TCP
// connections, and the process's own memory and descriptor counts.
//
// Threads: everything runs on the calling test thread. A PeerProcess owns its
// child and the read end of its stdout; the destructor kills and reaps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace peer {

// Path of the peer script and of the stubs generated for it.
std::string Script();
std::string GeneratedPython();

struct Result {
  int exitCode = -1;   // -1 when it had to be killed
  std::string output;  // its stdout
};

// Runs `argv` (argv[0] a path) and waits for it, at most `timeout`.
Result Run(const std::vector<std::string>& argv, std::chrono::seconds timeout = std::chrono::seconds(120));
// Runs the peer against 127.0.0.1:port with these actions.
Result RunClient(int port, const std::vector<std::string>& actions,
                 std::chrono::seconds timeout = std::chrono::seconds(120));
// The argv that starts the peer (host, port, then `extra`).
std::vector<std::string> ClientArgv(const std::string& host, int port, const std::vector<std::string>& extra);

// A peer that keeps running while the test goes on.
class PeerProcess {
 public:
  explicit PeerProcess(const std::vector<std::string>& argv);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // Waits for a stdout line starting with `prefix`; returns it, or "" on time-out or end.
  std::string WaitForLine(const std::string& prefix, std::chrono::seconds timeout = std::chrono::seconds(60));
  void Kill();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffered_;
};

// A port that nothing listened on a moment ago (bound with port 0 and closed).
int FreePort();
// Whether a socket listens on this TCP port (IPv4 or IPv6), from /proc/net.
bool IsListening(int port);
bool WaitForListening(int port, std::chrono::seconds timeout = std::chrono::seconds(30));

// A plain TCP connection to 127.0.0.1:port, closed on destruction; from
// `source` (another loopback address plays another device) when given.
class RawConnection {
 public:
  explicit RawConnection(int port, const char* source = nullptr);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool Send(const std::string& bytes);
  // Reads exactly `size` bytes; fewer when the peer closed or `timeout` passed.
  std::string Receive(size_t size, std::chrono::seconds timeout = std::chrono::seconds(30));
  // Reads (and drops) until the peer closes or resets the connection;
  // false when `timeout` passed first.
  bool WaitUntilClosed(std::chrono::seconds timeout = std::chrono::seconds(30));
  void ShutdownWrite();
  // Whether the peer closed or reset the connection, without reading what
  // it sent.
  bool PeerGone() const;
  // Bytes that arrived and wait to be read.
  size_t Pending() const;
  // The connection's own port.
  int LocalPort() const;

 private:
  int fd_ = -1;
};

// Whether the server on `port` has read everything the connection from
// `clientPort` sent (the receive queue of its side is empty), from /proc/net.
bool ServerHasRead(int port, int clientPort);

// Whether the server on `port` still holds its socket of the connection from
// `clientPort` open, from /proc/net. A peer that reads nothing may never see
// the server's reset (its zero window can drop it), so this is the server's
// own view.
bool ServerHolds(int port, int clientPort);

// kB figures from /proc/self/status ("VmRSS", "VmHWM").
long StatusKb(const char* field);
int OpenDescriptorCount();

}  // namespace peer
