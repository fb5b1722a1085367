// Recenter monitoring: the engine learns that the user recentred, either from
// the tracking library's boundary listener (versions above 140, called on the
// library's own thread) or by polling the origin axis once a second from
// OnMRCUpdate on the engine's main thread, which alone touches the polling
// state.

#include "Export.h"
#include "Log.h"
#include "LumoMRCTool.h"
#include "RelaxedAtomic.h"
#include "TrackingPlatform.h"

namespace {

RelaxedAtomic<RecenterCallback> OnRecenter{nullptr};
RelaxedAtomic<bool> useRecenterListener{false};
// Polling state, main thread only.
float checkInterval = 0;
bool startCheck = false;
float rot_last = 0;

constexpr float kPollPeriod = 1.0f;
constexpr int kListenerVersion = 140;

void OnRecenterListener(int) {
  RecenterCallback callback = OnRecenter;
  if (callback == nullptr) return;
  LOGI("OnRecenter");
  callback();
}

}  // namespace

LUMO_EXPORT void SetOnRecenterCallBack(RecenterCallback callback) {
  LOGI("SetOnRecenterCallBack:%p", reinterpret_cast<void*>(callback));
  OnRecenter = callback;
  if (!useRecenterListener && LVR_GetVersion() > kListenerVersion) {
    useRecenterListener = true;
    LOGI("SetOnRecenterCallBack useRecenterListener:%d", 1);
    LVR_RegisterBoundaryChangedCallback(OnRecenterListener);
  }
}

LUMO_EXPORT void OnMRCUpdate(float deltaSeconds) {
  if (useRecenterListener) return;
  checkInterval += deltaSeconds;
  if (checkInterval < kPollPeriod) return;
  checkInterval = 0;
  float position[4] = {0, 0, 0, 0};
  float rotation[4] = {0, 0, 0, 0};
  LVR_GetOriginAxis(position, rotation);
  const float w = rotation[3];
  if (!startCheck) {
    startCheck = true;
    rot_last = w;
  }
  if (w == rot_last) return;  // a NaN never equals: it counts as a change
  RecenterCallback callback = OnRecenter;
  if (callback == nullptr) return;  // stays pending until a receiver is registered
  LOGI("OnRecenter");
  callback();
  rot_last = w;
}
