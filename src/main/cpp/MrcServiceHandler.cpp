/*
 * Answers a companion's calls on its own connection and holds that connection to limits of size
 * and time. A request arrives through RequestBoundedTransport, whose Link counts the bytes taken
 * from the socket; readEnd closes the request, the handler method runs, and flush sends the reply.
 * Calls that only read are answered on the connection's thread from the locator, the configuration
 * and the stored snapshot. Commands and moves are queued instead, and RunCommand or RunMove passes
 * them to the callback when the queue is drained. The transport's phase decides which deadline a
 * waiting read gets, and the reply has a deadline of its own, renewed on every send.
 */
#include "MrcServiceHandler.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TVirtualTransport.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <climits>
#include <cmath>

#include "CameraPose.h"
#include "FloatNarrowing.h"
#include "Log.h"
#include "LumoConfig.h"
#include "LumoLocator.h"
#include "LumoSnapshot.h"
#include "MrcClientTransport.h"
#include "ThreadManager.h"

namespace {

// A command carries absolute values, so nothing of the configuration is read here, unlike in
// RunMove. The wire's doubles are narrowed to the floats the callback takes.
void RunCommand(LumoLocator* locator, const message::CommandData& data) {
  // The callback is read when the task runs: one registered after the
  // command arrived still receives it.
  MrcCommandCallback callback = locator->commandCallback_;
  // With no receiver registered the command is dropped without a log line.
  if (callback == nullptr) return;
  callback(data.id, NarrowToFloat(data.offset.x), NarrowToFloat(data.offset.y), NarrowToFloat(data.camera.fov),
           NarrowToFloat(data.camera.pitch));
}

// The shift (x widths, y heights) that gives the configuration's offset and
// yaw at the locator's texture size; false while there is none.
bool CurrentShift(const LumoLocator& locator, double* x, double* y) {
  const LumoConfig& config = Singleton<LumoConfig>::Instance();
  return ShiftForOffset(config.fov, config.planeDistance, locator.textureWidth_, locator.textureHeight_, config.offsetY,
                        config.yaw, x, y);
}

// On the main thread: the move added to what the configuration holds now,
// after every command queued before it has run, so that moves compose.
void RunMove(LumoLocator* locator, const message::CommandData& move) {
  MrcCommandCallback callback = locator->commandCallback_;
  if (callback == nullptr) return;
  double x = 0;
  double y = 0;
  // SendMove already asked this on the connection's thread, but the texture size or the
  // configuration may have changed while the move waited in the queue.
  if (!CurrentShift(*locator, &x, &y)) {
    LOGE("MrcServiceHandler move %d dropped: no shift to move from", int(move.id));
    return;
  }
  const LumoConfig& config = Singleton<LumoConfig>::Instance();
  // The order is that of the callback's arguments: x, y, field of view, pitch. Each sum is made in
  // double and narrowed once at the end: a shift of 0.25 moved by 0.5 gives 0.75, a field of view
  // of 60 moved by -5 gives 55.
  const float sums[4] = {NarrowToFloat(x + move.offset.x), NarrowToFloat(y + move.offset.y),
                         NarrowToFloat(double(config.fov) + move.camera.fov),
                         NarrowToFloat(double(config.pitch) + move.camera.pitch)};
  // One bad sum drops the whole move, so the callback never receives part of one.
  for (const float v : sums) {
    if (!std::isfinite(v)) {
      LOGE("MrcServiceHandler move %d dropped: its sums are not finite", int(move.id));
      return;
    }
  }
  LOGI("MrcServiceHandler move %d: %f %f %f %f", int(move.id), double(sums[0]), double(sums[1]), double(sums[2]),
       double(sums[3]));
  callback(move.id, sums[0], sums[1], sums[2], sums[3]);
}

// Gives every handler a number of its own, by which the queue tells connections apart. Only
// uniqueness matters and no other data is published with it, so relaxed order is enough.
std::atomic<uint64_t> nextConnection{1};

}  // namespace

