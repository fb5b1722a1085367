// The engine's side of the application: the calls a Unity app's scripts make
// on the engine's main thread (start-up, each frame, the answers to a
// command). Two sides play it: the library's C exports called from C++, or
// the Unity package's C# bindings in an embedded Mono (MonoEngineSide.h).
// The render thread's calls (render event, SetCameraTexture,
// TakeScreenShot) are SimRenderer's, native either way.
//
// Threads: every operation on the engine's main thread; the callbacks handed
// to Setup arrive as the library sends them (command and recenter on the main
// thread, capture info on a Java thread).
// Ownership: a side owns whatever it started (the Mono runtime); the caller
// owns the activity reference.
#pragma once

#include <jni.h>

#include <cstdint>
#include <memory>
#include <string>

struct EngineCallbacks {
  void (*recenter)() = nullptr;
  // Only commands whose four values are finite; the side drops the others
  // (a value beyond the float range arrives as an infinity) and reports
  // them to `dropped`.
  void (*command)(int32_t id, float x, float y, float fov, float pitch) = nullptr;
  void (*dropped)(int32_t id, float x, float y, float fov, float pitch) = nullptr;
  void (*captureInfo)(float, float, float, float, float, float, float) = nullptr;
};

// What the engine reads from the library each frame.
struct FrameValues {
  float position[3] = {0, 0, 0};
  float orientation[4] = {0, 0, 0, 1};
  float fov = 0;
  float renderSize[2] = {0, 0};
};

class EngineSide {
 public:
  virtual ~EngineSide() = default;
  // What ran: "C++" or "C#", and the runtime ("" for C++).
  virtual const char* Language() const = 0;
  virtual std::string Runtime() const = 0;
  // The first failure of the side itself (a managed exception), "" if none.
  virtual std::string Error() const = 0;

  // Start-up: SetupMRCTool, then the recenter, command and capture-info
  // callbacks registered (in that order) so that they reach `callbacks`.
  virtual void Setup(jobject activity, const EngineCallbacks& callbacks) = 0;
  virtual bool CheckCanMRC() = 0;
  virtual void UpdateScreenSize(int width, int height) = 0;
  virtual void GetRenderSize(float size[2]) = 0;
  virtual void GetTextureSize(float size[2]) = 0;
  virtual float GetCameraFov() = 0;
  virtual void GetCameraPose(float position[3], float orientation[4], int platform) = 0;
  virtual void SetLocatorCamera(uint32_t texture) = 0;
  virtual void StartService() = 0;
  virtual void StartMrcService() = 0;
  virtual void SetAppPageState(int state) = 0;

  // Each frame: OnMRCUpdate(delta), OnLocatorUpdate (which runs a queued
  // command), GetCameraPose(platform), GetCameraFov, GetRenderSize.
  virtual FrameValues Frame(float deltaSeconds, int platform) = 0;

  // A command's answers.
  virtual void UpdatePosOffset(float x, float y) = 0;
  virtual void UpdateCameraInfo(float fov, float pitch) = 0;
  virtual void SetCameraPose() = 0;
};

// The C exports called directly.
std::unique_ptr<EngineSide> MakeNativeEngineSide();

// Distinct files named libLumoMRCTool* mapped into this process
// (/proc/self/maps): 1 when the Java side and the engine side share one.
int PluginCopiesMapped();
