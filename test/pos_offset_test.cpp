// UpdatePosOffset: a picture shift becomes offsetY and yaw, and the whole
// record is saved (on the library's saver thread: the tests wait for it). Without a texture size, or with a result that
// is not finite, nothing changes and nothing is saved; Save itself never writes a non-finite field. And its
// inverse, the shift that gives a calibration.

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "CameraPose.h"
#include "HostDevice.h"
#include "LVRSim.h"
#include "LogCapture.h"
#include "LumoConfig.h"
#include "LumoMRCTool.h"
#include "PortableMath.h"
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
    // No Java host to ask for a folder of the app's own: the shared folder is
    // writable, as before Android 11 or with all-files access.
    HostDevice_SetScopedStorage(nullptr);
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
      // Mended: saved, and at the next start the loader refused offsetY
      // and stopped there (fov and pitch came back as 0).
      {"offset beyond what loads",
       [] {
         UpdateScreenSize(1080, 1920);
         LumoConfig::Instance().fov = 60;
       },
       0.1f, 1e5f, "UpdatePosOffset Error! offsetY -173205.078125 beyond +-10000"},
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
    EXPECT_EQ(logcapture::WithPrefix("LumoConfig Save Error! not saved, the loader would refuse pitch").size(), 1u)
        << logcapture::Dump();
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

float Ulp(float v) { return std::nextafter(std::fabs(v), HUGE_VALF) - std::fabs(v); }

// The shift the headset reports for its calibration is the inverse of the
// shift arithmetic: sent back, it lands on the same offsetY and yaw.
TEST(ShiftForOffset, RoundTripsBothWays) {
  struct Lens {
    float fov;
    int32_t textureWidth, textureHeight;
  };
  const Lens lenses[] = {{60, 360, 640}, {90, 360, 640}, {60, 540, 960}, {10, 640, 360}, {179, 540, 960}, {60, 1, 1}};
  // shift -> offsetY, yaw -> shift
  const float shifts[][2] = {{0.1f, -0.2f}, {-0.25f, 0.5f}, {1, -1},        {0.005f, 0.005f},
                             {0, 0},        {-0.0f, -0.0f}, {-0.27146f, 0}, {3e-8f, -3e-8f}};
  for (const Lens& l : lenses) {
    for (const auto& s : shifts) {
      SCOPED_TRACE(testing::Message() << "fov " << l.fov << ", texture " << l.textureWidth << "x" << l.textureHeight
                                      << ", shift " << s[0] << " " << s[1]);
      PictureShift there;
      ASSERT_TRUE(OffsetForShift(l.fov, 1.5f, l.textureWidth, l.textureHeight, s[0], s[1], &there));
      double x = NAN, y = NAN;
      ASSERT_TRUE(ShiftForOffset(l.fov, 1.5f, l.textureWidth, l.textureHeight, there.offsetY, there.yaw, &x, &y));
      // Near a quarter turn (179 degrees of view) neighbouring shifts give one yaw.
      EXPECT_NEAR(x, s[0], 1e-5 * std::max(1.0f, std::fabs(s[0])));
      EXPECT_NEAR(y, s[1], 1e-6 * std::max(1.0f, std::fabs(s[1])));
      EXPECT_FALSE(x == 0 && std::signbit(x)) << "a zero shift is reported as 0, not -0";
      EXPECT_FALSE(y == 0 && std::signbit(y)) << "a zero shift is reported as 0, not -0";
      EXPECT_EQ(double(float(x)), x) << "the shift is a float, as the headset reads it";
      PictureShift back;
      ASSERT_TRUE(OffsetForShift(l.fov, 1.5f, l.textureWidth, l.textureHeight, float(x), float(y), &back));
      EXPECT_EQ(back.offsetY, there.offsetY);
      EXPECT_EQ(back.yaw, there.yaw);
    }
  }
  // offsetY, yaw as a file may hold them -> shift -> the same offsetY, yaw,
  // or (where the shift's float steps skip it) the nearest float to them.
  const float saved[][2] = {{0, 10}, {0, -17.43f}, {0.3f, 0}, {-1.2f, 45}, {0.01f, -89.9f}, {0, 90}, {0, -90}};
  for (const Lens& l : lenses) {
    for (const auto& c : saved) {
      SCOPED_TRACE(testing::Message() << "fov " << l.fov << ", texture " << l.textureWidth << "x" << l.textureHeight
                                      << ", offsetY " << c[0] << ", yaw " << c[1]);
      double x = NAN, y = NAN;
      ASSERT_TRUE(ShiftForOffset(l.fov, 1.5f, l.textureWidth, l.textureHeight, c[0], c[1], &x, &y));
      PictureShift back;
      ASSERT_TRUE(OffsetForShift(l.fov, 1.5f, l.textureWidth, l.textureHeight, float(x), float(y), &back));
      EXPECT_NEAR(back.offsetY, c[0], 2 * Ulp(c[0]));
      EXPECT_NEAR(back.yaw, c[1], 2 * Ulp(c[1]));
    }
  }
}