MrcServiceHandler::MrcServiceHandler(LumoLocator& locator, LumoSnapshot& snapshot, ThreadManager& queue, Peer peer)
    : locator_(locator),
      snapshot_(snapshot),
      queue_(queue),
      peer_(std::move(peer)),
      connection_(nextConnection.fetch_add(1, std::memory_order_relaxed)) {}

void MrcServiceHandler::SendCommand(const message::CommandData& data) {
  LOGI("MrcServiceHandler sendCommand:%d", int(data.id));
  // A companion that gave up (and reported the command as not sent) may
  // have left its request behind it: run it and a retry applies it twice.
  const int fd = peer_.fd;
  ThreadManager::RemoteSender sender(connection_, peer_.address);
  // The probe copies the descriptor's number and so keeps no reference to the handler. A handler
  // without a socket sets no probe.
  if (fd >= 0) sender.gone = [fd] { return mrcwire::PeerClosed(fd); };
  if (queue_.PushRemoteCommand(sender, RunCommand, &locator_, data) == ThreadManager::Pushed::kSenderGone) {
    LOGI("MrcServiceHandler command %d not run: its companion closed the connection", int(data.id));
  }
}

// The shift is checked before queuing because the caller needs its answer now, while the sums wait
// for RunMove. True means only that there was a shift at this moment: the move can still be
// dropped later, or not be run because the peer has gone.
bool MrcServiceHandler::SendMove(const message::CommandData& move) {
  LOGI("MrcServiceHandler SendMove:%d", int(move.id));
  double x = 0;
  double y = 0;
  if (!CurrentShift(locator_, &x, &y)) {
    LOGI("MrcServiceHandler move %d not taken: no shift to move from", int(move.id));
    return false;
  }
  const int fd = peer_.fd;
  ThreadManager::RemoteSender sender(connection_, peer_.address);
  if (fd >= 0) sender.gone = [fd] { return mrcwire::PeerClosed(fd); };
  if (queue_.PushRemoteCommand(sender, RunMove, &locator_, move) == ThreadManager::Pushed::kSenderGone) {
    LOGI("MrcServiceHandler move %d not run: its companion closed the connection", int(move.id));
  }
  return true;
}

void MrcServiceHandler::GetPoseImage(message::PoseImage& out) {
  // The size is the one stored with the picture: the screen size may have
  // changed since it was taken.
  int32_t width = 0;
  int32_t height = 0;
  // The picture and its size come from one call, so they belong together. On failure every field
  // is emptied, and the client receives a length of 0 rather than an error.
  if (!snapshot_.CopyOut(&out.buffer, &width, &height)) {
    out.buffer.clear();
    out.length = 0;
    out.w = 0;
    out.h = 0;
    LOGI("MrcServiceHandler GetPoseImage Not Ready!");
    return;
  }
  out.length = static_cast<int32_t>(out.buffer.size());
  out.w = width;
  out.h = height;
  LOGI("MrcServiceHandler GetPoseImage:%d %d %d", int(out.buffer.size()), int(out.w), int(out.h));
}

int32_t MrcServiceHandler::CheckVRAppState() {
  LOGI("MrcServiceHandler CheckVRAppState");
  // Read once into a local, so that the logged state is the one returned.
  const int32_t state = locator_.pageState_;
  LOGI("GetPageState:%d", int(state));
  return state;
}

