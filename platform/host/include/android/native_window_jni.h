// Host stand-in for libandroid's <android/native_window_jni.h>.
#pragma once

#include <android/native_window.h>
#include <jni.h>

#ifdef __cplusplus
extern "C" {
#endif

// Reads the long field mNativeObject of an android.view.Surface: an X11 window
// id on EGL's default display. 0 gives null; otherwise a new window whose
// reference count is 1. A null surface aborts the process, as on the device.
ANativeWindow* ANativeWindow_fromSurface(JNIEnv* env, jobject surface);

#ifdef __cplusplus
}
#endif
