// Render event 1 on the engine's render thread with two 720 x 1280 cameras:
// the CPU and wall time of each event (the copy into the ring, its fence and
// flush), while the render loop presents the copies on an Xvfb window.
// Issued right after the cameras' draw calls, the copy waits on llvmpipe for
// their rasterising (wall time); issued at the start of the next frame, before
// its cameras, it finds that work done. The engine runs at 60 frames a second.
// Also the loop's own CPU time per presented frame, for comparison with
// bench_compositor's (which samples the live textures).
// BM_RenderEvent1CopyCost is the copy alone: the cameras drawn and finished
// once, no surface, each event followed by glFinish, measured in the whole
// process's CPU time (llvmpipe rasterises on threads of its own).

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <numeric>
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

constexpr int kWidth = 720, kHeight = 1280;
constexpr int kEvents = 300;

double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) * 1e-6;
}

// A camera's picture as an engine draws it: a clear, then a full-screen
// draw with some arithmetic per pixel.
const char kVertex[] = R"(#version 300 es
out vec2 vUv;
void main() {
  vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
  vUv = p;
  gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
}
)";
const char kFragment[] = R"(#version 300 es
precision highp float;
in vec2 vUv;
uniform float uTime;
out vec4 fragColor;
void main() {
  vec3 c = vec3(0.0);
  for (int i = 0; i < 8; ++i) c += 0.12 * sin(vec3(vUv * float(i + 3), uTime + float(i)));
  fragColor = vec4(0.5 + c, 1.0);
}
)";

struct Cameras {
  GLuint program = 0, vao = 0;
  GLint time = -1;
  GLuint textures[2] = {0, 0};
  GLuint framebuffers[2] = {0, 0};

  bool Make() {
    auto compile = [](GLenum type, const char* source) {
      GLuint s = glCreateShader(type);
      glShaderSource(s, 1, &source, nullptr);
      glCompileShader(s);
      return s;
    };
    const GLuint vs = compile(GL_VERTEX_SHADER, kVertex), fs = compile(GL_FRAGMENT_SHADER, kFragment);
    program = glCreateProgram();
    glAttachShader(program, vs);
    glAttachShader(program, fs);
    glLinkProgram(program);
    glDeleteShader(vs);
    glDeleteShader(fs);
    GLint linked = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    time = glGetUniformLocation(program, "uTime");
    glGenVertexArrays(1, &vao);
    glGenFramebuffers(2, framebuffers);
    for (int i = 0; i < 2; ++i) {
      textures[i] = MakeTexture(kWidth, kHeight, {});
      glBindFramebuffer(GL_FRAMEBUFFER, framebuffers[i]);
      glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, textures[i], 0);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return linked != 0;
  }
  void Draw(float seconds) {
    glUseProgram(program);
    glBindVertexArray(vao);
    glViewport(0, 0, kWidth, kHeight);
    for (int i = 0; i < 2; ++i) {
      glBindFramebuffer(GL_FRAMEBUFFER, framebuffers[i]);
      glClearColor(0.1f, 0.2f, 0.3f, 1);
      glClear(GL_COLOR_BUFFER_BIT);
      glUniform1f(time, seconds + float(i));
      glDrawArrays(GL_TRIANGLES, 0, 3);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glFlush();
  }
};

double ProcessCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) * 1e-6;
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

double Mean(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / double(v.size()); }

