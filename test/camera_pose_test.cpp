// The calibrated pose as the host gets it: converted by the tracking library,
// then, for platform 1, reduced to its heading, turned half round, by yaw and
// pitch, pushed forward and offset. And SetCameraPose taking the tracked pose.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "HostDevice.h"
#include "LVRSim.h"
#include "LogCapture.h"
#include "LumoConfig.h"
#include "LumoMRCTool.h"
#include "SignificantDigits.h"
#include "TempDir.h"
#include "TrackingPlatform.h"

namespace {

constexpr int kInfo = 4;

struct Pose {
  float p[3];
  float q[4];
};

void Record(const Pose& pose) {
  LumoConfig& c = LumoConfig::Instance();
  c.posX = pose.p[0];
  c.posY = pose.p[1];
  c.posZ = pose.p[2];
  c.rotX = pose.q[0];
  c.rotY = pose.q[1];
  c.rotZ = pose.q[2];
  c.rotW = pose.q[3];
}

void Calibrate(float yaw, float pitch, float ox, float oy, float oz) {
  LumoConfig& c = LumoConfig::Instance();
  c.yaw = yaw;
  c.pitch = pitch;
  c.offsetX = ox;
  c.offsetY = oy;
  c.offsetZ = oz;
}

Pose Get(int platform) {
  Pose out{};
  GetCameraPose(out.p, out.q, platform);
  return out;
}

void ExpectPose(const Pose& got, const double (&p)[3], const double (&q)[4]) {
  for (int i = 0; i < 3; ++i) EXPECT_SIX_DIGITS(got.p[i], p[i]) << "position " << i;
  for (int i = 0; i < 4; ++i)
    EXPECT_SIX_DIGITS(got.q[i], q[i]) << "orientation "
                                      << "xyzw"[i];
}

class CameraPose : public ::testing::Test {
 protected:
  void SetUp() override {
    logcapture::Install();
    HostDevice_SetStorageRoot(storage_.path().c_str());
  }
  TempDir storage_;
};

// The identity application frame: the recorded pose is the converted pose.
TEST_F(CameraPose, PlatformOneWorkedRows) {
  struct Row {
    Pose converted;
    float yaw, pitch, offset[3];
    double outP[3], outQ[4];
    const char* originLine;
    const char* resultLine;
  };
  const Row rows[] = {
      {{{1, 2, 3}, {0, 0, 0, 1}},
       0,
       0,
       {0, 0, 0},
       {1, 2, 3.04},
       {0, 1, 0, -4.371139e-8},
       "GetCameraPose platform: 1 origin:1.000000  2.000000  3.000000 , 1.000000  0.000000  0.000000  0.000000",
       "GetCameraPose:1.000000  2.000000  3.040000 , -0.000000  0.000000  1.000000  0.000000"},
      {{{1, 2, 3}, {0, 0, 0, 1}},
       90,
       0,
       {0.1f, 0, 0},
       {1, 2, 3.14},
       {0, 0.707107, 0, -0.707107},
       "GetCameraPose platform: 1 origin:1.000000  2.000000  3.000000 , 1.000000  0.000000  0.000000  0.000000",
       "GetCameraPose:1.000000  2.000000  3.140000 , -0.707107  0.000000  0.707107  0.000000"},
      {{{1, 2, 3}, {0, 0, 0, 1}},
       0,
       90,
       {0, 0.1f, 0},
       {1, 2, 2.94},
       {-3.09086e-8, 0.707107, -0.707107, -3.09086e-8},
       "GetCameraPose platform: 1 origin:1.000000  2.000000  3.000000 , 1.000000  0.000000  0.000000  0.000000",
       "GetCameraPose:1.000000  2.000000  2.940000 , -0.000000  -0.000000  0.707107  -0.707107"},
      {{{0, 0, 0}, {0, 0.258819f, 0, 0.965926f}},
       0,
       0,
       {0, 0, 0},
       {0.02, 0, 0.034641},
       {0, 0.965926, 0, -0.258819},
       "GetCameraPose platform: 1 origin:0.000000  0.000000  0.000000 , 0.965926  0.000000  0.258819  0.000000",
       "GetCameraPose:0.020000  0.000000  0.034641 , -0.258819  0.000000  0.965926  0.000000"},
  };
  for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE("row " + std::to_string(i + 1));
    Record(row.converted);
    Calibrate(row.yaw, row.pitch, row.offset[0], row.offset[1], row.offset[2]);
    logcapture::Clear();
    const int conversions = LVRSim_CallCount("LVR_ConvertGlobalPoint");
    ExpectPose(Get(1), row.outP, row.outQ);
    EXPECT_EQ(LVRSim_CallCount("LVR_ConvertGlobalPoint"), conversions + 1);
    EXPECT_EQ(logcapture::Count(row.originLine, kInfo), 1) << logcapture::Dump();
    EXPECT_EQ(logcapture::Count(row.resultLine, kInfo), 1) << logcapture::Dump();
    EXPECT_EQ(logcapture::Lines().size(), 2u);
  }
}