void MrcServiceHandler::GetCalibration(message::Calibration& out) {
  // Counted first: a command that runs after the count was taken counts,
  // and one that ran before it is in the values read below.
  out.commandsWaiting = static_cast<int32_t>(queue_.RemoteCommandsNotRun());
  // Assigning a Thrift field directly does not mark it as set, so the flag is raised by hand.
  out.__isset.commandsWaiting = true;
  const LumoConfig& config = Singleton<LumoConfig>::Instance();
  out.position.x = config.posX;
  out.position.y = config.posY;
  out.position.z = config.posZ;
  out.rotation.x = config.rotX;
  out.rotation.y = config.rotY;
  out.rotation.z = config.rotZ;
  out.rotation.w = config.rotW;
  out.offset.x = config.offsetX;
  out.offset.y = config.offsetY;
  out.offset.z = config.offsetZ;
  // These three are copied once because the configuration can change while this runs: the shift
  // below is then computed from the same values that the reply reports.
  const float fov = config.fov;
  const float yaw = config.yaw;
  const float offsetY = out.offset.y;
  out.fov = fov;
  out.pitch = config.pitch;
  out.yaw = yaw;
  out.width = config.width;
  out.height = config.height;
  double x = 0;
  double y = 0;
  const bool shift =
      ShiftForOffset(fov, config.planeDistance, locator_.textureWidth_, locator_.textureHeight_, offsetY, yaw, &x, &y);
  if (shift) {
    out.shift.x = x;
    out.shift.y = y;
  }
  // Without a shift the field stays unset, so that a client can tell "none" from a real shift of
  // zero.
  out.__isset.shift = shift;
  LOGI("MrcServiceHandler GetCalibration:%f %f %f", double(fov), double(out.pitch), double(yaw));
}

MrcServiceHandlerFactory::MrcServiceHandlerFactory(LumoLocator& locator, LumoSnapshot& snapshot, ThreadManager& queue)
    : locator_(locator), snapshot_(snapshot), queue_(queue) {
  LOGI("MrcServiceHandler Start");
}

// A transport that is no socket leaves the peer at -1 and "", and its commands are then queued
// without a probe for a closed connection. The caller gets a bare pointer and must hand it back to
// releaseHandler.
message::MrcServiceIf* MrcServiceHandlerFactory::getHandler(const apache::thrift::TConnectionInfo& connection) {
  MrcServiceHandler::Peer peer;
  if (auto socket = std::dynamic_pointer_cast<apache::thrift::transport::TSocket>(connection.transport)) {
    peer.fd = socket->getSocketFD();
    peer.address = mrcwire::PeerAddress(peer.fd);
  }
  return new MrcServiceHandler(locator_, snapshot_, queue_, std::move(peer));
}

void MrcServiceHandlerFactory::releaseHandler(message::MrcServiceIf* handler) { delete handler; }

namespace mrcwire {

using apache::thrift::TConfiguration;
using apache::thrift::protocol::TBinaryProtocolFactory;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;

// Only the message size is set here; the frame size and the recursion limit keep Thrift's
// defaults.
std::shared_ptr<TConfiguration> ServerConfiguration() {
  return std::make_shared<TConfiguration>(kServerMaxMessageSize);
}

std::shared_ptr<TConfiguration> ClientConfiguration() {
  return std::make_shared<TConfiguration>(kClientMaxMessageSize);
}

std::shared_ptr<apache::thrift::transport::TBufferedTransport> ClientTransport(std::shared_ptr<TTransport> socket) {
  return std::make_shared<ClientBufferedTransport>(std::move(socket), ClientConfiguration());
}

namespace {

// Kept as four separate atomics, since connection threads read them while another thread may
// change them. A reader during a change can see some old and some new values, which is harmless
// because each deadline stands alone.
std::atomic<int> idleSeconds{int(kIdleTimeout.count())};
std::atomic<int> requestSeconds{int(kRequestTimeout.count())};
std::atomic<int> replySeconds{int(kReplyTimeout.count())};
std::atomic<int> graceSeconds{int(kEvictionGrace.count())};

int64_t Ticks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// Rounds up, so that 0 means the deadline has really been reached: 0.4 ms left gives 1, and 5 ms
// past gives 0. Callers rely on this, because a socket time-out of 0 would mean waiting without
// limit.
int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

}  // namespace

Deadlines CurrentDeadlines() {
  Deadlines d;
  d.idle = std::chrono::seconds(idleSeconds.load(std::memory_order_relaxed));
  d.request = std::chrono::seconds(requestSeconds.load(std::memory_order_relaxed));
  d.reply = std::chrono::seconds(replySeconds.load(std::memory_order_relaxed));
  d.grace = std::chrono::seconds(graceSeconds.load(std::memory_order_relaxed));
  return d;
}

// Deadlines already running keep their end time; new values count from the next one that is armed.
void SetDeadlinesForTesting(const Deadlines& deadlines) {
  idleSeconds.store(int(deadlines.idle.count()), std::memory_order_relaxed);
  requestSeconds.store(int(deadlines.request.count()), std::memory_order_relaxed);
  replySeconds.store(int(deadlines.reply.count()), std::memory_order_relaxed);
  graceSeconds.store(int(deadlines.grace.count()), std::memory_order_relaxed);
}

std::string PeerAddress(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof(address);
  if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return "";
  // The size fits the longest IPv6 text with its terminator, so IPv4 fits too. Starting from zeros
  // makes any other address family come out as "".
  char text[INET6_ADDRSTRLEN] = {0};
  if (address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, text, sizeof(text));
  } else if (address.ss_family == AF_INET6) {
    const in6_addr& six = reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr;
    // The dual-stack socket sees IPv4 peers as ::ffff:a.b.c.d.
    if (IN6_IS_ADDR_V4MAPPED(&six)) {
      // In a mapped address the last 4 of the 16 bytes are the IPv4 address. Writing it as IPv4
      // gives a peer the same text over either kind of socket, so limits kept by address count it
      // as one.
      inet_ntop(AF_INET, six.s6_addr + 12, text, sizeof(text));
    } else {
      inet_ntop(AF_INET6, &six, text, sizeof(text));
    }
  }
  return text;
}

