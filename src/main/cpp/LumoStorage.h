// Where the library keeps its files on shared storage: the configuration
// (mrc_config.json) and the locator snapshot's debug file.
//
// They live where they always did (the folder CONFIG_FOLDER_PATH, and the
// root of shared storage for the snapshot), unless the app may not create or
// write there: from Android 11 an app without all-files access cannot make a
// folder or file at the root of shared storage. The same file names then go
// to the app's own external files folder (Context.getExternalFilesDir(null),
// which needs no permission). A configuration left in the old folder by an
// earlier version is read while the own folder has none, so a device keeps
// its calibration.
//
// Threads: Choose runs on the host's thread that sets the library up (it
// calls the host's Activity through JNI, holding no lock); the getters may be
// called from any thread (the host's main thread, the saver, the snapshot
// thread) and return copies. Paths are host paths (device paths resolved
// through DevicePath); the Device* getters give the device path, for logs.
// Lifetime: never destroyed; until Choose has run, the old places are used.
#pragma once

#include <jni.h>

#include <functional>
#include <mutex>
#include <string>

#include "Singleton.h"

class LumoStorage : public Singleton<LumoStorage> {
 public:
  static constexpr const char* kConfigFileName = "mrc_config.json";
  static constexpr const char* kSnapshotFileName = "came_locator_test.png";
  // The root of shared storage, where the snapshot's debug file always went.
  static constexpr const char* kSharedRoot = "/storage/emulated/0";

  LumoStorage();
  ~LumoStorage() override {}

  // Tries the old places and, where they refuse, asks `activity` for its own
  // external files folder (made when missing), with the environment that
  // `env` gives (asked for only then). Logs the folders chosen. Each setup
  // chooses again.
  void Choose(const std::function<JNIEnv*()>& env, jobject activity);

  // The configuration's folder and file, where saves go.
  std::string ConfigFolder() const;
  std::string ConfigFile() const;
  std::string DeviceConfigFolder() const;
  // The file a load reads: the configuration where saves go, or, when that
  // has none yet, the one in the old folder.
  std::string ConfigFileToRead() const;
  std::string SnapshotFile() const;
  // Another debug file in the snapshot's folder (the test client's picture).
  std::string FileBesideSnapshot(const char* name) const;

 private:
  mutable std::mutex mutex_;    // guards the two folders
  std::string configFolder_;    // device path
  std::string snapshotFolder_;  // device path
};

template <>
struct SingletonDestroyedAtExit<LumoStorage> {
  static constexpr bool value = false;
};
