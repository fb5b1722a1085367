// The presentation times the plugin sets on its surfaces. Mesa has no
// eglPresentationTimeANDROID, so the simulator hands out one of its own: it
// defines eglGetProcAddress (exported from the executable, like its
// eglSwapBuffers), answers that one name with a function that records the
// time for the surface's next swap, and forwards every other name to the
// platform's EGL unchanged.
//
// Threads: any thread may set a time or swap; state is under one mutex.
// ForSwap is called exactly once per swap, by the swap wrapper.
#pragma once

#include <EGL/egl.h>

#include <cstdint>

namespace presentationtimes {

// The time set on `surface` since its previous swap, in CLOCK_MONOTONIC
// nanoseconds, or -1 when none was; the surface's next frame starts afresh.
int64_t ForSwap(EGLSurface surface);

struct Stats {
  uint64_t calls = 0;      // eglPresentationTimeANDROID calls
  uint64_t stamped = 0;    // swaps with a time set
  uint64_t unstamped = 0;  // swaps without one
  uint64_t backwards = 0;  // stamped swaps earlier than the surface's previous stamped one
  uint64_t equal = 0;      // ... equal to it
};
Stats Get();

}  // namespace presentationtimes
