/*
 * Keeps, per EGL surface, the time set for its next swap. RecordPresentationTime, handed out by
 * the exported eglGetProcAddress, stores it as pending; ForSwap takes it, clears it and compares
 * it with the last stamped one. Both count into gStats under gMutex.
 */
#include "PresentationTimes.h"

#include <EGL/eglext.h>
#include <dlfcn.h>

#include <cstring>
#include <map>
#include <mutex>

namespace {

struct SurfaceTimes {
  int64_t pending = -1;  // set since the last swap
  int64_t last = -1;     // of the last stamped swap
};

std::mutex gMutex;  // guards gSurfaces and gStats
std::map<EGLSurface, SurfaceTimes> gSurfaces;
presentationtimes::Stats gStats;

EGLBoolean RecordPresentationTime(EGLDisplay, EGLSurface surface, EGLnsecsANDROID time) {
  std::lock_guard<std::mutex> lock(gMutex);
  // A second time set before the swap replaces the first, though both count as calls.
  gSurfaces[surface].pending = int64_t(time);
  ++gStats.calls;
  return EGL_TRUE;
}

using GetProcAddressFn = __eglMustCastToProperFunctionPointerType (*)(const char*);

GetProcAddressFn PlatformGetProcAddress() {
  // RTLD_NEXT skips this file's own definition, which would otherwise call itself.
  static const GetProcAddressFn next = reinterpret_cast<GetProcAddressFn>(dlsym(RTLD_NEXT, "eglGetProcAddress"));
  return next;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) __eglMustCastToProperFunctionPointerType eglGetProcAddress(
    const char* name) {
  if (name != nullptr && std::strcmp(name, "eglPresentationTimeANDROID") == 0) {
    return reinterpret_cast<__eglMustCastToProperFunctionPointerType>(&RecordPresentationTime);
  }
  const GetProcAddressFn next = PlatformGetProcAddress();
  return next != nullptr ? next(name) : nullptr;
}

namespace presentationtimes {

int64_t ForSwap(EGLSurface surface) {
  std::lock_guard<std::mutex> lock(gMutex);
  auto found = gSurfaces.find(surface);
  if (found == gSurfaces.end() || found->second.pending < 0) {
    ++gStats.unstamped;
    return -1;
  }
  SurfaceTimes& times = found->second;
  const int64_t time = times.pending;
  times.pending = -1;
  ++gStats.stamped;
  // With last at 200, a time of 150 counts as backwards and 200 as equal. Unstamped swaps leave
  // last unchanged.
  if (times.last >= 0 && time < times.last) ++gStats.backwards;
  if (times.last >= 0 && time == times.last) ++gStats.equal;
  times.last = time;
  return time;
}

Stats Get() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gStats;
}

}  // namespace presentationtimes