// POLLHUP and POLLERR are reported without being asked for. Unread data does not hide a close, as
// POLLIN is not involved, and a peer that has shut down only its sending side counts as closed. A
// negative descriptor is ignored by poll and gives false.
bool PeerClosed(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Counts the bytes read from the connection; over a socket, writes with the
// time left of the reply's deadline on every send, so that a peer taking a
// few bytes at a time cannot stretch a reply without end.
class RequestBoundedTransport::Link : public apache::thrift::transport::TVirtualTransport<Link> {
 public:
  // The cast reads inner_, not the moved-from parameter, so inner_ must stay declared before
  // socket_.
  explicit Link(std::shared_ptr<TTransport> inner)
      : inner_(std::move(inner)), socket_(std::dynamic_pointer_cast<TSocket>(inner_)) {}

  bool isOpen() const override { return inner_->isOpen(); }
  bool peek() override { return inner_->peek(); }
  void open() override { inner_->open(); }
  void close() override { inner_->close(); }
  void flush() override { inner_->flush(); }
  const std::string getOrigin() const override { return inner_->getOrigin(); }

  // The count runs for the whole connection and is never reset; the owner measures a request as a
  // difference between two counts.
  uint32_t read(uint8_t* buf, uint32_t len) {
    const uint32_t got = inner_->read(buf, len);
    received_ += got;
    return got;
  }

  void write(const uint8_t* buf, uint32_t len) {
    if (!socket_) {
      inner_->write(buf, len);
      return;
    }
    // The time left is worked out anew for each partial send, so all sends share one deadline:
    // with 10 s in all, a send that took 4 s leaves 6 s for the rest. The check for 0 must precede
    // setSendTimeout, which would take 0 as no limit.
    while (len > 0) {
      const int left = MillisecondsLeft(replyDeadline_);
      if (left == 0) TimedOut();
      socket_->setSendTimeout(left);
      // 0: the send time-out passed with nothing sent.
      const uint32_t sent = socket_->write_partial(buf, len);
      buf += sent;
      len -= sent;
    }
  }

  uint64_t received() const { return received_; }
  void SetReplyDeadline(std::chrono::steady_clock::time_point deadline) { replyDeadline_ = deadline; }

 private:
  [[noreturn]] void TimedOut() {
    LOGI("MrcServiceHandler connection closed: reply not taken within %d s", int(CurrentDeadlines().reply.count()));
    // Reset rather than close: what the peer did not take is dropped at once.
    const linger reset{1, 0};
    // The option acts when the socket is closed, which follows once the exception has ended the
    // connection.
    setsockopt(socket_->getSocketFD(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    throw TTransportException(TTransportException::TIMED_OUT, "reply not taken in time");
  }

  const std::shared_ptr<TTransport> inner_;
  const std::shared_ptr<TSocket> socket_;
  uint64_t received_ = 0;
  std::chrono::steady_clock::time_point replyDeadline_;
};

RequestBoundedTransport::RequestBoundedTransport(std::shared_ptr<TTransport> transport)
    : RequestBoundedTransport(transport, std::make_shared<Link>(transport)) {}

// The base class and link_ need the same Link, and the base is built first; that is why the public
// constructor makes the Link and delegates here.
RequestBoundedTransport::RequestBoundedTransport(std::shared_ptr<TTransport> transport, std::shared_ptr<Link> link)
    : TBufferedTransport(link, ServerConfiguration()),
      socket_(std::dynamic_pointer_cast<TSocket>(transport)),
      link_(std::move(link)) {}

// Bytes still in the read buffer have been received but not yet handed out, so they are taken off:
// with 500 received, a request that began at 300 and 50 still buffered, 150 are consumed.
uint64_t RequestBoundedTransport::Consumed() const {
  return link_->received() - requestStart_ - static_cast<uint64_t>(rBound_ - rBase_);
}

void RequestBoundedTransport::CheckSize() const {
  if (Consumed() <= static_cast<uint64_t>(kServerMaxMessageSize)) return;
  LOGI("MrcServiceHandler connection closed: request over %d bytes", kServerMaxMessageSize);
  throw TTransportException(TTransportException::END_OF_FILE, "request over the maximum message size");
}

// Checks the size again because reads served straight from the buffer do not pass through
// readSlow. The next request then starts at the first unread byte: with 500 received and 40 still
// buffered, at 460.
uint32_t RequestBoundedTransport::readEnd() {
  CheckSize();
  // Thrift keeps a byte budget of its own for each message; it is renewed here so that requests on
  // a long connection do not add up.
  resetConsumedMessageSize();
  // What is buffered already belongs to the next request.
  requestStart_ = link_->received() - static_cast<uint64_t>(rBound_ - rBase_);
  // The request is whole: it is being served until its reply is out.
  if (activity_ != nullptr) activity_->serving.store(true);
  if (rBound_ > rBase_) {
    // The next request came with this one: its first byte is here already.
    phase_ = Phase::kInRequest;
    deadline_ = Clock::now() + CurrentDeadlines().request;
  } else {
    // The idle time starts once the reply is out, at the next read.
    phase_ = Phase::kBetweenRequests;
  }
  return 0;
}

int RequestBoundedTransport::SocketFd() const { return socket_ ? socket_->getSocketFD() : -1; }

void RequestBoundedTransport::ArmDeadline() {
  if (!socket_) return;
  const Clock::time_point now = Clock::now();
  // The idle deadline is set once, at the first wait after a reply, and later waits only get what
  // remains of it: 12 s into 30 s, a read may wait 18 s. Within a request the deadline set by
  // Arrived stands.
  if (phase_ == Phase::kBetweenRequests) {
    phase_ = Phase::kIdle;
    deadline_ = now + CurrentDeadlines().idle;
  }
  const int left = MillisecondsLeft(deadline_);
  // Thrown before the socket is touched, since a receive time-out of 0 would wait without limit.
  if (left <= 0) throw TTransportException(TTransportException::TIMED_OUT, "deadline passed");
  socket_->setRecvTimeout(left);
}

void RequestBoundedTransport::Arrived() {
  // Only the first bytes start the request's deadline. Later ones do not extend it, so a peer
  // sending slowly still has 10 s by default for the whole request.
  if (phase_ == Phase::kInRequest) return;
  phase_ = Phase::kInRequest;
  deadline_ = Clock::now() + CurrentDeadlines().request;
  // A peer halfway through a request is active, not idle.
  if (activity_ != nullptr) activity_->lastActive.store(Ticks());
}

// Called from both writeSlow and flush, as a long reply overflows the write buffer several times
// before its flush. The first call fixes the deadline, and flush clears the flag for the next
// reply.
void RequestBoundedTransport::ArmReply() {
  if (replying_) return;
  replying_ = true;
  link_->SetReplyDeadline(Clock::now() + CurrentDeadlines().reply);
}

namespace {

// Runs a read that may wait on the socket; a time-out ends the connection
// (the server closes it) and says which deadline passed.
template <class Read>
auto TimedRead(bool inRequest, bool overSocket, Read read) {
  try {
    return read();
  } catch (const TTransportException& e) {
    // The phase only chooses the wording of the log line; every exception is passed on. Without a
    // socket no deadline was set, so a time-out is not reported as one.
    if (overSocket && e.getType() == TTransportException::TIMED_OUT) {
      const Deadlines deadlines = CurrentDeadlines();
      if (inRequest) {
        LOGI("MrcServiceHandler connection closed: request not whole within %d s", int(deadlines.request.count()));
      } else {
        LOGI("MrcServiceHandler connection closed: no request for %d s", int(deadlines.idle.count()));
      }
    }
    throw;
  }
}

}  // namespace

uint32_t RequestBoundedTransport::readSlow(uint8_t* buf, uint32_t len) {
  // Bytes left in the buffer are handed out without touching the socket, so a deadline is armed
  // only when the buffer is empty.
  const uint32_t got = TimedRead(phase_ == Phase::kInRequest || rBound_ > rBase_, socket_ != nullptr, [&] {
    if (rBound_ == rBase_) ArmDeadline();
    return TBufferedTransport::readSlow(buf, len);
  });
  // A read of 0 bytes is the end of the stream and must not begin a request.
  if (got > 0) Arrived();
  CheckSize();
  return got;
}

// Thrift's buffered transport returns null here rather than wait for data, and the protocol falls
// back to an ordinary read; beginning a request is therefore left to readSlow and peek.
const uint8_t* RequestBoundedTransport::borrowSlow(uint8_t* buf, uint32_t* len) {
  const uint8_t* got = TimedRead(true, socket_ != nullptr, [&] {
    ArmDeadline();
    return TBufferedTransport::borrowSlow(buf, len);
  });
  CheckSize();
  return got;
}

// Thrift's server waits here for the next request after a reply. The bytes that arrive stay in the
// buffer, but the request's deadline already runs from them; a closed peer gives false.
bool RequestBoundedTransport::peek() {
  const bool more = TimedRead(phase_ == Phase::kInRequest, socket_ != nullptr, [&] {
    if (rBound_ == rBase_) ArmDeadline();
    return TBufferedTransport::peek();
  });
  if (more) Arrived();
  return more;
}

void RequestBoundedTransport::writeSlow(const uint8_t* buf, uint32_t len) {
  // Must come before the write: until it is armed, the Link's deadline is the clock's epoch or
  // that of an earlier reply, and the send could time out at once.
  ArmReply();
  TBufferedTransport::writeSlow(buf, len);
}

void RequestBoundedTransport::flush() {
  ArmReply();
  TBufferedTransport::flush();
  replying_ = false;
  if (activity_ != nullptr) {
    // Stored before serving is cleared, so that whoever sees the connection as no longer served
    // also sees its fresh time and does not take it for long idle.
    activity_->lastActive.store(Ticks());
    activity_->serving.store(false);
  }
}

// The new transport reports no activity until SetActivity is called on it.
std::shared_ptr<TTransport> RequestBoundedTransportFactory::getTransport(std::shared_ptr<TTransport> transport) {
  return std::make_shared<RequestBoundedTransport>(std::move(transport));
}

std::shared_ptr<apache::thrift::protocol::TProtocolFactory> ServerProtocolFactory() {
  // The two flags are strict read, then strict write.
  return std::make_shared<TBinaryProtocolFactory>(kServerStringLimit, kServerContainerLimit, false, true);
}

}  // namespace mrcwire
