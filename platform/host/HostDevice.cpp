// libLumoHostDevice: what bionic and libandroid provide on the headset and
// Linux lacks. Every function may be called from any thread.

#include "HostDevice.h"

#include <android/native_window_jni.h>
#include <jni.h>
#include <sys/stat.h>
#include <sys/system_properties.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#define HOST_API extern "C" __attribute__((visibility("default")))

namespace {

constexpr const char kStoragePrefix[] = "/storage/emulated/0";

std::mutex gMutex;  // guards gProperties, gStorageRoot and gScopedPackage
std::map<std::string, std::string> gProperties;
std::string gStorageRoot;
bool gHasStorageRoot = false;
std::string gScopedPackage = HOST_DEVICE_DEFAULT_PACKAGE;  // empty: not scoped

// Where a refused entry resolves to: under a folder no one can make.
constexpr const char kRefused[] = "/proc/self/scoped-storage-refused";

// The folders at the root of shared storage that every device has.
bool IsStandardFolder(const std::string& name) {
  static const char* const kStandard[] = {"Alarms",   "Android",    "Audiobooks", "DCIM",          "Documents",
                                          "Download", "Movies",     "Music",      "Notifications", "Pictures",
                                          "Podcasts", "Recordings", "Ringtones"};
  for (const char* folder : kStandard) {
    if (name == folder) return true;
  }
  return false;
}

// Whether scoped storage lets the app make `components` (the path below the
// root, one name each), the last of them being new.
bool MayCreate(const std::vector<std::string>& components, const std::string& package) {
  const size_t depth = components.size();
  if (depth == 1) return IsStandardFolder(components[0]);
  if (components[0] != "Android") return true;
  if (depth == 2) return components[1] == "data" || components[1] == "media" || components[1] == "obb";
  if (depth == 3 && components[1] == "data") return components[2] == package;
  return true;
}

// Under gMutex: whether the host path of `rest` (below the root, starting
// with '/') would make an entry that scoped storage refuses: its first
// missing component is one the app may not make.
bool Refused(const std::string& rest) {
  if (gScopedPackage.empty()) return false;
  std::vector<std::string> components;
  std::string host = gStorageRoot;
  size_t start = 1;
  while (start <= rest.size()) {
    size_t end = rest.find('/', start);
    if (end == std::string::npos) end = rest.size();
    const std::string name = rest.substr(start, end - start);
    start = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") return true;  // no way out of the storage
    components.push_back(name);
    host += "/" + name;
    struct stat st {};
    if (::lstat(host.c_str(), &st) != 0) return !MayCreate(components, gScopedPackage);
  }
  return false;
}

// Native windows not yet deleted; further references to the same window do not change the count.
std::atomic<int> gLiveWindows{0};

// Surfaces the host has taken back: nothing may touch their windows or any
// EGL window surface on them any more.
std::mutex gWindowsMutex;                 // guards gWindows, gAbandoned and gEglSurfaces
std::set<const ANativeWindow*> gWindows;  // every window not yet freed
std::set<const ANativeWindow*> gAbandoned;
struct EglSurfaceUse {
  unsigned long xid = 0;
  bool destroyed = false;  // eglDestroySurface called; it lives on while current
  int current = 0;         // threads it is current on (as draw or read)
};
std::map<void*, EglSurfaceUse> gEglSurfaces;
thread_local void* tCurrentDraw = nullptr;
thread_local void* tCurrentRead = nullptr;

void AbortOnViolation(const char* what) {
  std::fprintf(stderr, "libLumoHostDevice: %s\n", what);
  std::abort();
}
std::atomic<HostDevice_ViolationHandler> gViolationHandler{&AbortOnViolation};

void Violation(const std::string& what) { gViolationHandler.load()(what.c_str()); }

// A surface whose current count fell to 0 after its destruction is gone. Under gWindowsMutex.
void Uncurrent(void* surface) {
  auto it = gEglSurfaces.find(surface);
  if (it == gEglSurfaces.end()) return;
  if (--it->second.current <= 0 && it->second.destroyed) gEglSurfaces.erase(it);
}

}  // namespace

struct ANativeWindow {
  std::atomic<int> refs;
  unsigned long xid;
};

namespace {

bool Abandoned(const ANativeWindow* window) {
  std::lock_guard<std::mutex> lock(gWindowsMutex);
  return gAbandoned.count(window) != 0;
}

}  // namespace

HOST_API int __system_property_get(const char* name, char* value) {
  std::lock_guard<std::mutex> lock(gMutex);
  // Written before any check, so the caller gets a terminated string even when 0 is returned.
  value[0] = '\0';
  if (name == nullptr) return 0;
  auto it = gProperties.find(name);
  if (it == gProperties.end()) return 0;
  // The buffer must hold PROP_VALUE_MAX bytes. A longer value is cut to leave room for the
  // terminator, and the cut length is returned.
  size_t n = std::min(it->second.size(), static_cast<size_t>(PROP_VALUE_MAX - 1));
  std::memcpy(value, it->second.data(), n);
  value[n] = '\0';
  return static_cast<int>(n);
}

HOST_API void HostDevice_SetProperty(const char* name, const char* value) {
  if (name == nullptr) return;
  std::lock_guard<std::mutex> lock(gMutex);
  if (value == nullptr) {
    gProperties.erase(name);
  } else {
    gProperties[name] = value;
  }
}

