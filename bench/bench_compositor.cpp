// The render loop's frame rate at 720 x 1280: frames presented in 5 s on an
// Xvfb window, with the CPU time they took, for the whole process (llvmpipe's
// threads included) and for the pool's workers alone. The loop's frames are
// due every 40 ms: 25 a second at most. Once with the live textures, once
// with the copies that render event 1 makes.
//
// Also leaves one presented frame as a PNG in <build>/compositor-frames/.

#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "GlContext.h"
#include "HostDevice.h"
#include "JvmHost.h"
#include "LogCapture.h"
#include "LumoConfig.h"
#include "LumoImagerIPC.h"
#include "RenderThread.h"
#include "TempDir.h"
#include "ThreadManager.h"
#include "X11Window.h"
#include "worker_cpu.h"

namespace {

double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Two stand-ins for camera pictures (rows bottom first, RGBA).
std::vector<uint8_t> WorldPicture(int w, int h) {
  std::vector<uint8_t> p(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    const float v = float(y) / float(h - 1);  // 0 at the bottom
    for (int x = 0; x < w; ++x) {
      const float u = float(x) / float(w - 1);
      float r, g, b;
      if (v > 0.45f) {
        const float s = (v - 0.45f) / 0.55f;  // sky, lighter towards the horizon
        r = 200 - 130 * s, g = 220 - 90 * s, b = 240 - 40 * s;
        const float du = u - 0.72f, dv = (v - 0.8f) * float(h) / float(w);
        if (du * du + dv * dv < 0.012f) r = 255, g = 236, b = 150;
      } else {
        const float z = 1.0f / (0.47f - v);  // floor tiles shrink towards the horizon
        const int tu = int(std::floor((u - 0.5f) * z * 1.2f)), tv = int(std::floor(z * 1.5f));
        const bool light = ((tu + tv) & 1) == 0;
        r = light ? 120 : 60, g = light ? 170 : 110, b = light ? 90 : 50;
      }
      uint8_t* q = &p[(size_t(y) * w + x) * 4];
      q[0] = uint8_t(r), q[1] = uint8_t(g), q[2] = uint8_t(b), q[3] = 255;
    }
  }
  return p;
}

std::vector<uint8_t> PlayerPicture(int w, int h) {
  std::vector<uint8_t> p(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const float u = float(x) / float(w) - 0.5f, v = float(y) / float(h);
      const float aspect = float(h) / float(w);
      const bool head = u * u + (v - 0.62f) * (v - 0.62f) * aspect * aspect < 0.018f;
      const bool body = v < 0.5f && std::fabs(u) < 0.22f + 0.1f * (0.5f - v) && v > 0.0f;
      const float glow = 40 + 30 * v;
      uint8_t* q = &p[(size_t(y) * w + x) * 4];
      if (head || body) {
        q[0] = 240, q[1] = uint8_t(head ? 190 : 120), q[2] = uint8_t(head ? 150 : 60);
      } else {
        q[0] = uint8_t(glow * 0.6f), q[1] = uint8_t(glow * 0.7f), q[2] = uint8_t(glow * 1.6f);
      }
      q[3] = 255;
    }
  }
  return p;
}

// range(0): 1 when the host's render thread issues render event 1 (its
// cameras complete) 30 times a second, so that the loop presents copies.
void BM_RenderLoop720x1280(benchmark::State& state) {
  const bool frameEvent = state.range(0) == 1;
  logcapture::Install();  // keeps the library's lines off the console
  TempDir storage;
  HostDevice_SetStorageRoot(storage.path().c_str());
  jvm::Start();
  Singleton<LumoConfig>::Instance().Init();  // 720 x 1280: side by side
  Singleton<ThreadManager>::Instance().Init(2);
  LumoImagerIPC& imager = Singleton<LumoImagerIPC>::Instance();

  RenderThread host;
  X11Window window(720, 1280);
  if (!host.ok() || !window.ok()) {
    state.SkipWithError((host.error() + window.error()).c_str());
    return;
  }
  GLuint back = 0, front = 0;
  host.Run([&] {
    // Each picture fills one half of the 720 x 1280 frame.
    back = MakeTexture(360, 1280, WorldPicture(360, 1280));
    front = MakeTexture(360, 1280, PlayerPicture(360, 1280));
    glFinish();
    GetRenderEventFunc()(0);
  });
  imager.SetCameraTexture(back, front, 0);
  const int releasedBefore = logcapture::Count("EglCore::release");
  imager.SetSurface(NewNativeWindow(jvm::Env(), window.id()));
  const uint64_t framesBefore = imager.framesRendered_;
  while (imager.framesRendered_ < framesBefore + 5) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  for (auto _ : state) {
    const uint64_t frames0 = imager.framesRendered_;
    const double cpu0 = ProcessCpuSeconds(), worker0 = WorkerCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    if (frameEvent) {
      for (auto next = t0; next < t0 + std::chrono::seconds(5); next += std::chrono::microseconds(33333)) {
        std::this_thread::sleep_until(next);
        host.Run([] { GetRenderEventFunc()(1); });
      }
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(5));
    }
    const uint64_t frames = imager.framesRendered_ - frames0;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = ProcessCpuSeconds() - cpu0, worker = WorkerCpuSeconds() - worker0;
    state.SetIterationTime(seconds);
    state.counters["frames"] = double(frames);
    state.counters["fps"] = double(frames) / seconds;
    state.counters["process_cpu_ms_per_frame"] = frames ? cpu * 1000 / double(frames) : 0;
    state.counters["worker_cpu_ms_per_frame"] = frames ? worker * 1000 / double(frames) : 0;
  }
  window.Capture().SavePng(FramePath(frameEvent ? "bench_720x1280_copies" : "bench_720x1280"));

  imager.SetSurface(nullptr);
  while (logcapture::Count("EglCore::release") < releasedBefore + 1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
// The live textures first: once event 1 has come, the imager presents copies only.
BENCHMARK(BM_RenderLoop720x1280)
    ->ArgName("render_event_1")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
