/*
 * Files each duration twice under one lock: in a logarithmic histogram, from which Report
 * estimates percentiles, and in the timeline column of its start time. ColumnAt extends the
 * timeline and, at its limit, merges neighbours to make room.
 */
#include "FrameStats.h"

#include <algorithm>
#include <cmath>

namespace {
constexpr double kLowestMs = 0.001;
constexpr double kGrowth = 1.012;
}  // namespace

FrameStats::FrameStats(double firstColumnSeconds) : columnSeconds_(firstColumnSeconds) { columns_.reserve(kColumns); }

int FrameStats::BinOf(double ms) {
  // Written as a negation so that NaN also goes to bin 0.
  if (!(ms > kLowestMs)) return 0;
  // 16 ms gives about 811.5, so bin 811, whose middle is again close to 16 ms.
  const int bin = int(std::log(ms / kLowestMs) / std::log(kGrowth));
  return std::min(bin, kBins - 1);
}

double FrameStats::BinMiddle(int bin) { return kLowestMs * std::pow(kGrowth, bin + 0.5); }

FrameStats::Column& FrameStats::ColumnAt(double at) {
  size_t index = size_t(std::max(0.0, at) / columnSeconds_);
  while (index >= size_t(kColumns)) {
    // Twice as long a span per column: merge neighbours.
    std::vector<Column> merged((columns_.size() + 1) / 2);
    for (size_t i = 0; i < columns_.size(); ++i) {
      Column& to = merged[i / 2];
      const Column& from = columns_[i];
      for (int t = 0; t < 2; ++t) {
        to.longest[t] = std::max(to.longest[t], from.longest[t]);
        to.sum[t] += from.sum[t];
        to.count[t] += from.count[t];
      }
      to.snapshots += from.snapshots;
      to.commands += from.commands;
    }
    columns_.swap(merged);
    columnSeconds_ *= 2;
    index = size_t(std::max(0.0, at) / columnSeconds_);
  }
  if (index >= columns_.size()) columns_.resize(index + 1);
  return columns_[index];
}

void FrameStats::Record(Series series, double at, double ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  Histogram& h = histograms_[series];
  ++h.bins[size_t(BinOf(ms))];
  ++h.count;
  h.sum += ms;
  h.longest = std::max(h.longest, ms);
  Column& c = ColumnAt(at);
  // A column's arrays have entries for the two threads only; a snapshot must return before they
  // are indexed.
  if (series == kSnapshot) {
    ++c.snapshots;
    return;
  }
  c.longest[series] = std::max(c.longest[series], ms);
  c.sum[series] += ms;
  ++c.count[series];
}

void FrameStats::MarkCommand(double at) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++ColumnAt(at).commands;
}

FrameStats::Figures FrameStats::Report(Series series) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Histogram& h = histograms_[series];
  Figures f;
  f.count = h.count;
  if (h.count == 0) return f;
  f.longest = h.longest;
  f.mean = h.sum / double(h.count);
  auto percentile = [&h](double p) {
    const uint64_t rank = uint64_t(std::ceil(p * double(h.count)));
    uint64_t seen = 0;
    for (int b = 0; b < kBins; ++b) {
      seen += h.bins[size_t(b)];
      // The rank is at least 1, and the middle of a bin can exceed the longest value in it, hence
      // the limit.
      if (seen >= std::max<uint64_t>(rank, 1)) return std::min(BinMiddle(b), h.longest);
    }
    return h.longest;
  };
  f.median = percentile(0.5);
  f.p99 = percentile(0.99);
  return f;
}

FrameStats::View FrameStats::Timeline() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return View{columnSeconds_, columns_};
}
