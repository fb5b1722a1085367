#include "LumoStorage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Log.h"
#include "LumoMRCTool.h"
#include "PlatformSeams.h"

namespace {

// A name no file of ours has, made and removed again to learn whether a
// folder takes new entries.
constexpr const char* kProbeName = ".lumo-write-check";

bool IsFolder(const std::string& hostPath) {
  struct stat st {};
  return ::stat(hostPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether a new file can be made in the folder (device path) and written.
bool TakesNewFiles(const std::string& folder) {
  const std::string probe = DevicePath((folder + "/" + kProbeName).c_str());
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      const bool written = ::write(fd, "", 0) == 0;
      ::close(fd);
      ::unlink(probe.c_str());
      return written;
    }
    if (errno != EEXIST) return false;
    ::unlink(probe.c_str());  // left by a process that died in between
  }
  return false;
}

// Whether the configuration's old folder can be used: it is a folder that
// takes new files, or it can be made. A folder made only to find out is
// removed again, so that it still appears with the first save.
bool ConfigFolderUsable() {
  const std::string folder = DevicePath(CONFIG_FOLDER_PATH);
  if (IsFolder(folder)) return TakesNewFiles(CONFIG_FOLDER_PATH);
  if (::mkdir(folder.c_str(), 0777) != 0) return false;
  const bool usable = TakesNewFiles(CONFIG_FOLDER_PATH);
  ::rmdir(folder.c_str());
  return usable;
}

// Makes the folder (a host path) and the missing folders on the way to it,
// touching none above the deepest one that exists.
bool MakeFolders(const std::string& host) {
  if (IsFolder(host)) return true;
  const size_t slash = host.find_last_of('/');
  if (slash == std::string::npos || slash == 0 || !MakeFolders(host.substr(0, slash))) return false;
  return ::mkdir(host.c_str(), 0777) == 0 || (errno == EEXIST && IsFolder(host));
}

// The activity's getExternalFilesDir(null), as a path; "" when the host
// cannot tell. Every exception is cleared here.
std::string ExternalFilesDir(JNIEnv* env, jobject activity) {
  if (env == nullptr || activity == nullptr || env->ExceptionCheck()) return std::string();
  std::string path;
  jclass activityClass = env->GetObjectClass(activity);
  jmethodID method = env->GetMethodID(activityClass, "getExternalFilesDir", "(Ljava/lang/String;)Ljava/io/File;");
  jobject file = method != nullptr ? env->CallObjectMethod(activity, method, static_cast<jstring>(nullptr)) : nullptr;
  if (!env->ExceptionCheck() && file != nullptr) {
    jclass fileClass = env->GetObjectClass(file);
    jmethodID absolute = env->GetMethodID(fileClass, "getAbsolutePath", "()Ljava/lang/String;");
    auto text = absolute != nullptr ? static_cast<jstring>(env->CallObjectMethod(file, absolute)) : nullptr;
    if (!env->ExceptionCheck() && text != nullptr) {
      const char* chars = env->GetStringUTFChars(text, nullptr);
      if (chars != nullptr) {
        path = chars;
        env->ReleaseStringUTFChars(text, chars);
      }
    }
    if (text != nullptr) env->DeleteLocalRef(text);
    env->DeleteLocalRef(fileClass);
  }
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    path.clear();
  }
  if (file != nullptr) env->DeleteLocalRef(file);
  env->DeleteLocalRef(activityClass);
  return path;
}

}  // namespace

LumoStorage::LumoStorage() : configFolder_(CONFIG_FOLDER_PATH), snapshotFolder_(kSharedRoot) {}

void LumoStorage::Choose(const std::function<JNIEnv*()>& env, jobject activity) {
  const bool configShared = ConfigFolderUsable();
  const bool snapshotShared = TakesNewFiles(kSharedRoot);
  std::string own;
  if (!configShared || !snapshotShared) {
    own = activity != nullptr ? ExternalFilesDir(env(), activity) : std::string();
    if (own.empty()) {
      LOGE("LumoStorage shared storage refuses new files and the app has no folder of its own");
    } else if (!MakeFolders(DevicePath(own.c_str()))) {
      LOGE("LumoStorage cannot make the app's own folder %s: %s", own.c_str(), std::strerror(errno));
      own.clear();
    }
  }
  const std::string config = configShared || own.empty() ? std::string(CONFIG_FOLDER_PATH) : own;
  const std::string snapshot = snapshotShared || own.empty() ? std::string(kSharedRoot) : own;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    configFolder_ = config;
    snapshotFolder_ = snapshot;
  }
  LOGI("LumoStorage configuration folder: %s", config.c_str());
  LOGI("LumoStorage snapshot folder: %s", snapshot.c_str());
}

std::string LumoStorage::DeviceConfigFolder() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return configFolder_;
}

std::string LumoStorage::ConfigFolder() const { return DevicePath(DeviceConfigFolder().c_str()); }

std::string LumoStorage::ConfigFile() const {
  return DevicePath((DeviceConfigFolder() + "/" + kConfigFileName).c_str());
}

std::string LumoStorage::ConfigFileToRead() const {
  const std::string file = ConfigFile();
  const std::string old = DevicePath(CONFIG_PATH);
  if (file == old) return old;
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? file : old;
}

std::string LumoStorage::SnapshotFile() const { return FileBesideSnapshot(kSnapshotFileName); }

std::string LumoStorage::FileBesideSnapshot(const char* name) const {
  std::string folder;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    folder = snapshotFolder_;
  }
  return DevicePath((folder + "/" + name).c_str());
}