HOST_API void HostDevice_SetStorageRoot(const char* dir) {
  std::lock_guard<std::mutex> lock(gMutex);
  gHasStorageRoot = dir != nullptr;
  // Trailing slashes go, so "/tmp/x//" is kept as "/tmp/x"; a root of "/" alone stays.
  gStorageRoot = dir ? dir : "";
  while (gStorageRoot.size() > 1 && gStorageRoot.back() == '/') gStorageRoot.pop_back();
}

HOST_API void HostDevice_SetScopedStorage(const char* package) {
  std::lock_guard<std::mutex> lock(gMutex);
  gScopedPackage = package ? package : "";
}

HOST_API const char* HostDevice_ResolvePath(const char* devicePath, char* out, size_t outSize) {
  if (outSize == 0) return out;
  std::string result = devicePath ? devicePath : "";
  {
    std::lock_guard<std::mutex> lock(gMutex);
    const size_t n = sizeof(kStoragePrefix) - 1;
    if (gHasStorageRoot && result.compare(0, n, kStoragePrefix) == 0 && (result.size() == n || result[n] == '/')) {
      const std::string rest = result.substr(n);
      result = (Refused(rest) ? std::string(kRefused) : gStorageRoot) + rest;
    }
  }
  size_t len = std::min(result.size(), outSize - 1);
  std::memcpy(out, result.data(), len);
  out[len] = '\0';
  return out;
}

HOST_API ANativeWindow* ANativeWindow_fromSurface(JNIEnv* env, jobject surface) {
  if (surface == nullptr) {
    // The device's runtime reads a field of the null object and aborts.
    std::fputs("ANativeWindow_fromSurface: null Surface, the process aborts as on the device\n", stderr);
    std::abort();
  }
  if (env == nullptr) return nullptr;
  jclass cls = env->GetObjectClass(surface);
  jfieldID field = env->GetFieldID(cls, "mNativeObject", "J");
  env->DeleteLocalRef(cls);
  if (field == nullptr) {
    env->ExceptionClear();
    return nullptr;
  }
  jlong xid = env->GetLongField(surface, field);
  if (xid == 0) return nullptr;
  auto* window = new ANativeWindow;
  window->refs.store(1);
  window->xid = static_cast<unsigned long>(xid);
  {
    std::lock_guard<std::mutex> lock(gWindowsMutex);
    gWindows.insert(window);
  }
  gLiveWindows.fetch_add(1);
  return window;
}

HOST_API void ANativeWindow_acquire(ANativeWindow* window) {
  if (window == nullptr) return;
  if (Abandoned(window)) Violation("ANativeWindow_acquire of a window whose surface was destroyed");
  window->refs.fetch_add(1, std::memory_order_relaxed);
}

HOST_API void ANativeWindow_release(ANativeWindow* window) {
  // Giving a reference back stays allowed after the surface is gone.
  if (window && window->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    {
      std::lock_guard<std::mutex> lock(gWindowsMutex);
      gWindows.erase(window);
      gAbandoned.erase(window);
    }
    delete window;
    gLiveWindows.fetch_sub(1);
  }
}

HOST_API unsigned long HostDevice_WindowHandle(const ANativeWindow* window) {
  if (window == nullptr) return 0;
  // What EGL is handed for the window: a use of it.
  if (Abandoned(window)) Violation("EGL given a window whose surface was destroyed");
  return window->xid;
}

HOST_API void HostDevice_SetViolationHandler(HostDevice_ViolationHandler handler) {
  gViolationHandler.store(handler != nullptr ? handler : &AbortOnViolation);
}

HOST_API void HostDevice_AbandonWindows(unsigned long xid) {
  std::string live;
  {
    std::lock_guard<std::mutex> lock(gWindowsMutex);
    for (const auto& [surface, use] : gEglSurfaces) {
      if (use.xid == xid) {
        char text[160];
        std::snprintf(text, sizeof(text),
                      "EGL window surface %p on window 0x%lx still %s when its surface was destroyed", surface, xid,
                      use.destroyed ? "current" : "alive");
        live = text;
      }
    }
    for (const ANativeWindow* window : gWindows) {
      if (window->xid == xid) gAbandoned.insert(window);
    }
  }
  if (!live.empty()) Violation(live);
}

HOST_API void HostDevice_EglWindowSurfaceCreated(void* surface, unsigned long xid) {
  std::lock_guard<std::mutex> lock(gWindowsMutex);
  gEglSurfaces[surface] = EglSurfaceUse{xid, false, 0};
}

HOST_API void HostDevice_EglSurfaceDestroyed(void* surface) {
  std::lock_guard<std::mutex> lock(gWindowsMutex);
  auto it = gEglSurfaces.find(surface);
  if (it == gEglSurfaces.end()) return;
  it->second.destroyed = true;
  if (it->second.current <= 0) gEglSurfaces.erase(it);
}

HOST_API void HostDevice_EglMadeCurrent(void* draw, void* read) {
  std::lock_guard<std::mutex> lock(gWindowsMutex);
  for (void* surface : {tCurrentDraw, tCurrentRead}) {
    if (surface != nullptr) Uncurrent(surface);
  }
  tCurrentDraw = draw;
  tCurrentRead = read;
  for (void* surface : {draw, read}) {
    auto it = surface != nullptr ? gEglSurfaces.find(surface) : gEglSurfaces.end();
    if (it != gEglSurfaces.end()) ++it->second.current;
  }
}

HOST_API int HostDevice_LiveWindowCount(void) { return gLiveWindows.load(); }
