// GetCameraPose per call, platform 1 (the full adjustment) and platform 0
// (the conversion alone), each
//   - with a no-op liblog logger: the library's own cost, lines formatted;
//   - with liblog's default stderr logger (stderr sent to /dev/null here);
//   - with info lines filtered out by liblog's minimum priority: the pose
//     arithmetic and the tracking call alone, nothing formatted.

#include <android/log.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "HostDevice.h"
#include "LVRSim.h"
#include "LogHook.h"
#include "LumoMRCTool.h"

namespace {

enum class Logging { kNoOp, kStderr, kFiltered };

// Sends fd 2 to /dev/null for its lifetime.
class SilencedStderr {
 public:
  SilencedStderr() : saved_(::dup(STDERR_FILENO)) {
    std::fflush(stderr);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDERR_FILENO);
      ::close(null);
    }
  }
  ~SilencedStderr() {
    std::fflush(stderr);
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
    }
  }
  SilencedStderr(const SilencedStderr&) = delete;
  SilencedStderr& operator=(const SilencedStderr&) = delete;

 private:
  int saved_;
};

void Prepare() {
  // A calibration that exercises every step: a turned frame, a tilted pose,
  // yaw, pitch and an offset. Recorded through the exports.
  const float framePos[3] = {0.5f, 0, -1};
  const float frameRot[4] = {0, 0.38268343f, 0, 0.92387953f};
  LVRSim_SetAppFrame(framePos, frameRot);
  const float pos[3] = {0.1f, 1.6f, 0.3f};
  const float rot[4] = {0.0871557f, 0.2588190f, 0, 0.9620277f};
  LVRSim_SetGlobalPoint(pos, rot);
  SetCameraPose();
  UpdateCameraInfo(60, 12);
}

void BM_GetCameraPose(benchmark::State& state, int platform, Logging logging) {
  Prepare();
  switch (logging) {
    case Logging::kNoOp:
      hostlog::Discard();
      break;
    case Logging::kStderr:
      __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
      __android_log_set_logger(__android_log_stderr_logger);
      break;
    case Logging::kFiltered:
      hostlog::Discard();
      __android_log_set_minimum_priority(ANDROID_LOG_WARN);
      break;
  }
  float position[3];
  float orientation[4];
  {
    SilencedStderr silence;
    for (auto _ : state) {
      GetCameraPose(position, orientation, platform);
      benchmark::DoNotOptimize(position);
      benchmark::DoNotOptimize(orientation);
    }
  }
  hostlog::Discard();
}

BENCHMARK_CAPTURE(BM_GetCameraPose, platform1_noop_logger, 1, Logging::kNoOp);
BENCHMARK_CAPTURE(BM_GetCameraPose, platform0_noop_logger, 0, Logging::kNoOp);
BENCHMARK_CAPTURE(BM_GetCameraPose, platform1_default_stderr_logger, 1, Logging::kStderr);
BENCHMARK_CAPTURE(BM_GetCameraPose, platform0_default_stderr_logger, 0, Logging::kStderr);
BENCHMARK_CAPTURE(BM_GetCameraPose, platform1_info_filtered, 1, Logging::kFiltered);
BENCHMARK_CAPTURE(BM_GetCameraPose, platform0_info_filtered, 0, Logging::kFiltered);

}  // namespace

int main(int argc, char** argv) {
  // The library's storage stays out of the real /storage path.
  char dir[] = "/tmp/bench_camera_pose.XXXXXX";
  if (::mkdtemp(dir) != nullptr) HostDevice_SetStorageRoot(dir);
  hostlog::Discard();  // setup lines stay off the terminal
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::rmdir(dir);
  return 0;
}
