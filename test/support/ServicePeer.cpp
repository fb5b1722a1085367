/*
 * Starts child processes with their stdout on a pipe, talks raw TCP over loopback, and reads the
 * kernel's /proc tables to see what the server does with its sockets. Run and PeerProcess share
 * Spawn and ReadSome: the first collects all output and the exit code, the second picks lines out
 * while the child keeps running. Waits are cut into short polls against a steady-clock deadline,
 * so they can overrun it by about one poll. Failures come back as -1, false or an empty string.
 */
#include "ServicePeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace peer {

namespace {

using Clock = std::chrono::steady_clock;

pid_t Spawn(const std::vector<std::string>& argv, int* out) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy on stdout loses close-on-exec, while the pipe's original ends keep it.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  // Sockets of the server under test (not close-on-exec) stay out of the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or reading would never reach end of stream after the child
  // exits.
  close(pipeFds[1]);
  if (pid < 0) {
    close(pipeFds[0]);
    return -1;
  }
  *out = pipeFds[0];
  return pid;
}

// Reads what is there within `waitMs`; false at end of stream.
bool ReadSome(int fd, std::string* into, int waitMs) {
  // True does not mean that data came: a time-out or a failed poll returns it too, so callers need
  // a deadline of their own. A read error, such as a reset connection, counts as end of stream.
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, waitMs) <= 0) return true;
  char buffer[4096];
  const ssize_t n = read(fd, buffer, sizeof(buffer));
  if (n <= 0) return false;
  into->append(buffer, static_cast<size_t>(n));
  return true;
}

}  // namespace

std::string Script() { return std::string(LUMO_SOURCE_DIR) + "/test/peer/mrc_peer.py"; }
std::string GeneratedPython() { return std::string(LUMO_BUILD_DIR) + "/gen-py"; }

std::vector<std::string> ClientArgv(const std::string& host, int port, const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {"/usr/bin/python3", Script(), "--gen-py", GeneratedPython(),
                                   "--host",           host,     "--port",   std::to_string(port)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

Result Run(const std::vector<std::string>& argv, std::chrono::seconds timeout) {
  Result result;
  int out = -1;
  const pid_t pid = Spawn(argv, &out);
  if (pid < 0) return result;
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline && ReadSome(out, &result.output, 100)) {
  }
  close(out);
  // Its stdout closes just before it ends.
  int status = 0;
  pid_t reaped = 0;
  // waitpid is tried once even when the deadline has passed, so a child that has already exited
  // keeps its real exit code.
  while ((reaped = waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (reaped != pid) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return result;
  }
  // A child ended by a signal has no exit code and also reports -1.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

Result RunClient(int port, const std::vector<std::string>& actions, std::chrono::seconds timeout) {
  return Run(ClientArgv("127.0.0.1", port, actions), timeout);
}

PeerProcess::PeerProcess(const std::vector<std::string>& argv) { pid_ = Spawn(argv, &out_); }

PeerProcess::~PeerProcess() {
  Kill();
  if (out_ >= 0) close(out_);
}

void PeerProcess::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  // Forgetting the pid makes a second Kill, such as the destructor's, do nothing instead of
  // signalling a number the system may have given to another process.
  pid_ = -1;
}

// Each round scans the whole buffer before looking at the clock, so a line already received is
// found even with a zero timeout. A match drops everything up to and including it: with "a\nready
// 1\nb\n" and prefix "ready" it returns "ready 1" and leaves "b\n". Without a match the lines stay
// for a later call with another prefix.
std::string PeerProcess::WaitForLine(const std::string& prefix, std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    size_t start = 0;
    for (size_t end; (end = buffered_.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = buffered_.substr(start, end - start);
      if (line.compare(0, prefix.size(), prefix) == 0) {
        buffered_.erase(0, end + 1);
        return line;
      }
    }
    if (out_ < 0 || Clock::now() >= deadline || !ReadSome(out_, &buffered_, 100)) return "";
  }
}

// Binding to port 0 makes the kernel choose. Nothing reserves the port after the close, so it
// should be used soon.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof(address);
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

bool IsListening(int port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const size_t colon = local.rfind(':');
      // State 0A is LISTEN. Ports are in hexadecimal: a local address ending in ":1F90" is port
      // 8080.
      if (colon == std::string::npos || state != "0A") continue;
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) return true;
    }
  }
  return false;
}

