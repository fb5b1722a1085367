// headset-sim's plugin log is bounded like a headset's log buffer: two files
// of at most the limit, the full one renamed to FILE.1 (replacing the older
// one); no line is lost or split at the change, and every line is counted.

#include <android/log.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "SimLog.h"
#include "TempDir.h"

namespace {

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

long Size(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return in ? long(in.tellg()) : -1;
}

// The number at the end of a line "... MRCTool: line N".
int Number(const std::string& line) { return std::stoi(line.substr(line.rfind(' ') + 1)); }

}  // namespace

TEST(SimLog, KeepsTwoFilesOfAtMostTheLimit) {
  TempDir dir;
  const std::string path = dir.File("plugin.log");
  WriteFile(path + ".1", "an older run's lines\n");
  constexpr long kLimit = 1024;
  ASSERT_TRUE(simlog::Install(path, kLimit));
  EXPECT_EQ(Size(path + ".1"), -1) << "an older run's file is left";
  constexpr int kLines = 1000;  // about 30 bytes each: thirty files' worth
  for (int i = 0; i < kLines; ++i) __android_log_print(ANDROID_LOG_INFO, "MRCTool", "line %d", i);
  __android_log_print(ANDROID_LOG_INFO, "MRCTool", "%s", std::string(3 * kLimit, 'x').c_str());  // cut to fit
  __android_log_print(ANDROID_LOG_INFO, "MRCTool", "line %d", kLines);
  simlog::Flush();

  EXPECT_LE(Size(path), kLimit);
  EXPECT_LE(Size(path + ".1"), kLimit);
  EXPECT_EQ(Size(path + ".2"), -1);
  const std::vector<std::string> older = Lines(path + ".1");
  const std::vector<std::string> newer = Lines(path);
  ASSERT_FALSE(older.empty());
  ASSERT_FALSE(newer.empty());
  // The long line filled a file by itself: it is the older one now.
  ASSERT_EQ(older.size(), 1u);
  EXPECT_NE(older[0].find("MRCTool: xxx"), std::string::npos) << older[0].substr(0, 80);
  ASSERT_EQ(newer.size(), 1u);
  EXPECT_EQ(Number(newer[0]), kLines);
  EXPECT_EQ(simlog::Snapshot().lines, kLines + 2);
}

TEST(SimLog, LinesFollowOnAcrossTheChange) {
  TempDir dir;
  const std::string path = dir.File("plugin.log");
  constexpr long kLimit = 4096;
  ASSERT_TRUE(simlog::Install(path, kLimit));
  constexpr int kLines = 1000;
  for (int i = 0; i < kLines; ++i) __android_log_print(ANDROID_LOG_INFO, "MRCTool", "line %d", i);
  simlog::Flush();
  const std::vector<std::string> older = Lines(path + ".1");
  const std::vector<std::string> newer = Lines(path);
  ASSERT_FALSE(older.empty());
  ASSERT_FALSE(newer.empty());
  EXPECT_GT(Size(path + ".1"), kLimit - 64) << "the older file was changed before it was full";
  for (size_t i = 1; i < older.size(); ++i) EXPECT_EQ(Number(older[i]), Number(older[i - 1]) + 1);
  for (size_t i = 1; i < newer.size(); ++i) EXPECT_EQ(Number(newer[i]), Number(newer[i - 1]) + 1);
  EXPECT_EQ(Number(newer.front()), Number(older.back()) + 1);
  EXPECT_EQ(Number(newer.back()), kLines - 1);
  EXPECT_EQ(simlog::Snapshot().lines, kLines);
}
