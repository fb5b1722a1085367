// SetupMRCTool as the host calls it, once or again: the version line, the
// configuration reloaded each time, the worker pool started once with two
// named workers; the orientation flag that StartMrcService hands to Java; the
// front-cull colour.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>

#include "HostDevice.h"
#include "JvmHost.h"
#include "LogCapture.h"
#include "LumoMRCTool.h"
#include "TempDir.h"
#include "ThreadNames.h"

namespace {
constexpr int kInfo = 4;
}

TEST(PluginSetup, EachSetupLogsTheVersionAndReloadsWhileThePoolStartsOnce) {
  logcapture::Install();
  TempDir storage;
  HostDevice_SetStorageRoot(storage.path().c_str());
  const std::string folder = storage.File("LumoConfig");
  std::filesystem::create_directories(folder);
  jvm::Start();
  ASSERT_EQ(jvm::LoadPlugin(), "");
  jobject host = jvm::NewActivity("host");

  // The flag is 1 when width <= height, compared as signed integers.
  const struct {
    const char* file;  // null: no configuration file (720 x 1280)
    int flag;
  } rows[] = {
      {nullptr, 1},
      {"{\"width\":720,\"height\":1280}", 1},
      {"{\"width\":1280,\"height\":720}", 0},
      {"{\"width\":1000,\"height\":1000}", 1},
      // A width of no picture is refused on its own: 720 stays, height 1 loads.
      {"{\"width\":-1,\"height\":1}", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file ? row.file : "no file");
    std::filesystem::remove(folder + "/mrc_config.json");
    if (row.file) WriteFile(folder + "/mrc_config.json", row.file);
    SetupMRCTool(host);
    StartMrcService();
    EXPECT_EQ(jvm::TakeManagerCalls(), "startMrcService(host," + std::to_string(row.flag) + ")\n");
    EXPECT_TRUE(logcapture::Contains("LumoJavaPlugin::StartMrcService:" + std::to_string(row.flag), kInfo));
  }

  const int setups = int(std::size(rows));
  const auto versions = logcapture::WithPrefix("LumoToolsVersion=");
  ASSERT_EQ(int(versions.size()), setups);
  const std::regex format(
      R"(LumoToolsVersion=2\.0\.0, [A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4} - [0-2][0-9]:[0-5][0-9]:[0-6][0-9])");
  for (const auto& line : versions) {
    EXPECT_EQ(line.priority, kInfo);
    EXPECT_TRUE(std::regex_match(line.text, format)) << line.text;
  }
  EXPECT_EQ(logcapture::Count("ThreadManager Init:2", kInfo), setups);
  EXPECT_EQ(logcapture::Count("LumoJavaPlugin::InitMRCTool", kInfo), 1);
  EXPECT_TRUE(WaitForThreadsNamed("LumoMRC_Work", 2)) << CountThreadsNamed("LumoMRC_Work");
  // Order within one setup: address, version, activity, configuration, pool.
  const int setup = logcapture::IndexOf(logcapture::WithPrefix("SetupMRCTool: ")[0].text);
  const int init = logcapture::IndexOf("LumoJavaPlugin::InitMRCTool");
  const int load = logcapture::IndexOf(logcapture::WithPrefix("LumoConfig Load Error!").at(0).text);
  const int pool = logcapture::IndexOf("ThreadManager Init:2");
  EXPECT_LT(setup, logcapture::IndexOf(versions[0].text));
  EXPECT_LT(logcapture::IndexOf(versions[0].text), init);
  EXPECT_LT(init, load);
  EXPECT_LT(load, pool);
}

TEST(PluginSetup, FrontCullColorIsFourBytesInOrder) {
  logcapture::Install();
  uint8_t out[8];
  std::memset(out, 0xAA, sizeof(out));
  GetFrontCullColor(out);
  const uint8_t expected[8] = {22, 255, 39, 0, 0xAA, 0xAA, 0xAA, 0xAA};
  EXPECT_EQ(std::memcmp(out, expected, sizeof(out)), 0);
  uint32_t word;
  std::memcpy(&word, out, sizeof(word));
  EXPECT_EQ(word, 2621206u);  // little-endian 0x0027FF16
  EXPECT_EQ(logcapture::Count("GetFrontCullColor 22 255 39 0", kInfo), 1) << logcapture::Dump();
}
