// A host that asks for a burst of saves and returns from main at once, for
// the configuration store's exit test. argv[1] is the folder that stands for
// the shared storage. Prints the text of the last save on stdout; the
// library's log lines go to stderr.

#include <android/log.h>

#include <cstdio>

#include "HostDevice.h"
#include "LumoConfig.h"
#include "LumoMRCTool.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  __android_log_set_logger(__android_log_stderr_logger);
  HostDevice_SetStorageRoot(argv[1]);
  // No Java host to ask for a folder of the app's own: the shared folder is
  // writable, as before Android 11 or with all-files access.
  HostDevice_SetScopedStorage(nullptr);
  UpdateScreenSize(1080, 1920);
  UpdateCameraInfo(60, 5);
  for (int i = 1; i <= 20; ++i) UpdatePosOffset(0.01f * float(i), 0.2f);
  std::fputs(LumoConfig::Instance().Serialize().c_str(), stdout);
  return 0;
}
