#include "SwapCounter.h"

#include <EGL/egl.h>
#include <dlfcn.h>
#include <time.h>

#include <atomic>

#include "CaptureRecorder.h"

namespace {

std::atomic<uint64_t> gSwaps{0};
std::atomic<uint64_t> gFailures{0};
std::atomic<int64_t> gFirstNs{0};
std::atomic<int64_t> gLastNs{0};

int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

using SwapFn = EGLBoolean (*)(EGLDisplay, EGLSurface);

SwapFn PlatformSwap() {
  static const SwapFn next = reinterpret_cast<SwapFn>(dlsym(RTLD_NEXT, "eglSwapBuffers"));
  return next;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) EGLBoolean eglSwapBuffers(EGLDisplay display, EGLSurface surface) {
  const SwapFn next = PlatformSwap();
  // The frame as it is presented (the back buffer is undefined after the swap).
  capturerecorder::OnSwap(display, surface, -1);
  const EGLBoolean presented = next != nullptr ? next(display, surface) : EGL_FALSE;
  if (presented == EGL_FALSE) {
    gFailures.fetch_add(1, std::memory_order_relaxed);
    return presented;
  }
  const int64_t now = NowNs();
  int64_t unset = 0;
  gFirstNs.compare_exchange_strong(unset, now, std::memory_order_relaxed);
  gLastNs.store(now, std::memory_order_relaxed);
  gSwaps.fetch_add(1, std::memory_order_relaxed);
  return presented;
}

namespace swapcounter {

Stats Get() {
  Stats stats;
  stats.swaps = gSwaps.load(std::memory_order_relaxed);
  stats.failures = gFailures.load(std::memory_order_relaxed);
  stats.firstSeconds = double(gFirstNs.load(std::memory_order_relaxed)) / 1e9;
  stats.lastSeconds = double(gLastNs.load(std::memory_order_relaxed)) / 1e9;
  return stats;
}

}  // namespace swapcounter
