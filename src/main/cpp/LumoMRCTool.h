// The exported functions and JNI natives that belong to no class: entry and
// setup, the small host-bridge exports, recenter monitoring and capture-info
// relay, and the camera pose exports.
//
// Threads: JNI_OnLoad runs on the thread that loads the library; the
// onMRCInfoChanged native on the Java thread that calls it; the tracking
// library's boundary listener on that library's thread; every other export on
// the host's main thread, which alone touches the recenter polling state.
#pragma once

#include <jni.h>

#include <cstdint>

extern "C" {
using MRCInfoChangedCallback = void (*)(float, float, float, float, float, float, float);
using RecenterCallback = void (*)();

jint JNI_OnLoad(JavaVM* vm, void* reserved);
void SetupMRCTool(jobject activity);
void OnMRCPause(bool paused);
void StartMrcService();
const char* GetLocalIp();
void GetFrontCullColor(uint8_t* out);

void SetMRCInfoChangedCallBack(MRCInfoChangedCallback callback);
void SetOnRecenterCallBack(RecenterCallback callback);
void OnMRCUpdate(float deltaSeconds);
bool CheckCanMRC();
void Java_com_lumo_mrctool_MRCManager_onMRCInfoChanged(JNIEnv* env, jobject receiver, jfloat v0, jfloat v1, jfloat v2,
                                                       jfloat v3, jfloat v4, jfloat v5, jfloat v6);

float GetCameraFov();
void GetRenderSize(float* out);
void GetCameraPose(float* position, float* orientation, int32_t platform);
void SetCameraPose();
void UpdateCameraInfo(float fov, float pitch);
void UpdateScreenSize(int32_t width, int32_t height);
void UpdatePosOffset(float horizontal, float vertical);
void GetTextureSize(float* out);
}

// "1.1.0, <build date> - <build time>", formatted by PrintVersion.
extern char lumoVersion[256];
void PrintVersion();
