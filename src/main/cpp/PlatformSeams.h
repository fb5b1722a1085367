// The few places where the headset and the Linux host differ. On the device
// every seam is the identity; on the host it goes through libLumoHostDevice.
#pragma once

#include <EGL/egl.h>
#include <android/native_window.h>

#include <string>

#ifdef LUMO_HOST_DEVICE
#include "HostDevice.h"
#endif

// Opens of device paths ("/storage/emulated/0/...") go through here.
inline std::string DevicePath(const char* path) {
#ifdef LUMO_HOST_DEVICE
  char resolved[4096];
  return HostDevice_ResolvePath(path, resolved, sizeof(resolved));
#else
  return path;
#endif
}

// What eglCreateWindowSurface takes for a native window.
inline EGLNativeWindowType NativeWindowForEgl(ANativeWindow* window) {
#ifdef LUMO_HOST_DEVICE
  return static_cast<EGLNativeWindowType>(HostDevice_WindowHandle(window));
#else
  return window;
#endif
}
