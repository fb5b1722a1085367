// Feeds arbitrary bytes to LumoConfig through its file, as a device's shared
// storage could hold them, and checks what Init made of them: every float
// finite and a render size of at least one pixel; after a load that
// succeeded, GetCameraPose finite on both kinds of platform; and the round trip: Save
// then Init gives back the record bit for bit (a record that cannot be saved
// leaves the file, and so the next load, as it was). Seeds: corpus/config_load,
// dictionary: config_load.dict (both used by `./run fuzz`).

#include <android/log.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "HostDevice.h"
#include "LumoConfig.h"
#include "LumoMRCTool.h"

namespace {

struct Snapshot {
  uint32_t bits[13];
  int32_t width, height;
  bool operator==(const Snapshot& o) const { return std::memcmp(this, &o, sizeof(*this)) == 0; }
};

Snapshot Take(const LumoConfig& c) {
  const float f[13] = {c.posX,    c.posY,    c.posZ,    c.rotX, c.rotY,  c.rotZ, c.rotW,
                       c.offsetX, c.offsetY, c.offsetZ, c.fov,  c.pitch, c.yaw};
  Snapshot s{};
  std::memcpy(s.bits, f, sizeof(f));
  s.width = c.width;
  s.height = c.height;
  return s;
}

// Whether the last Init wrote its load line (and so loaded the whole file).
bool loadedWhole = false;

void Quiet(const __android_logger_data*, const char* message) {
  if (std::strncmp(message, "LumoConfig Load Ok!", 19) == 0) loadedWhole = true;
}

bool PoseIsFinite(int32_t platform) {
  float position[3];
  float orientation[4];
  GetCameraPose(position, orientation, platform);
  for (const float v : position) {
    if (!std::isfinite(v)) return false;
  }
  for (const float v : orientation) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

std::string storage;
std::string configPath;

void SetUpOnce() {
  __android_log_set_logger(Quiet);
  char dir[] = "/dev/shm/lumo-fuzz-XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  storage = dir;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(storage, ec);
  });
  HostDevice_SetStorageRoot(dir);
  configPath = std::string(dir) + "/LumoConfig/mrc_config.json";
  if (mkdir((std::string(dir) + "/LumoConfig").c_str(), 0700) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (SetUpOnce(), true);
  (void)ready;
  FILE* f = std::fopen(configPath.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);

  LumoConfig& config = Singleton<LumoConfig>::Instance();
  loadedWhole = false;
  config.Init();
  const Snapshot loaded = Take(config);
  for (const uint32_t bits : loaded.bits) {
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    if (!std::isfinite(f)) {
      std::fprintf(stderr, "a float that is not finite loaded\n");
      std::abort();
    }
  }
  if (loaded.width < 1 || loaded.height < 1) {
    std::fprintf(stderr, "a render size below one pixel loaded\n");
    std::abort();
  }
  if (loadedWhole && !(PoseIsFinite(1) && PoseIsFinite(0))) {
    std::fprintf(stderr, "a record that loaded gives a camera pose that is not finite\n");
    std::abort();
  }
  config.Save();
  config.Init();  // waits for the save
  if (!(Take(config) == loaded)) {
    std::fprintf(stderr, "round trip changed the record\n");
    std::abort();
  }
  return 0;
}