// Yaw and pitch together: the yaw turn comes before the pitch turn, and the
// offset is taken in the final axes.
TEST_F(CameraPose, PlatformOneTurnsByYawThenPitch) {
  Record({{1, 2, 3}, {0, 0, 0, 1}});
  Calibrate(90, 90, 0.1f, 0.2f, 0.3f);
  ExpectPose(Get(1), {0.8, 1.7, 3.14}, {-0.5, 0.5, -0.5, -0.5});
}

// A tilted orientation leaves a heading shorter than 1, used as it is in the
// turn, the forward shift and the offset.
TEST_F(CameraPose, PlatformOneKeepsTheShortHeadingOfATiltedPose) {
  Record({{0, 0, 0}, {0.5f, 0.5f, 0.5f, 0.5f}});
  Calibrate(0, 0, 0, 0, 1);
  ExpectPose(Get(1), {-0.48, 0, 0.52}, {0, 0.5, 0, -0.5});
}

TEST_F(CameraPose, OtherPlatformsReturnTheConvertedPoseUnchanged) {
  const float t[3] = {-4, 0.5f, 7};
  const float r[4] = {0.1825742f, 0.3651484f, 0.5477226f, 0.7302967f};  // unit
  LVRSim_SetAppFrame(t, r);
  const Pose recorded = {{1.25f, -2.5f, 3.75f}, {0.2f, -0.4f, 0.1f, 0.8888194f}};
  Record(recorded);
  Calibrate(30, 20, 0.1f, 0.2f, 0.3f);
  Pose converted = recorded;
  LVR_ConvertGlobalPoint(converted.p, converted.q);
  for (int platform : {0, 2, -1, 100}) {
    SCOPED_TRACE("platform " + std::to_string(platform));
    const Pose got = Get(platform);
    EXPECT_EQ(std::memcmp(got.p, converted.p, sizeof(got.p)), 0);
    EXPECT_EQ(std::memcmp(got.q, converted.q, sizeof(got.q)), 0);
  }
}

// A quarter turn about +y and a shift along x: the conversion must really be
// applied, and platform 1 must take its heading from the converted pose.
TEST_F(CameraPose, ApplicationFrameIsApplied) {
  const float t[3] = {10, 0, 0};
  const float r[4] = {0, 0.70710677f, 0, 0.70710677f};
  LVRSim_SetAppFrame(t, r);
  Record({{1, 2, 3}, {0, 0, 0, 1}});
  Calibrate(0, 0, 0, 0, 0.5f);

  logcapture::Clear();
  ExpectPose(Get(0), {13, 2, -1}, {0, 0.707107, 0, 0.707107});
  EXPECT_EQ(logcapture::Count("GetCameraPose platform: 0 origin:1.000000  2.000000  3.000000 , 1.000000  0.000000  "
                              "0.000000  0.000000",
                              kInfo),
            1)
      << logcapture::Dump();
  EXPECT_EQ(
      logcapture::Count("GetCameraPose:13.000000  2.000000  -1.000000 , 0.707107  0.000000  0.707107  0.000000", kInfo),
      1)
      << logcapture::Dump();

  // Heading 90 degrees, half turn: 270 degrees; the forward shift goes along
  // +x, the offset's +z turns to -x.
  ExpectPose(Get(1), {12.54, 2, -1}, {0, 0.707107, 0, -0.707107});
}

