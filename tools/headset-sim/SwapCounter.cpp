/*
 * Times and counts buffer swaps by standing in front of the platform's eglSwapBuffers. Each call
 * gets its presentation time, passes the frame to the samplers, then swaps, and only a successful
 * swap updates the clock marks and intervals. Get reads those shared totals from whichever thread
 * asks.
 */
#include "SwapCounter.h"

#include <EGL/egl.h>
#include <dlfcn.h>
#include <time.h>

#include <atomic>

#include "CaptureRecorder.h"
#include "FrameProbe.h"
#include "FrameStats.h"
#include "PresentationTimes.h"

namespace {

std::atomic<uint64_t> gSwaps{0};
std::atomic<uint64_t> gFailures{0};
// Zero means no frame has been presented yet, here and in gLastNs.
std::atomic<int64_t> gFirstNs{0};
std::atomic<int64_t> gLastNs{0};
FrameStats gIntervals;  // kMain: the time since the previous presented frame

int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

using SwapFn = EGLBoolean (*)(EGLDisplay, EGLSurface);

// RTLD_NEXT searches past this executable; a plain lookup could find the wrapper below and
// recurse. The result, null included, is kept after the first call.
SwapFn PlatformSwap() {
  static const SwapFn next = reinterpret_cast<SwapFn>(dlsym(RTLD_NEXT, "eglSwapBuffers"));
  return next;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) EGLBoolean eglSwapBuffers(EGLDisplay display, EGLSurface surface) {
  const int64_t presentationNs = presentationtimes::ForSwap(surface);
  // The frame as it is presented (the back buffer is undefined after the swap).
  frameprobe::OnSwap(display, surface, presentationNs);
  capturerecorder::OnSwap(display, surface, presentationNs);
  const SwapFn next = PlatformSwap();
  const EGLBoolean presented = next != nullptr ? next(display, surface) : EGL_FALSE;
  // Returning here leaves gLastNs alone, so the next interval spans the refused swap.
  if (presented == EGL_FALSE) {
    gFailures.fetch_add(1, std::memory_order_relaxed);
    return presented;
  }
  const int64_t now = NowNs();
  int64_t unset = 0;
  // Succeeds only while gFirstNs is still 0. With swaps at 5.000 s and 5.040 s, the second records
  // 40 ms at 0.04 s.
  gFirstNs.compare_exchange_strong(unset, now, std::memory_order_relaxed);
  const int64_t previous = gLastNs.exchange(now, std::memory_order_relaxed);
  if (previous != 0) {
    const double sinceFirst = double(now - gFirstNs.load(std::memory_order_relaxed)) / 1e9;
    gIntervals.Record(FrameStats::kMain, sinceFirst, double(now - previous) / 1e6);
  }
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
  const FrameStats::Figures intervals = gIntervals.Report(FrameStats::kMain);
  stats.intervalMedian = intervals.median;
  stats.intervalP99 = intervals.p99;
  stats.intervalLongest = intervals.longest;
  return stats;
}

}  // namespace swapcounter
