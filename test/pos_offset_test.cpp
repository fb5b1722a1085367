// UpdatePosOffset: a picture shift becomes offsetY and yaw, and the whole
// record is saved (on the library's saver thread: the tests wait for it). Without a texture size, or with a result that
// is not finite, nothing changes and nothing is saved; Save itself never writes a non-finite field.

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <string>

#include "HostDevice.h"
#include "LVRSim.h"
#include "LogCapture.h"
#include "LumoConfig.h"
#include "LumoMRCTool.h"
#include "SignificantDigits.h"
#include "TempDir.h"

namespace {

constexpr int kInfo = 4;
constexpr int kError = 6;
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

class PosOffset : public ::testing::Test {
 protected:
  void SetUp() override {
    logcapture::Install();
    HostDevice_SetStorageRoot(storage_.path().c_str());
  }
  std::string ConfigFile() const { return storage_.File("LumoConfig/mrc_config.json"); }
  std::string ReadConfig() const { return ReadFile(ConfigFile()); }

  TempDir storage_;
};

TEST_F(PosOffset, WorkedExamples) {
  struct Example {
    float horizontal, vertical, fov;
    int screenWidth, screenHeight;  // the texture is half of it
    double h, w, offsetY, yaw;
    const char* resultLine;
  };
  const Example examples[] = {
      {0.1f, 0.2f, 60, 1080, 1920, 1.73205, 0.974279, -0.34641, -3.71625,
       "UpdatePosOffset result:1.500000, 0.974279  1.732051, 0.250000  -0.346410  -3.716250"},
      {-0.25f, 0.5f, 90, 720, 1280, 3, 1.6875, -1.5, 15.7086,
       "UpdatePosOffset result:1.500000, 1.687500  3.000000, 0.250000  -1.500000  15.708637"},
      // Near 180 degrees the short pi shows in the sixth digit (full pi: h = 343.766).
      {0.1f, 0.2f, 179, 1080, 1920, 343.765, 193.368, -68.7530, -85.5643,
       "UpdatePosOffset result:1.500000, 193.367752  343.764893, 0.250000  -68.752983  -85.564316"},
  };
  LumoConfig& c = LumoConfig::Instance();
  c.offsetX = 0.25f;
  c.offsetZ = -0.5f;
  c.yaw = 40;  // replaced, not added to
  for (const Example& e : examples) {
    SCOPED_TRACE(e.resultLine);
    UpdateCameraInfo(e.fov, 7.5f);
    UpdateScreenSize(e.screenWidth, e.screenHeight);
    logcapture::Clear();
    UpdatePosOffset(e.horizontal, e.vertical);

    EXPECT_SIX_DIGITS(c.offsetY, e.offsetY);
    EXPECT_SIX_DIGITS(c.yaw, e.yaw);
    EXPECT_EQ(float(c.offsetX), 0.25f);
    EXPECT_EQ(float(c.offsetZ), -0.5f);
    EXPECT_EQ(float(c.fov), e.fov);
    EXPECT_EQ(float(c.pitch), 7.5f);
    char argsLine[64];
    std::snprintf(argsLine, sizeof(argsLine), "UpdatePosOffset:%f   %f", double(e.horizontal), double(e.vertical));
    EXPECT_EQ(logcapture::Count(argsLine, kInfo), 1) << logcapture::Dump();
    EXPECT_EQ(logcapture::Count(e.resultLine, kInfo), 1) << logcapture::Dump();

    // The file was rewritten with exactly these values.
    c.WaitForSaves();
    Json::Value saved;
    ASSERT_TRUE(Json::Reader().parse(ReadConfig(), saved));
    EXPECT_EQ(saved["offsetY"].asFloat(), float(c.offsetY));
    EXPECT_EQ(saved["yaw"].asFloat(), float(c.yaw));
    EXPECT_EQ(saved["width"].asInt(), e.screenWidth);
  }
}

TEST_F(PosOffset, SavedFileBytes) {
  const float pos[3] = {0.5f, 1.5f, -2};
  const float rot[4] = {0, 0, 0, 1};
  LVRSim_SetGlobalPoint(pos, rot);
  SetCameraPose();
  UpdateCameraInfo(60, 12.5f);
  UpdateScreenSize(1080, 1920);

  // A zero shift gives negative zeros.
  LumoConfig& c = LumoConfig::Instance();
  UpdatePosOffset(0, 0);
  c.WaitForSaves();
  const std::string zeroShift =
      "{\"fov\":60.0,\"height\":1920,\"offsetX\":0.0,\"offsetY\":-0.0,\"offsetZ\":0.0,\"pitch\":12.5,\"posX\":0.5,"
      "\"posY\":1.5,\"posZ\":-2.0,\"rotW\":1.0,\"rotX\":0.0,\"rotY\":0.0,\"rotZ\":0.0,\"width\":1080,\"yaw\":-0.0}\n";
  EXPECT_EQ(ReadConfig(), zeroShift);
  EXPECT_EQ(logcapture::Count("LumoConfig Save " + zeroShift, kInfo), 1) << logcapture::Dump();

  UpdatePosOffset(0.1f, 0.2f);
  c.WaitForSaves();
  EXPECT_EQ(ReadConfig(),
            "{\"fov\":60.0,\"height\":1920,\"offsetX\":0.0,\"offsetY\":-0.34641015529632568,\"offsetZ\":0.0,"
            "\"pitch\":12.5,\"posX\":0.5,\"posY\":1.5,\"posZ\":-2.0,\"rotW\":1.0,\"rotX\":0.0,\"rotY\":0.0,"
            "\"rotZ\":0.0,\"width\":1080,\"yaw\":-3.7162501811981201}\n");

  // A new screen size alone is not saved.
  const std::string before = ReadConfig();
  UpdateScreenSize(640, 480);
  c.WaitForSaves();
  EXPECT_EQ(ReadConfig(), before);
}

// Mended: a division by a zero texture height, or any other non-finite
// result, used to reach the record and the file.
TEST_F(PosOffset, UnknownTextureOrNonFiniteResultChangesNothing) {
  struct Case {
    const char* name;
    void (*prepare)();
    float horizontal, vertical;
    const char* errorPrefix;
  };
  const Case cases[] = {
      {"no screen size yet", [] {}, 0.1f, 0.2f, "UpdatePosOffset Error! texture size 0 x 0"},
      {"texture height 0", [] { UpdateScreenSize(1080, 1); }, 0.1f, 0.2f,
       "UpdatePosOffset Error! texture size 540 x 0"},
      // UpdateCameraInfo refuses such a field of view: set in the record.
      {"fov not a number",
       [] {
         UpdateScreenSize(1080, 1920);
         LumoConfig::Instance().fov = kNaN;
       },
       0.1f, 0.2f, "UpdatePosOffset Error! result not finite:"},
      {"infinite vertical shift",
       [] {
         UpdateScreenSize(1080, 1920);
         LumoConfig::Instance().fov = 60;
       },
       0.1f, kInf, "UpdatePosOffset Error! result not finite:"},
      {"shift not a number",
       [] {
         UpdateScreenSize(1080, 1920);
         LumoConfig::Instance().fov = 60;
       },
       kNaN, 0.2f, "UpdatePosOffset Error! result not finite:"},
  };
  // The last good file, which must survive every case.
  ASSERT_EQ(::mkdir(storage_.File("LumoConfig").c_str(), 0777), 0);
  const std::string lastGood = "{\"fov\":45.0,\"width\":720}\n";
  WriteFile(ConfigFile(), lastGood);
  LumoConfig& c = LumoConfig::Instance();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    k.prepare();
    c.offsetY = 0.5f;
    c.yaw = 7;
    logcapture::Clear();
    UpdatePosOffset(k.horizontal, k.vertical);

    const auto errors = logcapture::WithPrefix(k.errorPrefix);
    ASSERT_EQ(errors.size(), 1u) << logcapture::Dump();
    EXPECT_EQ(errors[0].priority, kError);
    EXPECT_TRUE(logcapture::WithPrefix("UpdatePosOffset result:").empty());
    EXPECT_TRUE(logcapture::WithPrefix("LumoConfig Save").empty());
    EXPECT_EQ(float(c.offsetY), 0.5f);
    EXPECT_EQ(float(c.yaw), 7.0f);
    EXPECT_EQ(ReadConfig(), lastGood);
  }
}