TEST_F(CameraPose, SetCameraPoseTakesTheTrackedPoseAndClearsTheCalibration) {
  LumoConfig& c = LumoConfig::Instance();
  c.fov = 60;
  c.width = 1080;
  c.height = 1920;
  Calibrate(20, 10, 1, 2, 3);
  const float pos[3] = {0.5f, 1.5f, -2};
  const float rot[4] = {0.1f, 0.2f, 0.3f, 0.9f};
  LVRSim_SetGlobalPoint(pos, rot);
  logcapture::Clear();
  SetCameraPose();

  EXPECT_EQ(LVRSim_CallCount("LVR_GetGlobalPoint"), 1);
  EXPECT_EQ(
      logcapture::Count("SetCameraPose:0.500000  1.500000  -2.000000 , 0.900000  0.100000  0.200000  0.300000", kInfo),
      1)
      << logcapture::Dump();
  EXPECT_EQ(float(c.posX), 0.5f);
  EXPECT_EQ(float(c.posY), 1.5f);
  EXPECT_EQ(float(c.posZ), -2.0f);
  EXPECT_EQ(float(c.rotX), 0.1f);
  EXPECT_EQ(float(c.rotY), 0.2f);
  EXPECT_EQ(float(c.rotZ), 0.3f);
  EXPECT_EQ(float(c.rotW), 0.9f);
  for (float cleared : {float(c.offsetX), float(c.offsetY), float(c.offsetZ), float(c.pitch), float(c.yaw)}) {
    EXPECT_EQ(cleared, 0.0f);
  }
  EXPECT_EQ(float(c.fov), 60.0f);
  EXPECT_EQ(int(c.width), 1080);
  EXPECT_EQ(int(c.height), 1920);
  // The recorded pose is saved by itself (what it holds is the save tests').
  c.WaitForSaves();
  EXPECT_EQ(logcapture::WithPrefix("LumoConfig Save {").size(), 1u) << logcapture::Dump();

  // With pitch and yaw cleared, platform 1 applies only the half turn and the
  // forward shift to the new pose.
  Calibrate(45, 30, 1, 1, 1);
  const float heading[4] = {0, 0.258819f, 0, 0.965926f};
  LVRSim_SetGlobalPoint(pos, heading);
  SetCameraPose();
  ExpectPose(Get(1), {0.52, 1.5, -1.965359}, {0, 0.965926, 0, -0.258819});
}

// Mended: a lens command with pitch NaN (or an infinity: 1e300 on the wire)
// made every pose NaN until the next good one, and a field of view of 0, -50
// or 1e30 was taken and saved. Such a call changes nothing now.
TEST_F(CameraPose, UpdateCameraInfoRefusesWhatNoLensCanBeAndKeepsTheOldValues) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  const struct {
    float fov, pitch;
  } refused[] = {
      {60, kNaN}, {60, kInf}, {60, -kInf}, {kNaN, 5}, {kInf, 5},  {-kInf, 5},
      {0, 5},     {-0.0f, 5}, {-50, 5},    {180, 5},  {1e30f, 5}, {kNaN, kNaN},
  };
  LumoConfig& c = LumoConfig::Instance();
  Record({{1, 2, 3}, {0, 0, 0, 1}});
  Calibrate(10, 0, 0, 0, 0);
  UpdateCameraInfo(45, 7.5f);
  c.WaitForSaves();
  for (const auto& row : refused) {
    SCOPED_TRACE(::testing::Message() << "fov " << row.fov << ", pitch " << row.pitch);
    logcapture::Clear();
    UpdateCameraInfo(row.fov, row.pitch);
    c.WaitForSaves();
    ASSERT_EQ(logcapture::WithPrefix("UpdateCameraInfo Error!").size(), 1u) << logcapture::Dump();
    EXPECT_EQ(logcapture::WithPrefix("UpdateCameraInfo Error!").front().priority, 6);
    EXPECT_TRUE(logcapture::WithPrefix("LumoConfig Save").empty()) << logcapture::Dump();
    EXPECT_EQ(float(c.fov), 45.0f);
    EXPECT_EQ(float(c.pitch), 7.5f);
    const Pose pose = Get(1);
    for (float v : pose.p) EXPECT_TRUE(std::isfinite(v));
    for (float v : pose.q) EXPECT_TRUE(std::isfinite(v));
  }
  // Just inside the range, with any finite pitch, is a lens.
  logcapture::Clear();
  for (const float fov : {1e-3f, 179.99f}) {
    UpdateCameraInfo(fov, -720);
    EXPECT_EQ(float(c.fov), fov);
    EXPECT_EQ(float(c.pitch), -720.0f);
  }
  EXPECT_TRUE(logcapture::WithPrefix("UpdateCameraInfo Error!").empty()) << logcapture::Dump();
  c.WaitForSaves();
}

}  // namespace