// The yaw of a shift is the same float on every platform: these shifts are
// where glibc's atanf (x86_64, aarch64 or both) rounds the other way, and the
// yaw is the one of the correctly rounded arc tangent.
TEST(OffsetForShift, YawIsTheSameFloatWhateverTheLibm) {
  struct Case {
    float fov;
    int32_t textureWidth, textureHeight;
    int thousandths;
    float yaw;
  };
  const Case cases[] = {
      {60, 540, 960, 434, -0x1.f7c408p+3f},  // both libms round up
      {90, 360, 640, 365, -0x1.65303ep+4f},  // x86_64's does, aarch64's does not
      {90, 360, 640, 2355, -0x1.1548d2p+6f},
  };
  for (const Case& c : cases) {
    PictureShift at;
    ASSERT_TRUE(OffsetForShift(c.fov, 1.5f, c.textureWidth, c.textureHeight, c.thousandths / 1000.0f, 0, &at));
    EXPECT_EQ(at.yaw, c.yaw) << std::hexfloat << at.yaw << " for " << c.thousandths << "/1000";
    double x = NAN, y = NAN;
    ASSERT_TRUE(ShiftForOffset(c.fov, 1.5f, c.textureWidth, c.textureHeight, 0, c.yaw, &x, &y));
    ASSERT_TRUE(OffsetForShift(c.fov, 1.5f, c.textureWidth, c.textureHeight, float(x), float(y), &at));
    EXPECT_EQ(at.yaw, c.yaw);
  }
  // The arc tangent itself: the nearest float, and atan's edges.
  std::mt19937 random(20270101);
  int wrong = 0;
  for (int i = 0; i < 100000; ++i) {
    const uint32_t bits = random();
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    if (std::isnan(f)) continue;
    if (lumomath::AtanF(f) != float(std::atan(double(f))) && ++wrong <= 5) ADD_FAILURE() << std::hexfloat << f;
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(lumomath::AtanF(kInf), 0x1.921fb6p+0f);
  EXPECT_EQ(lumomath::AtanF(-kInf), -0x1.921fb6p+0f);
  EXPECT_TRUE(std::signbit(lumomath::AtanF(-0.0f)));
  EXPECT_TRUE(std::isnan(lumomath::AtanF(kNaN)));
}

TEST(ShiftForOffset, NoShiftWhereNoneGivesTheCalibration) {
  struct Case {
    const char* name;
    float fov;
    int32_t textureWidth, textureHeight;
    float offsetY, yaw;
  };
  const Case cases[] = {
      {"no texture size yet", 60, 0, 0, 0, 10},
      {"no texture height", 60, 360, 0, 0, 10},
      {"no texture width", 60, 0, 640, 0, 10},
      {"a negative texture size", 60, -360, 640, 0, 10},
      {"a yaw beyond a quarter turn", 60, 360, 640, 0, 90.5f},
      {"a yaw turned back", 60, 360, 640, 0, -120},
      {"a yaw that is no number", 60, 360, 640, 0, kNaN},
      {"an infinite yaw", 60, 360, 640, 0, kInf},
      {"no field of view", 0, 360, 640, 0.1f, 0},
      {"an infinite offset", 60, 360, 640, kInf, 0},
      {"a field of view that is no number", kNaN, 360, 640, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double x = 7, y = 7;
    EXPECT_FALSE(ShiftForOffset(c.fov, 1.5f, c.textureWidth, c.textureHeight, c.offsetY, c.yaw, &x, &y));
    EXPECT_EQ(x, 7);
    EXPECT_EQ(y, 7);
  }
}

}  // namespace
