// headset-sim's frame-time bookkeeping: percentiles from its histogram, and
// memory that stays bounded however long the run (a headset left running
// for hours must not grow with it).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "FrameStats.h"

TEST(FrameStats, PercentilesAndLongestOfEachSeries) {
  FrameStats stats;
  // 1000 frames of 1..1000 us on the main thread; render frames of 5 ms with one 80 ms hitch.
  for (int i = 1; i <= 1000; ++i) stats.Record(FrameStats::kMain, i * 0.016, i / 1000.0);
  for (int i = 0; i < 200; ++i) stats.Record(FrameStats::kRender, i * 0.04, i == 100 ? 80.0 : 5.0);
  stats.Record(FrameStats::kSnapshot, 4.0, 20.0);

  const FrameStats::Figures main = stats.Report(FrameStats::kMain);
  EXPECT_EQ(main.count, 1000u);
  EXPECT_NEAR(main.median, 0.5, 0.5 * 0.013);  // the bins are 1.2 % wide
  EXPECT_NEAR(main.p99, 0.99, 0.99 * 0.013);
  EXPECT_DOUBLE_EQ(main.longest, 1.0);
  const FrameStats::Figures render = stats.Report(FrameStats::kRender);
  EXPECT_NEAR(render.p99, 5.0, 5.0 * 0.013);  // one hitch in 200 is above the 99th percentile
  EXPECT_DOUBLE_EQ(render.longest, 80.0);
  EXPECT_EQ(stats.Report(FrameStats::kSnapshot).count, 1u);
  EXPECT_EQ(FrameStats().Report(FrameStats::kMain).count, 0u);
}

TEST(FrameStats, TimelineStaysBoundedOverALongRunAndKeepsItsHitches) {
  FrameStats stats;
  // Ten hours at 60 frames a second, a snapshot each second, a hitch at 5 h.
  const int frames = 10 * 3600 * 60;
  for (int i = 0; i < frames; ++i) {
    const double at = i / 60.0;
    stats.Record(FrameStats::kMain, at, i == frames / 2 ? 50.0 : 1.0);
    if (i % 60 == 0) stats.Record(FrameStats::kSnapshot, at, 20.0);
  }
  stats.MarkCommand(1800.0);
  const FrameStats::View view = stats.Timeline();
  ASSERT_LE(view.columns.size(), size_t(FrameStats::kColumns));
  EXPECT_GE(view.columnSeconds * double(view.columns.size()), 10 * 3600.0);
  uint64_t counted = 0, snapshots = 0, commands = 0;
  double longest = 0;
  for (const FrameStats::Column& c : view.columns) {
    counted += c.count[FrameStats::kMain];
    snapshots += c.snapshots;
    commands += c.commands;
    longest = std::max(longest, c.longest[FrameStats::kMain]);
  }
  EXPECT_EQ(counted, uint64_t(frames));
  EXPECT_EQ(snapshots, uint64_t(frames / 60));
  EXPECT_EQ(commands, 1u);
  EXPECT_DOUBLE_EQ(longest, 50.0);  // merging columns keeps the longest frame
}
