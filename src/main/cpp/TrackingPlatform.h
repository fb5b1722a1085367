// The calls the plugin makes into the tracking library libLumoXRCore.so.
// Quaternions are x, y, z, w; every pointer is caller-owned storage.
#pragma once

extern "C" {
int LVR_GetGlobalPoint(float pos[3], float rot[4], int selector);
int LVR_ConvertGlobalPoint(float pos[3], float rot[4]);
int LVR_GetOriginAxis(float position[4], float rot[4]);
int LVR_GetVersion();
int LVR_RegisterBoundaryChangedCallback(void (*callback)(int));
}
