// Frame times of the engine's two threads over a run, in bounded memory
// whatever the run's length: a histogram per series for the percentiles and
// a timeline of at most kColumns columns for the chart (each column keeps the
// longest and the mean frame of its span and what happened in it; when the
// run outgrows the columns, neighbours merge and each column spans twice as
// long).
//
// Threads: the main thread records its frames and the commands it applies,
// the render thread its frames and TakeScreenShot calls; Report and Timeline
// are called by anyone. Everything is under one mutex (a few records a
// frame). Ownership: the host application owns the one instance.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

class FrameStats {
 public:
  enum Series { kMain, kRender, kSnapshot, kSeriesCount };  // kSnapshot: TakeScreenShot's own cost
  static constexpr int kColumns = 1024;

  // Summary of one series; times in milliseconds.
  struct Figures {
    uint64_t count = 0;
    double median = 0, p99 = 0, longest = 0, mean = 0;
  };
  struct Column {
    double longest[2] = {0, 0};  // main, render
    double sum[2] = {0, 0};
    uint32_t count[2] = {0, 0};
    uint32_t snapshots = 0;
    uint32_t commands = 0;
  };
  struct View {
    double columnSeconds = 0;  // the span of each column
    std::vector<Column> columns;
  };

  explicit FrameStats(double firstColumnSeconds = 0.05);

  // A frame of `series` that began `at` seconds into the run and took `ms`.
  void Record(Series series, double at, double ms);
  void MarkCommand(double at);

  Figures Report(Series series) const;
  View Timeline() const;

 private:
  // Logarithmic bins from 1 us to ~100 s, 1.2 % wide: percentiles to that
  // precision; the longest is kept exactly.
  static constexpr int kBins = 1600;
  static int BinOf(double ms);
  static double BinMiddle(int bin);
  Column& ColumnAt(double at);  // under mutex_

  mutable std::mutex mutex_;  // guards everything below
  struct Histogram {
    std::array<uint32_t, kBins> bins{};
    uint64_t count = 0;
    double sum = 0, longest = 0;
  };
  Histogram histograms_[kSeriesCount];
  double columnSeconds_;
  std::vector<Column> columns_;
};
