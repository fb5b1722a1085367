// Host stand-in for libandroid's <android/native_window.h> (only what the plugin uses).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ANativeWindow ANativeWindow;

void ANativeWindow_acquire(ANativeWindow* window);
void ANativeWindow_release(ANativeWindow* window);

#ifdef __cplusplus
}
#endif
