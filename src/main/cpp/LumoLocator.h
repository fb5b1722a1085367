// What the host hands over for the remote calibration service: the locator
// camera's texture, the page it shows, the command receiver and the locator
// texture size; next to it the stored PNG snapshot.
//
// Threads: the setters run on the host thread that calls the exports; the
// fields are read whole on other threads (the RPC server's worker, the thread
// that calls TakeScreenShot, the thread that drains the main-thread queue).
// SaveToPng (TakeScreenShot, render event 2) reads the texture back on the
// caller's thread, which must have a current GL context that can use the
// locator texture, and leaves the rest to LumoSnapshot's thread. StartService and StartTestClient commit
// their tasks to the worker pool and return at once.
// Lifetime: the instance is destroyed at normal exit; the snapshot itself
// belongs to LumoSnapshot.
#pragma once

#include <cstdint>
#include <glm/vec2.hpp>

#include "LumoMRCTool.h"
#include "RelaxedAtomic.h"
#include "Singleton.h"

class LumoLocator : public Singleton<LumoLocator> {
 public:
  ~LumoLocator() override {}

  void Init();
  void SetLocatorCamera(void* handle);

  glm::vec2 GetTextureSize();
  void SetTextureSize(int32_t width, int32_t height);
  void UpdatePosOffset(float horizontal, float vertical);

  void SaveToPng();
  void StartService(int port);
  void StartTestClient(const char* host, int port);

  RelaxedAtomic<int32_t> locatorTexture_{0};
  RelaxedAtomic<int32_t> pageState_{0};
  RelaxedAtomic<MrcCommandCallback> commandCallback_{nullptr};
  RelaxedAtomic<int32_t> textureWidth_{0};
  RelaxedAtomic<int32_t> textureHeight_{0};
};
