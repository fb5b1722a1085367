#include "MrcServiceHandler.h"

#include <thrift/protocol/TBinaryProtocol.h>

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
#include "ThreadManager.h"

namespace {

void RunCommand(LumoLocator* locator, const message::CommandData& data) {
  // The callback is read when the task runs: one registered after the
  // command arrived still receives it.
  MrcCommandCallback callback = locator->commandCallback_;
  if (callback == nullptr) return;
  callback(data.id, NarrowToFloat(data.offset.x), NarrowToFloat(data.offset.y), NarrowToFloat(data.camera.fov),
           NarrowToFloat(data.camera.pitch));
}

std::atomic<uint64_t> nextConnection{1};

}  // namespace

MrcServiceHandler::MrcServiceHandler(LumoLocator& locator, LumoSnapshot& snapshot, ThreadManager& queue)
    : locator_(locator),
      snapshot_(snapshot),
      queue_(queue),
      connection_(nextConnection.fetch_add(1, std::memory_order_relaxed)) {}

void MrcServiceHandler::SendCommand(const message::CommandData& data) {
  LOGI("MrcServiceHandler sendCommand:%d", int(data.id));
  queue_.PushRemoteCommand(connection_, RunCommand, &locator_, data);
}

void MrcServiceHandler::GetPoseImage(message::PoseImage& out) {
  // The size is the one stored with the picture: the screen size may have
  // changed since it was taken.
  int32_t width = 0;
  int32_t height = 0;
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
  const int32_t state = locator_.pageState_;
  LOGI("GetPageState:%d", int(state));
  return state;
}

void MrcServiceHandler::GetCalibration(message::Calibration& out) {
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
  out.__isset.shift = shift;
  LOGI("MrcServiceHandler GetCalibration:%f %f %f", double(fov), double(out.pitch), double(yaw));
}

MrcServiceHandlerFactory::MrcServiceHandlerFactory(LumoLocator& locator, LumoSnapshot& snapshot, ThreadManager& queue)
    : locator_(locator), snapshot_(snapshot), queue_(queue) {
  LOGI("MrcServiceHandler Start");
}

message::MrcServiceIf* MrcServiceHandlerFactory::getHandler(const apache::thrift::TConnectionInfo&) {
  return new MrcServiceHandler(locator_, snapshot_, queue_);
}

void MrcServiceHandlerFactory::releaseHandler(message::MrcServiceIf* handler) { delete handler; }

namespace mrcwire {

using apache::thrift::TConfiguration;
using apache::thrift::protocol::TBinaryProtocolFactory;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;

std::shared_ptr<TConfiguration> ServerConfiguration() {
  return std::make_shared<TConfiguration>(kServerMaxMessageSize);
}

std::shared_ptr<TConfiguration> ClientConfiguration() {
  return std::make_shared<TConfiguration>(kClientMaxMessageSize);
}

RequestBoundedTransport::RequestBoundedTransport(std::shared_ptr<TTransport> transport)
    : TBufferedTransport(transport, ServerConfiguration()), socket_(std::dynamic_pointer_cast<TSocket>(transport)) {}

uint32_t RequestBoundedTransport::readEnd() {
  resetConsumedMessageSize();
  if (rBound_ > rBase_) {
    // The next request came with this one: its first byte is here already.
    phase_ = Phase::kInRequest;
    deadline_ = Clock::now() + kRequestTimeout;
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
  if (phase_ == Phase::kBetweenRequests) {
    phase_ = Phase::kIdle;
    deadline_ = now + kIdleTimeout;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now).count();
  if (left <= 0) throw TTransportException(TTransportException::TIMED_OUT, "deadline passed");
  socket_->setRecvTimeout(static_cast<int>(std::min<decltype(left)>(left, INT_MAX)));
}

void RequestBoundedTransport::Arrived() {
  if (phase_ == Phase::kInRequest) return;
  phase_ = Phase::kInRequest;
  deadline_ = Clock::now() + kRequestTimeout;
}

namespace {

// Runs a read that may wait on the socket; a time-out ends the connection
// (the server framework closes it) and says which deadline passed.
template <class Read>
auto TimedRead(bool inRequest, bool overSocket, Read read) {
  try {
    return read();
  } catch (const TTransportException& e) {
    if (overSocket && e.getType() == TTransportException::TIMED_OUT) {
      if (inRequest) {
        LOGI("MrcServiceHandler connection closed: request not whole within %d s", int(kRequestTimeout.count()));
      } else {
        LOGI("MrcServiceHandler connection closed: no request for %d s", int(kIdleTimeout.count()));
      }
    }
    throw;
  }
}

}  // namespace

uint32_t RequestBoundedTransport::readSlow(uint8_t* buf, uint32_t len) {
  const uint32_t got = TimedRead(phase_ == Phase::kInRequest || rBound_ > rBase_, socket_ != nullptr, [&] {
    if (rBound_ == rBase_) ArmDeadline();
    return TBufferedTransport::readSlow(buf, len);
  });
  if (got > 0) Arrived();
  return got;
}

bool RequestBoundedTransport::peek() {
  const bool more = TimedRead(phase_ == Phase::kInRequest, socket_ != nullptr, [&] {
    if (rBound_ == rBase_) ArmDeadline();
    return TBufferedTransport::peek();
  });
  if (more) Arrived();
  return more;
}

std::shared_ptr<TTransport> RequestBoundedTransportFactory::getTransport(std::shared_ptr<TTransport> transport) {
  return std::make_shared<RequestBoundedTransport>(std::move(transport));
}

std::shared_ptr<apache::thrift::protocol::TProtocolFactory> ServerProtocolFactory() {
  return std::make_shared<TBinaryProtocolFactory>(kServerStringLimit, kServerContainerLimit, false, true);
}

}  // namespace mrcwire
