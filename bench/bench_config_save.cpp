// What a configuration save costs the thread that asks for it, on the disk
// that holds TMPDIR (or /tmp): median, p99 and longest of single calls.
//   - LumoConfig::Save, the whole call (the hand-off to the saver thread);
//   - Save until written: Save, then WaitForSaves (folder, write, fsync,
//     rename and the Save line on the saver thread);
//   - UpdatePosOffset (the export the host's main thread calls when a
//     calibration command arrives), which ends with a save.
// paced:1 waits, untimed, for the save to be written before the next call
// (calibration commands come seconds apart); paced:0 calls back to back, so
// the saver is busy and each call replaces the save still waiting.
// Each call changes a field, so every save has new text to write.

#include <benchmark/benchmark.h>
#include <sys/vfs.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "HostDevice.h"
#include "LogHook.h"
#include "LumoConfig.h"
#include "LumoMRCTool.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCalls = 2000;

// The emulated shared storage: a fresh folder on the disk under test.
class Storage {
 public:
  Storage() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/lumo-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    HostDevice_SetStorageRoot(path_.c_str());
    struct statfs fs {};
    char type[32];
    const bool known = statfs(path_.c_str(), &fs) == 0;
    std::snprintf(type, sizeof(type), "0x%lx%s", static_cast<unsigned long>(known ? fs.f_type : 0),
                  fs.f_type == 0xef53       ? " (ext2/3/4)"
                  : fs.f_type == 0x01021994 ? " (tmpfs: not a disk)"
                                            : "");
    benchmark::AddCustomContext("storage", path_);
    benchmark::AddCustomContext("storage_fs_magic", type);
  }
  ~Storage() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

 private:
  std::string path_;
};

// Per-call times, reported as counters in microseconds.
class Samples {
 public:
  Samples() { us_.reserve(kCalls); }
  void Add(Clock::duration d, benchmark::State& state) {
    const double s = std::chrono::duration<double>(d).count();
    state.SetIterationTime(s);
    us_.push_back(s * 1e6);
  }
  void Report(benchmark::State& state) {
    if (us_.empty()) return;
    std::sort(us_.begin(), us_.end());
    auto at = [this](double q) { return us_[std::min(us_.size() - 1, size_t(q * double(us_.size())))]; };
    state.counters["p50_us"] = at(0.5);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = us_.back();
  }

 private:
  std::vector<double> us_;
};

void Prepare() {
  hostlog::Discard();
  UpdateScreenSize(1080, 1920);
  UpdateCameraInfo(60, 5);
}

void BM_Save(benchmark::State& state) {
  Prepare();
  LumoConfig& config = LumoConfig::Instance();
  const bool paced = state.range(0) != 0;
  Samples samples;
  int i = 0;
  for (auto _ : state) {
    config.posX = float(++i);
    const Clock::time_point t0 = Clock::now();
    config.Save();
    samples.Add(Clock::now() - t0, state);
    if (paced) config.WaitForSaves();
  }
  config.WaitForSaves();
  samples.Report(state);
}
BENCHMARK(BM_Save)->ArgName("paced")->Arg(0)->Arg(1)->Iterations(kCalls)->UseManualTime()->Unit(
    benchmark::kMicrosecond);

void BM_SaveUntilWritten(benchmark::State& state) {
  Prepare();
  LumoConfig& config = LumoConfig::Instance();
  Samples samples;
  int i = 0;
  for (auto _ : state) {
    config.posX = float(++i);
    const Clock::time_point t0 = Clock::now();
    config.Save();
    config.WaitForSaves();
    samples.Add(Clock::now() - t0, state);
  }
  samples.Report(state);
}
BENCHMARK(BM_SaveUntilWritten)->Iterations(kCalls)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_UpdatePosOffset(benchmark::State& state) {
  Prepare();
  LumoConfig& config = LumoConfig::Instance();
  const bool paced = state.range(0) != 0;
  Samples samples;
  int i = 0;
  for (auto _ : state) {
    const float shift = 0.001f * float(++i % 100);
    const Clock::time_point t0 = Clock::now();
    UpdatePosOffset(shift, 0.2f);
    samples.Add(Clock::now() - t0, state);
    if (paced) config.WaitForSaves();
  }
  config.WaitForSaves();
  samples.Report(state);
}
BENCHMARK(BM_UpdatePosOffset)
    ->ArgName("paced")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(kCalls)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Storage storage;  // named in the report's context, before the runs
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
