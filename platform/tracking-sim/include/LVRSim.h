// Controls of the host's tracking simulator (libLumoXRCore on the host).
// Quaternions are x, y, z, w. All functions are thread-safe.
//
// Until set: version 100 (no boundary listener, so the plugin polls), global
// point at the origin with the identity orientation, identity application
// frame, identity origin orientation.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// What LVR_GetVersion returns.
void LVRSim_SetVersion(int version);
// The pose that LVR_GetGlobalPoint with selector 1 fills in.
void LVRSim_SetGlobalPoint(const float pos[3], const float rot[4]);
// The rigid transform (t, r) from the global to the application frame that
// LVR_ConvertGlobalPoint applies: p' = r p r^-1 + t, q' = r * q, with r a unit
// quaternion. Identity until set.
void LVRSim_SetAppFrame(const float pos[3], const float rot[4]);
// The orientation that LVR_GetOriginAxis writes into its second array.
void LVRSim_SetOriginAxis(const float rot[4]);
// Turns the origin orientation about +y by yawDegrees, then calls the
// registered boundary-changed callback, if any, on a new thread of the
// simulator's own and returns after it has returned.
void LVRSim_Recenter(float yawDegrees);
// How often the LVR_ function of that name (e.g. "LVR_GetOriginAxis") has been
// called in this process; -1 for a name that is not one of the five.
int LVRSim_CallCount(const char* function);

#ifdef __cplusplus
}
#endif
