#include "LumoLocator.h"

#include <cmath>
#include <cstdint>

#include "Export.h"
#include "Log.h"
#include "LumoConfig.h"

uint8_t* pngData_ = nullptr;
int32_t pngLen_ = 0;
std::mutex pngMutex_;

void LumoLocator::Init() {}

void LumoLocator::SetLocatorCamera(void* handle) {
  // The host passes a GL texture name in a pointer-sized handle.
  locatorTexture_ = static_cast<int32_t>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle)));
  LOGI("SetLocatorCamera::SetLocatorCamera:%d", int(locatorTexture_));
}

glm::vec2 LumoLocator::GetTextureSize() {
  const float w = static_cast<float>(textureWidth_.load());
  const float h = static_cast<float>(textureHeight_.load());
  LOGI("GetTextureSize:%f   %f", double(w), double(h));
  return glm::vec2(w, h);
}

void LumoLocator::SetTextureSize(int32_t width, int32_t height) {
  textureWidth_ = width / 2;
  textureHeight_ = height / 2;
}

void LumoLocator::UpdatePosOffset(float horizontal, float vertical) {
  LOGI("UpdatePosOffset:%f   %f", double(horizontal), double(vertical));
  LumoConfig& config = Singleton<LumoConfig>::Instance();
  const int32_t texWidth = textureWidth_;
  const int32_t texHeight = textureHeight_;
  if (texHeight == 0) {
    // No screen size yet: the picture width would be a division by zero.
    LOGE("UpdatePosOffset Error! texture size %d x %d", int(texWidth), int(texHeight));
    return;
  }
  const float planeDistance = config.planeDistance;
  const double t = std::tan(((double(config.fov.load()) * 0.5) * 3.1415926) / 180);
  const float h = static_cast<float>(t * planeDistance + t * planeDistance);
  const float w = (static_cast<float>(texWidth) * h) / static_cast<float>(texHeight);
  const float offsetY = -(h * vertical);
  const float r = -(w * horizontal) / planeDistance;
  const float yaw = static_cast<float>(double(std::atan(r) * 180.0f) / 3.1415926);
  if (!std::isfinite(offsetY) || !std::isfinite(yaw)) {
    LOGE("UpdatePosOffset Error! result not finite: %f %f", double(offsetY), double(yaw));
    return;
  }
  config.offsetY = offsetY;
  config.yaw = yaw;
  LOGI("UpdatePosOffset result:%f, %f  %f, %f  %f  %f", double(planeDistance), double(w), double(h),
       double(config.offsetX), double(config.offsetY), double(config.yaw));
  config.Save();
}

LUMO_EXPORT void SetLocatorCamera(void* handle) { Singleton<LumoLocator>::Instance().SetLocatorCamera(handle); }

LUMO_EXPORT void SetMrcCommandCallBack(MrcCommandCallback callback) {
  LumoLocator& locator = Singleton<LumoLocator>::Instance();
  locator.commandCallback_ = callback;
  LOGI("SetCommandCallBack:%p", reinterpret_cast<void*>(callback));
}

LUMO_EXPORT void SetAppPageState(int32_t state) {
  LumoLocator& locator = Singleton<LumoLocator>::Instance();
  locator.pageState_ = state;
  LOGI("SetPageState:%d", int(state));
}

LUMO_EXPORT void StartService() { Singleton<LumoLocator>::Instance().StartService(9292); }

LUMO_EXPORT void StartTestClient(const char* host, int port) {
  Singleton<LumoLocator>::Instance().StartTestClient(host, port);
}

LUMO_EXPORT void TakeScreenShot() { Singleton<LumoLocator>::Instance().SaveToPng(); }

// ---- snapshot, server and test client ---------------------------------------
// (placeholders until the service lands)

void LumoLocator::SaveToPng() { LOGI("LumoLocator::SaveToPng"); }

void LumoLocator::StartService(int port) { LOGI("LumoLocator::StartService %d", port); }

void LumoLocator::StartTestClient(const char* host, int port) {
  (void)host;
  (void)port;
}
