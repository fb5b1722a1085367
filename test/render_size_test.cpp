// Screen size, render size, texture size and field of view as the host sets
// and reads them through the exports.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "HostDevice.h"
#include "LogCapture.h"
#include "LumoMRCTool.h"
#include "TempDir.h"

namespace {

// Each test drives the exports as the host would, then checks three outcomes: the values read
// back, the exact log lines at info priority, and what reaches storage. The size tests read
// through Render and Texture, while the camera test also waits for the configuration file, which
// another thread writes.
constexpr int kInfo = 4;

struct Size {
  float width, height;
  // Exact comparison works because whole numbers this small are exact in a float.
  bool operator==(const Size& o) const { return width == o.width && height == o.height; }
};

Size Render() {
  // Seeded with -1, so a getter that writes nothing can't pass for a size of 0 x 0.
  float out[2] = {-1, -1};
  GetRenderSize(out);
  return {out[0], out[1]};
}

Size Texture() {
  float out[2] = {-1, -1};
  GetTextureSize(out);
  return {out[0], out[1]};
}

class RenderSize : public ::testing::Test {
 protected:
  void SetUp() override {
    logcapture::Install();
    HostDevice_SetStorageRoot(storage_.path().c_str());
    // No Java host to ask for a folder of the app's own: the shared folder is
    // writable, as before Android 11 or with all-files access.
    HostDevice_SetScopedStorage(nullptr);
  }
  TempDir storage_;
};

TEST_F(RenderSize, ScreenSizeSetsRenderAndHalfTextureSize) {
  EXPECT_TRUE(Render() == (Size{0, 0}));
  EXPECT_TRUE(Texture() == (Size{0, 0}));
  EXPECT_EQ(logcapture::Count("GetTextureSize:0.000000   0.000000", kInfo), 1) << logcapture::Dump();

  struct Row {
    int width, height;
    Size texture;
  };
  // Halving is integer division towards zero: 1081 gives 540, and -1081 gives -540 rather than
  // -541.
  const Row rows[] = {{1080, 1920, {540, 960}}, {1081, 1921, {540, 960}}, {-1081, -1921, {-540, -960}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.width);
    // Cleared per row, so each count covers one row and the check after the loop sees just the
    // last row's lines.
    logcapture::Clear();
    UpdateScreenSize(row.width, row.height);
    EXPECT_EQ(
        logcapture::Count("UpdateScreenSize:" + std::to_string(row.width) + " " + std::to_string(row.height), kInfo), 1)
        << logcapture::Dump();
    EXPECT_TRUE(Render() == (Size{float(row.width), float(row.height)}));
    EXPECT_TRUE(Texture() == row.texture);
  }
  EXPECT_EQ(logcapture::Count("GetTextureSize:-540.000000   -960.000000", kInfo), 1) << logcapture::Dump();
  EXPECT_TRUE(logcapture::WithPrefix("GetRenderSize").empty());
  EXPECT_FALSE(FileExists(storage_.File("LumoConfig")));  // memory only
}

TEST_F(RenderSize, CameraInfoSetsFovAndPitch) {
  UpdateCameraInfo(60, -12.5f);
  EXPECT_EQ(logcapture::Count("UpdateCameraInfo:60.000000   -12.500000", kInfo), 1) << logcapture::Dump();
  EXPECT_EQ(GetCameraFov(), 60.0f);
  EXPECT_EQ(logcapture::Count("GetCameraFov: 60.000000", kInfo), 1) << logcapture::Dump();
  // And saved, on the library's saver thread.
  const std::string file = storage_.File("LumoConfig/mrc_config.json");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Pitch is awaited because keys are saved in alphabetical order: once it is readable, fov has
  // been written before it.
  while (ReadFile(file).find("\"pitch\":-12.5") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(ReadFile(file).find("\"fov\":60.0"), std::string::npos) << ReadFile(file);
  EXPECT_NE(ReadFile(file).find("\"pitch\":-12.5"), std::string::npos) << ReadFile(file);
}

TEST_F(RenderSize, SetupWithoutFileGivesThePortraitDefault) {
  EXPECT_TRUE(Render() == (Size{0, 0}));
  // With a null host and an empty storage folder, setup still fills in the render size.
  SetupMRCTool(nullptr);
  EXPECT_TRUE(Render() == (Size{720, 1280}));
  EXPECT_TRUE(Texture() == (Size{0, 0}));  // until the first UpdateScreenSize
}

}  // namespace
