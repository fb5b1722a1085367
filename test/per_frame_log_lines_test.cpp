// The lines of the per-frame calls: formatted without printf to exactly the
// text printf gives, and skipped whole when liblog filters info lines.

#include <android/log.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "Log.h"
#include "LogCapture.h"
#include "LumoMRCTool.h"

namespace {

// A negative zero that the compiler cannot fold: under -ffast-math a -0.0
// literal may be compiled as +0.0 (GCC does on aarch64), while a negative
// zero that reaches the library at run time keeps its sign.
template <typename T>
T NegativeZero() {
  volatile T zero = 0;
  return std::copysign(T(zero), T(-1));
}

// The buffer has room for the longest value used: DBL_MAX under %f has 309 digits before the point
// and 6 after it, 316 characters in all.
std::string Printf(const char* format, double value) {
  char text[512];
  std::snprintf(text, sizeof(text), format, value);
  return text;
}

TEST(PerFrameLogLines, RealsReadAsPrintfWritesThem) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double values[] = {0.0,
                           NegativeZero<double>(),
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

// Floats take a path of their own: every kind of float, ties at the sixth
// decimal (odd multiples of 1/128), carries into the integer part, and the
// edge where the short path ends.
TEST(PerFrameLogLines, FloatsReadAsPrintfWritesThem) {
  std::vector<float> values;
  // A fixed seed gives the same floats on each run, so a failure can be repeated. Taking 32 random
  // bits as a float reaches both signs, any exponent, denormals, infinities and NaNs.
  std::mt19937 random(20261221);
  for (int i = 0; i < 300000; ++i) {
    const uint32_t bits = random();
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    values.push_back(f);
  }
  // These are exact in a float and have seven decimals ending in 5, so they test rounding half to
  // even: 1/128 is 0.0078125 and reads 0.007812, while 3/128 is 0.0234375 and reads 0.023438.
  for (int n = 1; n < 20000; n += 2) {
    values.push_back(float(n) / 128);
    values.push_back(-float(n) / 128);
  }
  for (float f = 0.999990f; f < 1.00001f; f = std::nextafter(f, 2.0f)) values.push_back(f);
  // 4294967296 is 2 to the 32nd and 4294967040 the largest float below it. Each edge is approached
  // from 64 floats beneath and crossed in 128 steps, with both signs.
  for (const float edge : {4294967296.0f, 4294967040.0f, 1e9f, 123456.789f}) {
    float f = edge;
    for (int i = 0; i < 64; ++i) f = std::nextafter(f, 0.0f);
    for (int i = 0; i < 128; ++i, f = std::nextafter(f, HUGE_VALF)) {
      values.push_back(f);
      values.push_back(-f);
    }
  }
  int wrong = 0;
  for (const float f : values) {
    const std::string expected = Printf("%f", double(f));
    // Copied into a string at once, because the temporary Line and its text are gone after this
    // statement.
    const std::string got = lumolog::Line().Append(f).c_str();
    // The count rises for each mismatch, but only the first 10 are printed, so a broken formatter
    // does not flood the output.
    if (got != expected && ++wrong <= 10) ADD_FAILURE() << "got " << got << ", printf gives " << expected;
  }
  EXPECT_EQ(wrong, 0) << "of " << values.size() << " floats";
}

TEST(PerFrameLogLines, AWholeLineIsTheTextOfItsFormat) {
  char expected[512];
  std::snprintf(expected, sizeof(expected), "GetCameraPose platform: %d origin:%f  %f  %f , %f", -3, 0.25,
                NegativeZero<double>(), double(1e20f), double(-HUGE_VALF));
  ASSERT_NE(std::strstr(expected, "  -0.000000  "), nullptr) << expected;
  lumolog::Line line;
  line.Append("GetCameraPose platform: ")
      .Append(-3)
      .Append(" origin:")
      .Append(0.25f)
      .Append("  ")
      .Append(NegativeZero<float>())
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

  // Emptied before the second round, or the lines of the first would still be there and the final
  // check would fail.
  logcapture::Clear();
  __android_log_set_minimum_priority(ANDROID_LOG_WARN);
  GetCameraPose(position, orientation, 1);
  GetCameraFov();
  EXPECT_TRUE(logcapture::Lines().empty()) << logcapture::Dump();
}

}  // namespace
