// libLumoHostDevice: what bionic and libandroid provide on the headset and
// Linux lacks. Every function may be called from any thread.

#include "HostDevice.h"

#include <android/native_window_jni.h>
#include <jni.h>
#include <sys/stat.h>
#include <sys/system_properties.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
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

std::atomic<int> gLiveWindows{0};

}  // namespace

struct ANativeWindow {
  std::atomic<int> refs;
  unsigned long xid;
};

HOST_API int __system_property_get(const char* name, char* value) {
  std::lock_guard<std::mutex> lock(gMutex);
  value[0] = '\0';
  if (name == nullptr) return 0;
  auto it = gProperties.find(name);
  if (it == gProperties.end()) return 0;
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
  if (env == nullptr || surface == nullptr) return nullptr;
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
  gLiveWindows.fetch_add(1);
  return window;
}

HOST_API void ANativeWindow_acquire(ANativeWindow* window) {
  if (window) window->refs.fetch_add(1, std::memory_order_relaxed);
}

HOST_API void ANativeWindow_release(ANativeWindow* window) {
  if (window && window->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete window;
    gLiveWindows.fetch_sub(1);
  }
}

HOST_API unsigned long HostDevice_WindowHandle(const ANativeWindow* window) { return window ? window->xid : 0; }

HOST_API int HostDevice_LiveWindowCount(void) { return gLiveWindows.load(); }
