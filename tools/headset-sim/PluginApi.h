// The plugin's exports that the host calls, beyond those LumoMRCTool.h
// declares: the compositor's (render events, camera textures), the locator
// service's (texture, server, snapshots, commands, page state), the
// main-thread queue's OnLocatorUpdate, and the configuration file's path.
#pragma once

#include <cstdint>

#include "LumoMRCTool.h"

extern "C" {
// The configuration file's device path ("/storage/emulated/0/LumoConfig/mrc_config.json").
extern const char* CONFIG_PATH;

using RenderEventFunc = void (*)(int eventId);
using MrcCommandCallback = void (*)(int32_t id, float offsetX, float offsetY, float fov, float pitch);

RenderEventFunc GetRenderEventFunc();
void SetCameraTexture(int backTexture, int frontTexture, int colorSpace);
void SetLocatorCamera(void* handle);
void StartService();
void TakeScreenShot();
void SetMrcCommandCallBack(MrcCommandCallback callback);
void SetAppPageState(int32_t state);
void OnLocatorUpdate();
}
