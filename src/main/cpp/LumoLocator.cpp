#include "LumoLocator.h"

#include <EGL/egl.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "CameraPose.h"
#include "Export.h"
#include "Log.h"
#include "LumoConfig.h"
#include "LumoMRCTool.h"
#include "LumoSnapshot.h"
#include "MrcServiceHost.h"
#include "PlatformSeams.h"
#include "ThreadManager.h"

void LumoLocator::Init() {}

void LumoLocator::SetLocatorCamera(void* handle) {
  // The host passes a GL texture name in a pointer-sized handle.
  locatorTexture_ = static_cast<int32_t>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle)));
  LOGI("SetLocatorCamera::SetLocatorCamera:%d", int(locatorTexture_));
}

glm::vec2 LumoLocator::GetTextureSize() {
  const float w = static_cast<float>(textureWidth_.load());
  const float h = static_cast<float>(textureHeight_.load());
  lumolog::LogInfoFast("GetTextureSize:", w, "   ", h);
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
  PictureShift shift;
  if (!OffsetForShift(config.fov, planeDistance, texWidth, texHeight, horizontal, vertical, &shift)) {
    LOGE("UpdatePosOffset Error! result not finite: %f %f", double(shift.offsetY), double(shift.yaw));
    return;
  }
  // What the next start would refuse to load is not applied either (it
  // would be saved, and cost the calibration then).
  for (const auto& [key, value] : {std::pair<const char*, float>{"offsetY", shift.offsetY}, {"yaw", shift.yaw}}) {
    const std::string why = LumoConfig::Refusal(key, value);
    if (!why.empty()) {
      LOGE("UpdatePosOffset Error! %s %f %s", key, double(value), why.c_str());
      return;
    }
  }
  config.offsetY = shift.offsetY;
  config.yaw = shift.yaw;
  LOGI("UpdatePosOffset result:%f, %f  %f, %f  %f  %f", double(planeDistance), double(shift.pictureWidth),
       double(shift.pictureHeight), double(config.offsetX), double(config.offsetY), double(config.yaw));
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

namespace {

// Far above any GL implementation's texture size limit: larger is no texture.
constexpr int32_t kMaxTextureSide = 16384;

}  // namespace

void LumoLocator::SaveToPng() {
  LOGI("LumoLocator::SaveToPng");
  const auto texture = static_cast<uint32_t>(locatorTexture_.load());
  if (texture == 0) return;
  const int32_t width = textureWidth_;
  const int32_t height = textureHeight_;
  if (width <= 0 || height <= 0 || width > kMaxTextureSide || height > kMaxTextureSide) {
    // Before the screen size is known there is nothing to read back, and a
    // PNG without pixels is no picture: the stored snapshot stays.
    LOGI("LumoLocator::SaveToPng no texture size %d x %d", int(width), int(height));
    return;
  }
  if (eglGetCurrentContext() == EGL_NO_CONTEXT) {
    LOGE("SaveToPng Error! no current GL context");
    return;
  }

  // Zeroed, so that a read-back that fails never puts stale bytes on the
  // network; a buffer the snapshot thread is done with saves the page faults.
  LumoSnapshot& snapshot = Singleton<LumoSnapshot>::Instance();
  std::vector<uint8_t> pixels = snapshot.TakeSpareBuffer();
  try {
    pixels.assign(size_t(width) * size_t(height) * 4, 0);
  } catch (const std::bad_alloc&) {
    LOGE("SaveToPng Error! no memory for %d x %d", int(width), int(height));
    return;
  }
  LumoSnapshot::ReadBackTexture(texture, width, height, pixels.data());
  // Encoding and the debug file take tens of milliseconds: not on the host's
  // render thread.
  snapshot.Submit(std::move(pixels), width, height);
}

void LumoLocator::StartService(int port) {
  const int configured = mrchost::PortProperty();
  if (configured != 0) port = configured;
  LOGI("LumoLocator::StartService %d", port);
  Singleton<MrcServiceHost>::Instance().Start(port);
}

void LumoLocator::StartTestClient(const char* host, int port) {
  // The host may release its text as soon as this returns.
  std::string hostCopy = host != nullptr ? host : "";
  Singleton<MrcServiceHost>::Instance().StartTestClient(std::move(hostCopy), port);
}