// Looks at the tables instead of connecting, so the server under test never sees a probe
// connection.
bool WaitForListening(int port, std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (IsListening(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

RawConnection::RawConnection(int port, const char* source) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ >= 0 && source != nullptr) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    // The source port stays 0, so the kernel picks one; LocalPort tells which.
    if (inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) close(fd_);
}

bool RawConnection::Send(const std::string& bytes) {
  size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    // One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
    // connection into an error here instead of a SIGPIPE that would end the test process.
    const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return fd_ >= 0;
}

std::string RawConnection::Receive(size_t size, std::chrono::seconds timeout) {
  std::string got;
  const auto deadline = Clock::now() + timeout;
  while (fd_ >= 0 && got.size() < size && Clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    // Straight into the reply: a snapshot comes in a few large reads.
    const size_t had = got.size();
    // Grows by at most 64 KiB and never past size, so bytes beyond the request stay in the socket
    // for the next call. If 20000 bytes arrive in a 65536 byte step, the resize below trims the
    // string to what came; an error trims it back to had.
    got.resize(std::min(size, had + size_t(64 * 1024)));
    const ssize_t n = recv(fd_, &got[had], got.size() - had, 0);
    got.resize(had + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n <= 0) break;
  }
  return got;
}

bool RawConnection::PeerGone() const {
  pollfd p{fd_, POLLRDHUP, 0};
  // POLLRDHUP also reports a peer that has shut down only its sending side. The zero timeout makes
  // this a look at the present state, not a wait.
  return fd_ < 0 || (poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0);
}

size_t RawConnection::Pending() const {
  int n = 0;
  return fd_ >= 0 && ioctl(fd_, FIONREAD, &n) == 0 && n > 0 ? size_t(n) : 0;
}

int RawConnection::LocalPort() const {
  sockaddr_in address{};
  socklen_t size = sizeof(address);
  if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) return -1;
  return ntohs(address.sin_port);
}

// Finds the server's end by its local and remote ports; the client's own entry has them the other
// way round and is passed over. The second table matters because an IPv6 socket lists its IPv4
// connections there. No matching entry gives false, the same as unread data.
bool ServerHasRead(int port, int clientPort) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      const size_t l = local.rfind(':');
      const size_t r = remote.rfind(':');
      const size_t q = queues.find(':');
      if (l == std::string::npos || r == std::string::npos || q == std::string::npos) continue;
      if (std::stoi(local.substr(l + 1), nullptr, 16) != port ||
          std::stoi(remote.substr(r + 1), nullptr, 16) != clientPort) {
        continue;
      }
      // The field is send queue, colon, receive queue in hexadecimal: "00000000:00000010" means 16
      // bytes still unread, so false.
      return std::stoul(queues.substr(q + 1), nullptr, 16) == 0;
    }
  }
  return false;
}

bool ServerHolds(int port, int clientPort) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // The inode is the tenth field, so all those before it are read just to reach it.
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const size_t l = local.rfind(':');
      const size_t r = remote.rfind(':');
      if (l == std::string::npos || r == std::string::npos || inode.empty()) continue;
      if (std::stoi(local.substr(l + 1), nullptr, 16) != port ||
          std::stoi(remote.substr(r + 1), nullptr, 16) != clientPort) {
        continue;
      }
      // A socket that no process holds any more (closed, still sending) has no inode.
      return inode != "0";
    }
  }
  return false;
}

// The peer sees end of stream while this side can still receive the reply.
void RawConnection::ShutdownWrite() {
  if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

bool RawConnection::WaitUntilClosed(std::chrono::seconds timeout) {
  std::string got;
  const auto deadline = Clock::now() + timeout;
  while (fd_ >= 0 && Clock::now() < deadline) {
    // A reset ends the wait like an orderly close. Without a connection the loop is skipped and
    // the result is false.
    if (!ReadSome(fd_, &got, 100)) return true;
    got.clear();
  }
  return false;
}

long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    // stol skips the blanks and stops at the unit: "VmRSS:   5120 kB" gives 5120. The colon in the
    // key keeps a longer field name from matching.
    if (line.compare(0, key.size(), key) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

// The count includes the descriptor that the listing itself holds open, so compare two counts
// instead of relying on one.
int OpenDescriptorCount() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

}  // namespace peer
