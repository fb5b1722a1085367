// The lines of the per-frame calls: formatted without printf to exactly the
// text printf gives, and skipped whole when liblog filters info lines.

#include <android/log.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "Log.h"
#include "LogCapture.h"
#include "LumoMRCTool.h"

namespace {

std::string Printf(const char* format, double value) {
  char text[512];
  std::snprintf(text, sizeof(text), format, value);
  return text;
}

TEST(PerFrameLogLines, RealsReadAsPrintfWritesThem) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double values[] = {0.0,
                           -0.0,
                           1.0,
                           -1.0,
                           double(0.1f),
                           0.5,
                           0.0000005,  // halfway at the sixth decimal
                           0.0000015,
                           -0.0000004,  // rounds to -0.000000
                           2.5e-7,
                           123456.789,
                           -98765.4321,
                           1e-30,
                           double(FLT_MIN),
                           double(std::numeric_limits<float>::denorm_min()),
                           double(FLT_MAX),
                           -double(FLT_MAX),
                           1e300,
                           DBL_MAX,
                           double(16777217.0f),
                           HUGE_VAL,
                           -HUGE_VAL,
                           nan,
                           -nan};
  for (const double v : values) {
    EXPECT_EQ(std::string(lumolog::Line().Append(v).c_str()), Printf("%f", v)) << "value " << v;
    EXPECT_EQ(std::string(lumolog::Line().Append(float(v)).c_str()), Printf("%f", double(float(v)))) << "value " << v;
  }
  for (const int i : {0, 7, -1, INT_MAX, INT_MIN}) {
    char text[32];
    std::snprintf(text, sizeof(text), "%d", i);
    EXPECT_EQ(std::string(lumolog::Line().Append(i).c_str()), text);
  }
}

TEST(PerFrameLogLines, AWholeLineIsTheTextOfItsFormat) {
  char expected[512];
  std::snprintf(expected, sizeof(expected), "GetCameraPose platform: %d origin:%f  %f  %f , %f", -3, 0.25, -0.0,
                double(1e20f), double(-HUGE_VALF));
  lumolog::Line line;
  line.Append("GetCameraPose platform: ")
      .Append(-3)
      .Append(" origin:")
      .Append(0.25f)
      .Append("  ")
      .Append(-0.0f)
      .Append("  ")
      .Append(1e20f)
      .Append(" , ")
      .Append(-HUGE_VALF);
  EXPECT_STREQ(line.c_str(), expected);
}

TEST(PerFrameLogLines, AreWrittenWhenInfoPassesAndSkippedWhenFiltered) {
  logcapture::Install();
  float position[3];
  float orientation[4];
  __android_log_set_minimum_priority(ANDROID_LOG_INFO);
  GetCameraPose(position, orientation, 1);
  GetCameraFov();
  EXPECT_EQ(logcapture::WithPrefix("GetCameraPose").size(), 2u) << logcapture::Dump();
  EXPECT_EQ(logcapture::Count("GetCameraFov: 0.000000", 4), 1);

  logcapture::Clear();
  __android_log_set_minimum_priority(ANDROID_LOG_WARN);
  GetCameraPose(position, orientation, 1);
  GetCameraFov();
  EXPECT_TRUE(logcapture::Lines().empty()) << logcapture::Dump();
}

}  // namespace
