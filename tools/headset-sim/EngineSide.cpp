/*
 * Forwards the engine's calls to the library's C exports and counts how many copies of the library
 * are mapped. Setup keeps the caller's callbacks and publishes their address in an atomic pointer,
 * because the library takes plain function pointers without a context argument. A command comes
 * back through OnCommand, which loads that pointer and picks the applying or the dropping
 * callback. Frame groups one frame's calls in order, updates first and readings after.
 */
#include "EngineSide.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <set>
#include <sstream>
#include <utility>

#include "LumoMRCTool.h"

namespace {

// The library calls a plain function pointer: the callbacks it forwards to.
std::atomic<const EngineCallbacks*> gCallbacks{nullptr};

// A command with a value that is not finite would break the pose or the
// lens: the engine drops it, as a Unity script must.
void OnCommand(int32_t id, float x, float y, float fov, float pitch) {
  // Pairs with the release store in Setup, so a thread that sees the pointer also sees the
  // filled-in callbacks behind it.
  const EngineCallbacks* c = gCallbacks.load(std::memory_order_acquire);
  if (c == nullptr) return;
  const bool finite = std::isfinite(x) && std::isfinite(y) && std::isfinite(fov) && std::isfinite(pitch);
  (finite ? c->command : c->dropped)(id, x, y, fov, pitch);
}

// The whole file (close-on-exec while it is open: the process runs a VM).
std::string ReadText(const char* path) {
  std::string text;
  if (std::FILE* file = std::fopen(path, "re")) {
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), file)) > 0;) text.append(buffer, n);
    std::fclose(file);
  }
  return text;
}

class NativeEngineSide final : public EngineSide {
 public:
  const char* Language() const override { return "C++"; }
  std::string Runtime() const override { return ""; }
  std::string Error() const override { return ""; }

  // The published pointer leads into this object, so it is cleared here: a command arriving later
  // finds null and returns.
  ~NativeEngineSide() override { gCallbacks.store(nullptr, std::memory_order_release); }

  void Setup(jobject activity, const EngineCallbacks& callbacks) override {
    // A copy is kept because gCallbacks needs an address that outlives this call; the caller's
    // struct may be a local.
    callbacks_ = callbacks;
    gCallbacks.store(&callbacks_, std::memory_order_release);
    ::SetupMRCTool(activity);
    ::SetOnRecenterCallBack(callbacks.recenter);
    ::SetMrcCommandCallBack(OnCommand);
    ::SetMRCInfoChangedCallBack(callbacks.captureInfo);
  }
  bool CheckCanMRC() override { return ::CheckCanMRC(); }
  void UpdateScreenSize(int width, int height) override { ::UpdateScreenSize(width, height); }
  void GetRenderSize(float size[2]) override { ::GetRenderSize(size); }
  void GetTextureSize(float size[2]) override { ::GetTextureSize(size); }
  float GetCameraFov() override { return ::GetCameraFov(); }
  void GetCameraPose(float position[3], float orientation[4], int platform) override {
    ::GetCameraPose(position, orientation, platform);
  }
  void SetLocatorCamera(uint32_t texture) override {
    ::SetLocatorCamera(reinterpret_cast<void*>(static_cast<uintptr_t>(texture)));
  }
  void StartService() override { ::StartService(); }
  void StartMrcService() override { ::StartMrcService(); }
  void SetAppPageState(int state) override { ::SetAppPageState(state); }

  FrameValues Frame(float deltaSeconds, int platform) override {
    FrameValues v;
    ::OnMRCUpdate(deltaSeconds);
    ::OnLocatorUpdate();
    ::GetCameraPose(v.position, v.orientation, platform);
    v.fov = ::GetCameraFov();
    ::GetRenderSize(v.renderSize);
    return v;
  }

  void UpdatePosOffset(float x, float y) override { ::UpdatePosOffset(x, y); }
  void UpdateCameraInfo(float fov, float pitch) override { ::UpdateCameraInfo(fov, pitch); }
  void SetCameraPose() override { ::SetCameraPose(); }

 private:
  EngineCallbacks callbacks_;
};

}  // namespace

std::unique_ptr<EngineSide> MakeNativeEngineSide() { return std::make_unique<NativeEngineSide>(); }

int PluginCopiesMapped() {
  std::istringstream maps(ReadText("/proc/self/maps"));
  // A library is mapped in several segments, one line each; the set collapses lines with the same
  // device and inode into one file.
  std::set<std::pair<std::string, std::string>> files;  // device and inode
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    fields >> range >> perms >> offset >> device >> inode >> path;
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is kept; an
    // anonymous mapping leaves it empty.
    const std::string name = path.substr(path.rfind('/') + 1);
    if (name.rfind("libLumoMRCTool", 0) == 0) files.emplace(device, inode);
  }
  return static_cast<int>(files.size());
}
