// Where the configuration and the snapshot's debug file go as the host sets
// the library up through the VM: the folder at the root of shared storage
// where the app may create it, the app's own external files folder where
// scoped storage refuses (the stand-in's default), and an old folder that a
// device already has kept.

#include <gtest/gtest.h>

#include <string>

#include "ServicePeer.h"
#include "compositor_fixture.h"

namespace {

constexpr const char* kOwnDevice = "/storage/emulated/0/Android/data/" HOST_DEVICE_DEFAULT_PACKAGE "/files";
constexpr const char* kOldConfig = "{\"fov\":61.0,\"height\":1280,\"width\":720}\n";

class SharedStorage : public ::testing::Test {
 protected:
  std::string Own(const std::string& name = "") const {
    return host_.storage().File(std::string("Android/data/") + HOST_DEVICE_DEFAULT_PACKAGE + "/files" +
                                (name.empty() ? "" : "/" + name));
  }
  std::string Shared(const std::string& name) const { return host_.storage().File(name); }

  // A calibration change, saved on the saver thread; and a snapshot.
  void SaveAndSnapshot() {
    UpdateScreenSize(128, 128);
    UpdatePosOffset(0.01f, 0.02f);
    SetLocatorCamera(reinterpret_cast<void*>(uintptr_t(host_.back())));
    host_.render().Run([] { TakeScreenShot(); });
  }

  // Waits for the file to hold a saved record (one that has "yaw").
  static bool Saved(const std::string& file) {
    return WaitUntil([&] { return ReadFile(file).find("\"yaw\":") != std::string::npos; },
                     std::chrono::milliseconds(20000));
  }
  static bool Snapshot(const std::string& file) {
    return WaitUntil(
        [&] {
          const std::string png = ReadFile(file);
          return png.size() > 4 && png.compare(1, 3, "PNG") == 0;
        },
        std::chrono::milliseconds(20000));
  }

  CompositorHost host_;
};

TEST_F(SharedStorage, ScopedStorageGoesToTheAppsOwnFolderAndReadsItBack) {
  ASSERT_TRUE(host_.Ready());
  host_.Setup();
  EXPECT_EQ(logcapture::Count(std::string("LumoStorage configuration folder: ") + kOwnDevice, 4), 1)
      << logcapture::Dump();
  EXPECT_EQ(logcapture::Count(std::string("LumoStorage snapshot folder: ") + kOwnDevice, 4), 1);
  SaveAndSnapshot();
  EXPECT_TRUE(Saved(Own("mrc_config.json"))) << logcapture::Dump();
  EXPECT_TRUE(Snapshot(Own("came_locator_test.png"))) << logcapture::Dump();
  EXPECT_FALSE(FileExists(Shared("LumoConfig")));
  EXPECT_FALSE(FileExists(Shared("came_locator_test.png")));
  EXPECT_FALSE(FileExists(Own(".lumo-write-check")));

  // The next setup loads what was saved there.
  logcapture::Clear();
  host_.Setup();
  EXPECT_EQ(logcapture::WithPrefix("LumoConfig Load Ok!").size(), 1u) << logcapture::Dump();
}

TEST_F(SharedStorage, TheTestClientsPictureGoesBesideTheSnapshot) {
  ASSERT_TRUE(host_.Ready());
  host_.Setup();
  SaveAndSnapshot();
  ASSERT_TRUE(Snapshot(Own("came_locator_test.png"))) << logcapture::Dump();
  const int port = peer::FreePort();
  HostDevice_SetProperty("persist.sys.mrc.port", std::to_string(port).c_str());
  StartService();
  ASSERT_TRUE(peer::WaitForListening(port));
  StartTestClient("127.0.0.1", port);
  ASSERT_TRUE(logcapture::WaitFor("LumoLocator::test save")) << logcapture::Dump();
  EXPECT_TRUE(Snapshot(Own("came_locator_test2.png"))) << logcapture::Dump();
  EXPECT_FALSE(FileExists(Shared("came_locator_test2.png")));
}

TEST_F(SharedStorage, AnOldFolderThatHoldsAConfigurationIsKept) {
  ASSERT_TRUE(host_.Ready());
  ASSERT_EQ(::mkdir(Shared("LumoConfig").c_str(), 0777), 0);
  WriteFile(Shared("LumoConfig/mrc_config.json"), kOldConfig);
  host_.Setup();
  EXPECT_EQ(GetCameraFov(), 61.0f) << logcapture::Dump();
  EXPECT_EQ(logcapture::Count("LumoStorage configuration folder: /storage/emulated/0/LumoConfig", 4), 1);
  SaveAndSnapshot();
  EXPECT_TRUE(Saved(Shared("LumoConfig/mrc_config.json"))) << logcapture::Dump();
  EXPECT_NE(ReadFile(Shared("LumoConfig/mrc_config.json")).find("\"fov\":61.0"), std::string::npos);
  // The root itself still refuses the snapshot's file.
  EXPECT_TRUE(Snapshot(Own("came_locator_test.png"))) << logcapture::Dump();
  EXPECT_FALSE(FileExists(Own("mrc_config.json")));
}

TEST_F(SharedStorage, WhereTheSharedFolderIsWritableNothingMoves) {
  HostDevice_SetScopedStorage(nullptr);  // before Android 11, or all-files access
  ASSERT_TRUE(host_.Ready());
  host_.Setup();
  EXPECT_EQ(logcapture::Count("LumoStorage configuration folder: /storage/emulated/0/LumoConfig", 4), 1)
      << logcapture::Dump();
  EXPECT_EQ(logcapture::Count("LumoStorage snapshot folder: /storage/emulated/0", 4), 1);
  // Finding out leaves no folder behind: it appears with the first save.
  EXPECT_FALSE(FileExists(Shared("LumoConfig")));
  SaveAndSnapshot();
  EXPECT_TRUE(Saved(Shared("LumoConfig/mrc_config.json"))) << logcapture::Dump();
  EXPECT_EQ(logcapture::Count("LumoConfig Create Folder /storage/emulated/0/LumoConfig", 4), 1);
  EXPECT_TRUE(Snapshot(Shared("came_locator_test.png"))) << logcapture::Dump();
  EXPECT_FALSE(FileExists(Shared("Android")));
  EXPECT_FALSE(FileExists(Shared(".lumo-write-check")));
}

}  // namespace
