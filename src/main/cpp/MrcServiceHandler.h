// The server side of the MrcService contract, and the wire limits that the
// server and the clients of this library are assembled with.
//
// Threads: the server serves each connection on a thread of its own, and a
// handler belongs to one connection, so its methods run on that thread, one
// request at a time; handlers of other connections run at the same time.
// The deadlines may be shortened from any thread (tests only); each read
// and write takes the values in force when it starts.
// What they share lives elsewhere, under its own lock or atomic: the
// locator's and the configuration's fields (read whole, GetCalibration), the
// stored snapshot (LumoSnapshot's lock), the main-thread queue
// (ThreadManager's lock). SendCommand only queues a task; the command
// callback runs later on the thread that drains the main-thread queue
// (OnLocatorUpdate).
// Ownership: the server task owns the handler factory (shared with the
// processor factory); the processor of a connection owns its handler, which
// the factory releases when the connection ends. Handlers hold references to
// what they serve from, which outlives them: the host stops every server
// before the locator, the snapshot store and the queue go. A handler knows
// its connection's socket (it does not own it) only to see whether the
// peer is still there. A RequestBoundedTransport is made per accepted
// connection and used only on that connection's thread, which owns it with
// the connection.
#pragma once

#include <thrift/TConfiguration.h>
#include <thrift/protocol/TProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "MrcService.h"
#include "MrcWireSizes.h"

class LumoLocator;
class LumoSnapshot;
class ThreadManager;

class MrcServiceHandler : virtual public message::MrcServiceIf {
 public:
  // The connection a handler serves: its socket (-1 when it is none) and
  // the peer's address ("" when unknown).
  struct Peer {
    int fd = -1;
    std::string address;
  };

  // What a handler serves from: the locator's fields (page state, command
  // receiver), the stored snapshot, and the main-thread queue its commands
  // wait in. Each handler is a connection of its own for the queue's bound
  // on waiting commands, and its peer's address shares the bound in all.
  MrcServiceHandler(LumoLocator& locator, LumoSnapshot& snapshot, ThreadManager& queue, Peer peer);
  MrcServiceHandler(LumoLocator& locator, LumoSnapshot& snapshot, ThreadManager& queue)
      : MrcServiceHandler(locator, snapshot, queue, Peer{-1, ""}) {}
  ~MrcServiceHandler() override {}

  // Queues the command for the main thread, unless the peer has closed the
  // connection by then (it cannot learn that the command was sent).
  void SendCommand(const message::CommandData& data) override;
  // Queues the move for the main thread, where it becomes the command with
  // the shift, field of view and pitch held then plus the move's values (a
  // move whose sums are not finite, or that finds no shift, is dropped
  // there with an error line). False, queuing nothing, while there is no
  // shift to move from.
  bool SendMove(const message::CommandData& move) override;
  void GetPoseImage(message::PoseImage& out) override;
  int32_t CheckVRAppState() override;
  // The configuration as it is now (LumoConfig, which lives for the
  // process; its fields read one by one, as the render worker reads them)
  // and the shift that gives its offset and yaw at the locator's texture size.
  void GetCalibration(message::Calibration& out) override;

  uint64_t connection() const { return connection_; }

 private:
  LumoLocator& locator_;
  LumoSnapshot& snapshot_;
  ThreadManager& queue_;
  const Peer peer_;
  const uint64_t connection_;
};

// One handler per connection. Made once per server task, whose start it
// marks with "MrcServiceHandler Start"; called on the connection's thread
// (the connection's transport, a socket, names the peer), released on
// whichever thread drops the connection's processor.
class MrcServiceHandlerFactory : public message::MrcServiceIfFactory {
 public:
  MrcServiceHandlerFactory(LumoLocator& locator, LumoSnapshot& snapshot, ThreadManager& queue);
  message::MrcServiceIf* getHandler(const apache::thrift::TConnectionInfo& connection) override;
  void releaseHandler(message::MrcServiceIf* handler) override;

 private:
  LumoLocator& locator_;
  LumoSnapshot& snapshot_;
  ThreadManager& queue_;
};

