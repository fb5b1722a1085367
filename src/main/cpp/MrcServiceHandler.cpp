#include "MrcServiceHandler.h"

#include <thrift/protocol/TBinaryProtocol.h>

#include <cfloat>
#include <cmath>

#include "Log.h"
#include "LumoLocator.h"
#include "LumoSnapshot.h"
#include "ThreadManager.h"

namespace {

// double -> float as IEEE round-to-nearest does it, also beyond the float
// range (where a plain conversion is undefined): such values become
// infinities, as the host expects.
float ToFloat(double value) {
  // Halfway between FLT_MAX and the next power of two: from here on, round
  // to nearest (ties to even) gives infinity.
  constexpr double kOverflow = 0x1.ffffffp127;
  if (std::isfinite(value) && std::fabs(value) > FLT_MAX) {
    const float magnitude = std::fabs(value) >= kOverflow ? HUGE_VALF : FLT_MAX;
    return std::signbit(value) ? -magnitude : magnitude;
  }
  return static_cast<float>(value);
}

void RunCommand(const message::CommandData& data) {
  // The callback is read when the task runs: one registered after the
  // command arrived still receives it.
  MrcCommandCallback callback = Singleton<LumoLocator>::Instance().commandCallback_;
  if (callback == nullptr) return;
  callback(data.id, ToFloat(data.offset.x), ToFloat(data.offset.y), ToFloat(data.camera.fov),
           ToFloat(data.camera.pitch));
}

}  // namespace

MrcServiceHandler::MrcServiceHandler() { LOGI("MrcServiceHandler Start"); }

void MrcServiceHandler::SendCommand(const message::CommandData& data) {
  LOGI("MrcServiceHandler sendCommand:%d", int(data.id));
  Singleton<ThreadManager>::Instance().PushTaskToMainThread(RunCommand, data);
}

void MrcServiceHandler::GetPoseImage(message::PoseImage& out) {
  // The size is the one stored with the picture: the screen size may have
  // changed since it was taken.
  int32_t width = 0;
  int32_t height = 0;
  if (!Singleton<LumoSnapshot>::Instance().CopyOut(&out.buffer, &width, &height)) {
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
  const int32_t state = Singleton<LumoLocator>::Instance().pageState_;
  LOGI("GetPageState:%d", int(state));
  return state;
}

namespace mrcwire {

using apache::thrift::TConfiguration;
using apache::thrift::protocol::TBinaryProtocolFactory;
using apache::thrift::transport::TTransport;

std::shared_ptr<TConfiguration> ServerConfiguration() {
  return std::make_shared<TConfiguration>(kServerMaxMessageSize);
}

std::shared_ptr<TConfiguration> ClientConfiguration() {
  return std::make_shared<TConfiguration>(kClientMaxMessageSize);
}

RequestBoundedTransport::RequestBoundedTransport(std::shared_ptr<TTransport> transport)
    : TBufferedTransport(std::move(transport), ServerConfiguration()) {}

uint32_t RequestBoundedTransport::readEnd() {
  resetConsumedMessageSize();
  return 0;
}

std::shared_ptr<TTransport> RequestBoundedTransportFactory::getTransport(std::shared_ptr<TTransport> transport) {
  return std::make_shared<RequestBoundedTransport>(std::move(transport));
}

std::shared_ptr<apache::thrift::protocol::TProtocolFactory> ServerProtocolFactory() {
  return std::make_shared<TBinaryProtocolFactory>(kServerStringLimit, kServerContainerLimit, false, true);
}

}  // namespace mrcwire
