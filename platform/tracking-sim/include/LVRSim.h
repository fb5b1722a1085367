// Controls of the host's tracking simulator (libLumoXRCore on the host).
// Quaternions are x, y, z, w. All functions are thread-safe.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// What LVR_GetVersion returns.
void LVRSim_SetVersion(int version);
// The pose that LVR_GetGlobalPoint with selector 1 fills in.
void LVRSim_SetGlobalPoint(const float pos[3], const float rot[4]);
// The rigid transform (t, r) from the global to the application frame that
// LVR_ConvertGlobalPoint applies: p' = r p r^-1 + t, q' = r * q. Identity until set.
void LVRSim_SetAppFrame(const float pos[3], const float rot[4]);
// The orientation that LVR_GetOriginAxis writes into its second array.
void LVRSim_SetOriginAxis(const float rot[4]);
// Turns the origin orientation about +y by yawDegrees, then calls the
// registered boundary-changed callback, if any, on a thread of its own and
// returns after it has returned.
void LVRSim_Recenter(float yawDegrees);

#ifdef __cplusplus
}
#endif