// Anyone on the network can connect, so a hostile length must never turn
// into a large allocation.
namespace mrcwire {

// The server only reads requests: the largest, SendCommand, is under 100
// bytes. Strings are method names (and fields a newer companion may add,
// which are skipped), so a few KiB is plenty.
constexpr int kServerMaxMessageSize = 64 * 1024;
constexpr int32_t kServerStringLimit = 4 * 1024;
constexpr int32_t kServerContainerLimit = 1024;

// Clients read snapshots (MrcWireSizes.h).
constexpr int32_t kClientStringLimit = kClientMaxMessageSize;
constexpr int32_t kClientContainerLimit = 1024;

// Connections served at once, and at most kConnectionsPerAddress of them
// from one peer address. A connection counts until its thread has ended;
// one whose peer has closed is shut down when its place is wanted. With all
// taken, a connection from an address that holds none is served: the
// longest idle connection (activity counts from a request's first byte) of
// the address holding the most gives way, but never one being served (its
// request whole, its reply not yet out) or accepted less than the grace ago
// (unless its own address floods), and only to an address that opens connections no faster than
// kOpeningsPerSecond (with bursts of kOpeningsBurst): one that opens them
// faster takes free places only, for kFloodingHold after it last did. Any
// other connection is accepted and closed at once.
constexpr int kMaxConnections = 8;
constexpr int kConnectionsPerAddress = 4;
constexpr std::chrono::seconds kEvictionGrace{2};
constexpr double kOpeningsPerSecond = 8;
constexpr double kOpeningsBurst = 16;
constexpr std::chrono::seconds kFloodingHold{10};
// A connection with no complete request for this long is closed, a request
// must arrive whole this soon after its first byte, and a reply must be
// taken whole this soon after its first byte is written: a peer that says
// nothing, one byte at a time, or reads nothing never holds a connection
// for long.
constexpr std::chrono::seconds kIdleTimeout{30};
constexpr std::chrono::seconds kRequestTimeout{10};
constexpr std::chrono::seconds kReplyTimeout{10};

struct Deadlines {
  std::chrono::seconds idle = kIdleTimeout;
  std::chrono::seconds request = kRequestTimeout;
  std::chrono::seconds reply = kReplyTimeout;
  std::chrono::seconds grace = kEvictionGrace;
};
// The deadlines in force: the constants above, unless a test changed them.
Deadlines CurrentDeadlines();
void SetDeadlinesForTesting(const Deadlines& deadlines);

// The peer's address of a connected socket as text, an IPv4 address mapped
// into IPv6 written as IPv4 ("" when the socket has none).
std::string PeerAddress(int fd);
// Whether the peer of a connected socket has closed its side (or the
// connection broke); does not wait.
bool PeerClosed(int fd);

// What a connection's transport tells the accept loop about it: when its
// last request began or its last reply went out (steady clock ticks), and
// whether a request is being served (read whole, its reply not yet out).
// Written on the connection's thread, read under the servers' lock.
struct Activity {
  std::atomic<int64_t> lastActive{0};
  std::atomic<bool> serving{false};
};

std::shared_ptr<apache::thrift::TConfiguration> ServerConfiguration();
std::shared_ptr<apache::thrift::TConfiguration> ClientConfiguration();
// A client's buffered transport over its socket: reads of kClientReadBuffer.
std::shared_ptr<apache::thrift::transport::TBufferedTransport> ClientTransport(
    std::shared_ptr<apache::thrift::transport::TTransport> socket);

// Buffered, unframed transport that holds each request to the server's
// maximum message size: it counts the bytes each request takes from the
// connection (Thrift's buffered transport counts none), and a request over
// the maximum fails before its call runs. Over a socket it also holds the
// connection to the deadlines: a read that would pass the idle or request
// deadline fails as timed out, and so does a reply not taken whole by the
// reply deadline (the connection is then reset).
class RequestBoundedTransport : public apache::thrift::transport::TBufferedTransport {
 public:
  explicit RequestBoundedTransport(std::shared_ptr<apache::thrift::transport::TTransport> transport);
  uint32_t readEnd() override;
  bool peek() override;
  const uint8_t* borrowSlow(uint8_t* buf, uint32_t* len) override;
  void flush() override;
  // The connection's socket, or -1 when the transport is no socket.
  int SocketFd() const;
  // Where to report the connection's activity (it outlives the transport);
  // none by default.
  void SetActivity(Activity* activity) { activity_ = activity; }

  // The transport under the buffer: counts what is read, writes with the
  // reply's deadline.
  class Link;

 protected:
  uint32_t readSlow(uint8_t* buf, uint32_t len) override;
  void writeSlow(const uint8_t* buf, uint32_t len) override;

 private:
  enum class Phase { kBetweenRequests, kIdle, kInRequest };
  using Clock = std::chrono::steady_clock;

  RequestBoundedTransport(std::shared_ptr<apache::thrift::transport::TTransport> transport, std::shared_ptr<Link> link);
  // Before a read that may wait on the socket: how long it may wait.
  void ArmDeadline();
  // After bytes arrived: a request has begun.
  void Arrived();
  // Bytes of the current request handed to the protocol so far.
  uint64_t Consumed() const;
  // Fails (and says so) once the current request is over the maximum.
  void CheckSize() const;
  // Before a reply's first write: the time it has.
  void ArmReply();

  std::shared_ptr<apache::thrift::transport::TSocket> socket_;  // null: no deadlines
  std::shared_ptr<Link> link_;
  Phase phase_ = Phase::kBetweenRequests;
  Clock::time_point deadline_;
  uint64_t requestStart_ = 0;  // the link's count where the current request began
  bool replying_ = false;
  Activity* activity_ = nullptr;
};

class RequestBoundedTransportFactory : public apache::thrift::transport::TBufferedTransportFactory {
 public:
  std::shared_ptr<apache::thrift::transport::TTransport> getTransport(
      std::shared_ptr<apache::thrift::transport::TTransport> transport) override;
};

// Binary protocol, strict write on and strict read off (old unversioned
// requests are still served), with the server's size limits.
std::shared_ptr<apache::thrift::protocol::TProtocolFactory> ServerProtocolFactory();

}  // namespace mrcwire