// range(0): 0 issued right after the cameras, 1 at the start of the next frame.
void BM_RenderEvent1Cameras720x1280(benchmark::State& state) {
  const bool beforeNextFrame = state.range(0) == 1;
  logcapture::Install();
  TempDir storage;
  HostDevice_SetStorageRoot(storage.path().c_str());
  jvm::Start();
  Singleton<LumoConfig>::Instance().Init();  // 720 x 1280: side by side
  Singleton<ThreadManager>::Instance().Init(2);
  LumoImagerIPC& imager = Singleton<LumoImagerIPC>::Instance();

  RenderThread host;
  X11Window window(2 * kWidth, kHeight);
  if (!host.ok() || !window.ok()) {
    state.SkipWithError((host.error() + window.error()).c_str());
    return;
  }
  Cameras cameras;
  bool made = false;
  host.Run([&] {
    made = cameras.Make();
    GetRenderEventFunc()(0);
  });
  if (!made) {
    state.SkipWithError("the cameras' program does not link");
    return;
  }
  imager.SetCameraTexture(cameras.textures[0], cameras.textures[1], 0);
  imager.SetSurface(NewNativeWindow(jvm::Env(), window.id()));

  for (auto _ : state) {
    std::vector<double> cpu, wall;
    double workerCpu = 0;
    uint64_t presented = 0;
    int errors = 0;
    host.Run([&] {
      const auto frame = std::chrono::microseconds(16667);
      auto next = std::chrono::steady_clock::now();
      const uint64_t frames0 = imager.framesRendered_;
      const double worker0 = WorkerCpuSeconds();
      auto event = [&] {
        const double cpu0 = ThreadCpuMs();
        const auto wall0 = std::chrono::steady_clock::now();
        GetRenderEventFunc()(1);
        wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall0).count());
        cpu.push_back(ThreadCpuMs() - cpu0);
        if (glGetError() != GL_NO_ERROR) ++errors;
      };
      for (int i = 0; i <= kEvents; ++i) {
        std::this_thread::sleep_until(next);
        next += frame;
        if (beforeNextFrame && i > 0) event();
        if (i == kEvents) break;
        cameras.Draw(float(i) / 60);
        if (!beforeNextFrame) event();
      }
      workerCpu = WorkerCpuSeconds() - worker0;
      presented = imager.framesRendered_ - frames0;
    });
    // The first event into each of the ring's three slots makes its textures
    // and (the first of all) compiles the copy: a one-time cost, counted apart.
    const size_t setup = std::min<size_t>(3, cpu.size() - 1);
    state.counters["setup_cpu_ms"] = std::accumulate(cpu.begin(), cpu.begin() + long(setup), 0.0);
    cpu.erase(cpu.begin(), cpu.begin() + long(setup));
    wall.erase(wall.begin(), wall.begin() + long(setup));
    state.counters["cpu_mean_ms"] = Mean(cpu);
    state.counters["cpu_p99_ms"] = Percentile(cpu, 0.99);
    state.counters["wall_mean_ms"] = Mean(wall);
    state.counters["wall_p99_ms"] = Percentile(wall, 0.99);
    state.counters["presented"] = double(presented);
    state.counters["worker_cpu_ms_per_frame"] = presented ? workerCpu * 1000 / double(presented) : 0;
    // A failed copy leaves an error in the engine's context: the figures would be of no copy.
    state.counters["engine_gl_errors"] = errors;
    if (errors != 0) state.SkipWithError("render event 1 left GL errors in the engine's context");
  }

  imager.SetSurface(nullptr);
  while (!logcapture::Contains("EglCore::release")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}
BENCHMARK(BM_RenderEvent1Cameras720x1280)
    ->ArgName("before_next_frame")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_RenderEvent1CopyCost(benchmark::State& state) {
  logcapture::Install();
  TempDir storage;
  HostDevice_SetStorageRoot(storage.path().c_str());
  jvm::Start();
  Singleton<LumoConfig>::Instance().Init();
  Singleton<ThreadManager>::Instance().Init(2);
  LumoImagerIPC& imager = Singleton<LumoImagerIPC>::Instance();
  RenderThread host;
  if (!host.ok()) {
    state.SkipWithError(host.error().c_str());
    return;
  }
  Cameras cameras;
  bool made = false;
  host.Run([&] {
    made = cameras.Make();
    GetRenderEventFunc()(0);
    cameras.Draw(0);
    glFinish();
  });
  if (!made) {
    state.SkipWithError("the cameras' program does not link");
    return;
  }
  imager.SetCameraTexture(cameras.textures[0], cameras.textures[1], 0);
  for (auto _ : state) {
    std::vector<double> cpu, wall;
    int errors = 0;
    host.Run([&] {
      for (int i = 0; i < 3; ++i) {  // the ring's one-time set-up
        GetRenderEventFunc()(1);
        glFinish();
      }
      for (int i = 0; i < kEvents; ++i) {
        const double cpu0 = ProcessCpuMs();
        const auto wall0 = std::chrono::steady_clock::now();
        GetRenderEventFunc()(1);
        glFinish();
        wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall0).count());
        cpu.push_back(ProcessCpuMs() - cpu0);
        if (glGetError() != GL_NO_ERROR) ++errors;
      }
    });
    state.counters["process_cpu_mean_ms"] = Mean(cpu);
    state.counters["process_cpu_p99_ms"] = Percentile(cpu, 0.99);
    state.counters["wall_mean_ms"] = Mean(wall);
    state.counters["wall_p99_ms"] = Percentile(wall, 0.99);
    state.counters["engine_gl_errors"] = errors;
    if (errors != 0) state.SkipWithError("render event 1 left GL errors in the engine's context");
  }
}
BENCHMARK(BM_RenderEvent1CopyCost)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