// Mended: jsoncpp writes an infinity as 1e+9999, which its reader rejects, so
// the next start would lose the whole calibration.
TEST_F(PosOffset, SaveNeverWritesANonFiniteField) {
  UpdateScreenSize(1080, 1920);
  UpdateCameraInfo(60, 5);
  LumoConfig& c = LumoConfig::Instance();
  UpdatePosOffset(0.1f, 0.2f);
  c.WaitForSaves();
  const std::string lastGood = ReadConfig();
  ASSERT_NE(lastGood.find("\"pitch\":5.0"), std::string::npos) << lastGood;

  for (float pitch : {kInf, -kInf, kNaN}) {
    SCOPED_TRACE(pitch);
    c.pitch = pitch;  // UpdateCameraInfo refuses it
    logcapture::Clear();
    UpdatePosOffset(-0.25f, 0.5f);
    c.WaitForSaves();
    EXPECT_EQ(logcapture::Count("LumoConfig Save Error!", kError), 1) << logcapture::Dump();
    EXPECT_EQ(ReadConfig(), lastGood);
  }

  // The next start still finds the last good calibration.
  logcapture::Clear();
  c.Init();
  EXPECT_TRUE(
      logcapture::Contains("LumoConfig Load Ok! 0.000000 0.000000 0.000000 , 0.000000 0.000000 0.000000 "
                           "0.000000 , 0.000000 -0.346410 0.000000 , 60.000000 5.000000 -3.716250 , 1080 1920",
                           kInfo))
      << logcapture::Dump();
}

}  // namespace
