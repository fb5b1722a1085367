// headset-sim's recording at the headset's 720 x 1280: each frame read back
// in the swap wrapper's place and encoded (libx264 ultrafast, one thread) on
// the recorder's thread, 25 frames a second for 10 s, as the compositor
// presents them. The picture pans across a checkerboard with gradients and
// grain, so that every frame differs.
//
// Counters: per-frame read-back and encoding cost (mean, p99; wall and the
// thread's CPU milliseconds), frames written and dropped.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "CaptureRecorder.h"
#include "GlContext.h"
#include "TempDir.h"

namespace {

constexpr int kWidth = 720, kHeight = 1280;

std::vector<uint8_t> Scene() {
  std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * 4);
  uint32_t noise = 12345;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      noise = noise * 1664525u + 1013904223u;
      const int grain = int(noise >> 28) - 8;
      const int check = ((x / 40) + (y / 40)) % 2 ? 40 : 0;
      uint8_t* p = &pixels[(size_t(y) * kWidth + x) * 4];
      p[0] = uint8_t(std::clamp(x * 200 / kWidth + check + grain, 0, 255));
      p[1] = uint8_t(std::clamp(y * 200 / kHeight + check + grain, 0, 255));
      p[2] = uint8_t(std::clamp(160 - check + grain, 0, 255));
      p[3] = 255;
    }
  }
  return pixels;
}

void BM_Record720x1280(benchmark::State& state) {
  for (auto _ : state) {
    TempDir dir;
    GlContext gl(kWidth, kHeight);
    if (!gl.ok()) {
      state.SkipWithError(gl.error().c_str());
      return;
    }
    const GLuint texture = MakeTexture(kWidth, kHeight, Scene());
    GLuint source = 0;
    glGenFramebuffers(1, &source);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, source);
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    std::string error;
    auto recording = capturerecorder::Recording::Start(dir.File("capture.mp4"), &error);
    if (!recording) {
      state.SkipWithError(error.c_str());
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    auto next = start;
    for (int frame = 0; frame < 250; ++frame) {
      // The picture pans by 6 pixels a frame, wrapping round.
      const int shift = (frame * 6) % kWidth;
      glBlitFramebuffer(shift, 0, kWidth, kHeight, 0, 0, kWidth - shift, kHeight, GL_COLOR_BUFFER_BIT, GL_NEAREST);
      if (shift > 0) {
        glBlitFramebuffer(0, 0, shift, kHeight, kWidth - shift, 0, kWidth, kHeight, GL_COLOR_BUFFER_BIT, GL_NEAREST);
      }
      capturerecorder::OnSwap(gl.display(), gl.surface(), -1);
      next += std::chrono::milliseconds(40);
      std::this_thread::sleep_until(next);
    }
    const capturerecorder::Stats stats = recording->Finish();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    glDeleteFramebuffers(1, &source);
    glDeleteTextures(1, &texture);
    if (!stats.error.empty()) state.SkipWithError(stats.error.c_str());
    state.counters["frames_written"] = double(stats.encoded);
    state.counters["frames_dropped"] = double(stats.Dropped());
    state.counters["readback_ms_mean"] = stats.readback.mean;
    state.counters["readback_ms_p99"] = stats.readback.p99;
    state.counters["readback_cpu_ms_mean"] = stats.readbackCpu.mean;
    state.counters["encode_ms_mean"] = stats.encode.mean;
    state.counters["encode_ms_p99"] = stats.encode.p99;
    state.counters["encode_cpu_ms_mean"] = stats.encodeCpu.mean;
    state.counters["encode_cpu_ms_p99"] = stats.encodeCpu.p99;
  }
}
BENCHMARK(BM_Record720x1280)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
