// libLumoXRCore on the host: a tracking simulator with the vendor library's
// five LVR_ calls and the LVRSim_ controls that tests and the demo use.
//
// Threads: every function may be called from any thread; one mutex guards the
// simulated state. The boundary-changed callback runs on a thread that
// LVRSim_Recenter starts and joins, with the mutex released.

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include "LVRSim.h"

#define SIM_API extern "C" __attribute__((visibility("default")))

namespace {

struct Quat {
  float x, y, z, w;
};

// Hamilton product a * b.
Quat Mul(const Quat& a, const Quat& b) {
  return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
          a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

// The inverse of a unit quaternion.
Quat Conj(const Quat& q) { return {-q.x, -q.y, -q.z, q.w}; }

std::mutex gMutex;  // guards every field below
int gVersion = 100;
float gGlobalPos[3] = {0, 0, 0};
Quat gGlobalRot = {0, 0, 0, 1};
float gFramePos[3] = {0, 0, 0};
Quat gFrameRot = {0, 0, 0, 1};
Quat gOrigin = {0, 0, 0, 1};
void (*gBoundaryCallback)(int) = nullptr;

// Call counts of the five LVR_ functions, in the order of kNames.
constexpr const char* kNames[] = {"LVR_GetVersion", "LVR_GetGlobalPoint", "LVR_ConvertGlobalPoint", "LVR_GetOriginAxis",
                                  "LVR_RegisterBoundaryChangedCallback"};
enum Call { kGetVersion, kGetGlobalPoint, kConvertGlobalPoint, kGetOriginAxis, kRegisterCallback, kCallKinds };
std::atomic<int> gCalls[kCallKinds];

void Count(Call call) { gCalls[call].fetch_add(1, std::memory_order_relaxed); }

}  // namespace

SIM_API int LVR_GetVersion() {
  Count(kGetVersion);
  std::lock_guard<std::mutex> lock(gMutex);
  return gVersion;
}

SIM_API int LVR_GetGlobalPoint(float pos[3], float rot[4], int selector) {
  Count(kGetGlobalPoint);
  if (selector != 1) return -1;  // the only tracked object simulated
  std::lock_guard<std::mutex> lock(gMutex);
  for (int i = 0; i < 3; ++i) pos[i] = gGlobalPos[i];
  rot[0] = gGlobalRot.x;
  rot[1] = gGlobalRot.y;
  rot[2] = gGlobalRot.z;
  rot[3] = gGlobalRot.w;
  return 0;
}

SIM_API int LVR_ConvertGlobalPoint(float pos[3], float rot[4]) {
  Count(kConvertGlobalPoint);
  std::lock_guard<std::mutex> lock(gMutex);
  const Quat p = {pos[0], pos[1], pos[2], 0};
  const Quat turned = Mul(Mul(gFrameRot, p), Conj(gFrameRot));
  pos[0] = turned.x + gFramePos[0];
  pos[1] = turned.y + gFramePos[1];
  pos[2] = turned.z + gFramePos[2];
  const Quat q = Mul(gFrameRot, Quat{rot[0], rot[1], rot[2], rot[3]});
  rot[0] = q.x;
  rot[1] = q.y;
  rot[2] = q.z;
  rot[3] = q.w;
  return 0;
}

SIM_API int LVR_GetOriginAxis(float position[4], float rot[4]) {
  Count(kGetOriginAxis);
  std::lock_guard<std::mutex> lock(gMutex);
  for (int i = 0; i < 4; ++i) position[i] = 0;
  rot[0] = gOrigin.x;
  rot[1] = gOrigin.y;
  rot[2] = gOrigin.z;
  rot[3] = gOrigin.w;
  return 0;
}

SIM_API int LVR_RegisterBoundaryChangedCallback(void (*callback)(int)) {
  Count(kRegisterCallback);
  std::lock_guard<std::mutex> lock(gMutex);
  gBoundaryCallback = callback;
  return 0;
}

SIM_API void LVRSim_SetVersion(int version) {
  std::lock_guard<std::mutex> lock(gMutex);
  gVersion = version;
}

SIM_API void LVRSim_SetGlobalPoint(const float pos[3], const float rot[4]) {
  std::lock_guard<std::mutex> lock(gMutex);
  for (int i = 0; i < 3; ++i) gGlobalPos[i] = pos[i];
  gGlobalRot = {rot[0], rot[1], rot[2], rot[3]};
}

SIM_API void LVRSim_SetAppFrame(const float pos[3], const float rot[4]) {
  std::lock_guard<std::mutex> lock(gMutex);
  for (int i = 0; i < 3; ++i) gFramePos[i] = pos[i];
  gFrameRot = {rot[0], rot[1], rot[2], rot[3]};
}

SIM_API void LVRSim_SetOriginAxis(const float rot[4]) {
  std::lock_guard<std::mutex> lock(gMutex);
  gOrigin = {rot[0], rot[1], rot[2], rot[3]};
}

SIM_API void LVRSim_Recenter(float yawDegrees) {
  void (*callback)(int) = nullptr;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    const float half = yawDegrees * 3.14159265f / 360.0f;
    gOrigin = Mul(Quat{0, std::sin(half), 0, std::cos(half)}, gOrigin);
    callback = gBoundaryCallback;
  }
  // The vendor library reports from a thread of its own; so does the
  // simulator. The lock is not held, so the callback may call back in.
  if (callback) std::thread([callback] { callback(0); }).join();
}

SIM_API int LVRSim_CallCount(const char* function) {
  if (function == nullptr) return -1;
  for (int i = 0; i < kCallKinds; ++i) {
    if (std::strcmp(function, kNames[i]) == 0) return gCalls[i].load(std::memory_order_relaxed);
  }
  return -1;
}
