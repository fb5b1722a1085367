#include "EngineSide.h"

#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include "LumoMRCTool.h"

namespace {

class NativeEngineSide final : public EngineSide {
 public:
  const char* Language() const override { return "C++"; }
  std::string Runtime() const override { return ""; }
  std::string Error() const override { return ""; }

  void Setup(jobject activity, const EngineCallbacks& callbacks) override {
    ::SetupMRCTool(activity);
    ::SetOnRecenterCallBack(callbacks.recenter);
    ::SetMrcCommandCallBack(callbacks.command);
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
};

}  // namespace

std::unique_ptr<EngineSide> MakeNativeEngineSide() { return std::make_unique<NativeEngineSide>(); }

int PluginCopiesMapped() {
  std::ifstream maps("/proc/self/maps");
  std::set<std::pair<std::string, std::string>> files;  // device and inode
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    fields >> range >> perms >> offset >> device >> inode >> path;
    const std::string name = path.substr(path.rfind('/') + 1);
    if (name.rfind("libLumoMRCTool", 0) == 0) files.emplace(device, inode);
  }
  return static_cast<int>(files.size());
}
