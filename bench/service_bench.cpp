// The snapshot of a 540 x 960 locator texture (a 1080 x 1920 screen): the
// read-back, the PNG encoders the library could use (stb_image_write as it
// comes, its PNG writer with libdeflate, a fixed row filter, libspng), what
// TakeScreenShot costs the host's render thread, and how long until the
// snapshot thread has stored and written it. Then the service over loopback: GetPoseImage of
// that snapshot and SendCommand, median and 99th percentile.
//
// Needs a display for EGL (./run bench starts Xvfb).

#include <EGL/egl.h>
#include <GLES3/gl3.h>
#include <android/log.h>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HostDevice.h"
#include "LumoLocator.h"
#include "LumoSnapshot.h"
#include "MrcService.h"
#include "MrcServiceHandler.h"
#include "ThreadManager.h"
#include "png_encoders.h"

extern "C" {
void SetLocatorCamera(void* handle);
void StartService();
void TakeScreenShot();
void OnLocatorUpdate();
void UpdateScreenSize(int32_t width, int32_t height);
}

namespace {

constexpr int kWidth = 540;
constexpr int kHeight = 960;

// A pbuffer context current on the benchmark's thread.
class Context {
 public:
  Context() {
    display_ = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    if (display_ == EGL_NO_DISPLAY || !eglInitialize(display_, nullptr, nullptr)) return;
    const EGLint configAttribs[] = {EGL_RED_SIZE,   8, EGL_GREEN_SIZE,      8,    EGL_BLUE_SIZE,    8,
                                    EGL_ALPHA_SIZE, 8, EGL_RENDERABLE_TYPE, 0x40, EGL_SURFACE_TYPE, EGL_PBUFFER_BIT,
                                    EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    if (!eglChooseConfig(display_, configAttribs, &config, 1, &count) || count < 1) return;
    eglBindAPI(EGL_OPENGL_ES_API);
    const EGLint contextAttribs[] = {EGL_CONTEXT_CLIENT_VERSION, 3, EGL_NONE};
    context_ = eglCreateContext(display_, config, EGL_NO_CONTEXT, contextAttribs);
    const EGLint surfaceAttribs[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_NONE};
    surface_ = eglCreatePbufferSurface(display_, config, surfaceAttribs);
    ok_ = context_ != EGL_NO_CONTEXT && surface_ != EGL_NO_SURFACE &&
          eglMakeCurrent(display_, surface_, surface_, context_) == EGL_TRUE;
  }
  bool ok() const { return ok_; }

 private:
  EGLDisplay display_ = EGL_NO_DISPLAY;
  EGLContext context_ = EGL_NO_CONTEXT;
  EGLSurface surface_ = EGL_NO_SURFACE;
  bool ok_ = false;
};

// Smooth gradients with a little noise, as a camera view looks to a PNG.
const std::vector<uint8_t>& Picture() {
  static const std::vector<uint8_t> pixels = [] {
    std::vector<uint8_t> p(size_t(kWidth) * kHeight * 4);
    std::mt19937 random(7);
    std::uniform_int_distribution<int> noise(-3, 3);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        uint8_t* px = &p[(size_t(y) * kWidth + x) * 4];
        px[0] = uint8_t(std::clamp(x * 255 / kWidth + noise(random), 0, 255));
        px[1] = uint8_t(std::clamp(y * 255 / kHeight + noise(random), 0, 255));
        px[2] = uint8_t(std::clamp((x + y) * 255 / (kWidth + kHeight) + noise(random), 0, 255));
        px[3] = 255;
      }
    }
    return p;
  }();
  return pixels;
}

// The locator texture with the picture, made once on the benchmark thread.
GLuint LocatorTexture() {
  static Context context;
  static const GLuint texture = [] {
    if (!context.ok()) return GLuint(0);
    GLuint t = 0;
    glGenTextures(1, &t);
    glBindTexture(GL_TEXTURE_2D, t);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, kWidth, kHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE, Picture().data());
    glBindTexture(GL_TEXTURE_2D, 0);
    return t;
  }();
  return texture;
}

// Counts the snapshot thread's "OK" lines; every other line is dropped.
std::atomic<int> snapshotsSaved{0};
void Quiet(const __android_logger_data*, const char* message) {
  if (std::strncmp(message, "LumoLocator::SaveToPng OK", 25) == 0) snapshotsSaved.fetch_add(1);
}

// Waits until the count of saved snapshots passes `before` (false after 10 s).
bool WaitForSaved(int before) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (snapshotsSaved.load() <= before) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

double Millis(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void ReportLatencies(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void BM_SnapshotReadBack(benchmark::State& state) {
  const GLuint texture = LocatorTexture();
  if (texture == 0) return state.SkipWithError("no GL context (is DISPLAY set?)");
  std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * 4);
  for (auto _ : state) {
    LumoSnapshot::ReadBackTexture(texture, kWidth, kHeight, pixels.data());
    benchmark::DoNotOptimize(pixels.data());
  }
}
BENCHMARK(BM_SnapshotReadBack)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Which encoder: 0 the library's; -1 stb_image_write as it comes (its own
// deflate at level 8); 1..12 stb_image_write's PNG writer with libdeflate at
// that level, a second argument 0..4 forcing that row filter (-1: stb's
// per-row choice; level 1 with it was the library's encoder before); 100 + n
// libspng with zlib's run-length strategy and filter n (0 none .. 4 Paeth, 5
// its per-row choice). The PNG size matters as much as the time: the library
// must not be larger than the per-row choice at level 1.
void BM_SnapshotEncode(benchmark::State& state) {
  const int which = int(state.range(0));
  const int filter = int(state.range(1));
  const std::vector<uint8_t>& rgba = Picture();
  int length = 0;
  for (auto _ : state) {
    uint8_t* png = nullptr;
    if (which < 0) {
      png = bench::EncodePngStbDeflate(rgba.data(), kWidth, kHeight, &length);
    } else if (which == 0) {
      int32_t l = 0;
      png = LumoSnapshot::EncodePng(rgba.data(), kWidth, kHeight, &l);
      length = l;
    } else if (which >= 100) {
      png = bench::EncodePngSpng(rgba.data(), kWidth, kHeight, which - 100, &length);
    } else {
      png = bench::EncodePngLibdeflate(rgba.data(), kWidth, kHeight, which, filter, &length);
    }
    benchmark::DoNotOptimize(png);
    std::free(png);
  }
  static const char* const kFilters[] = {"none", "sub", "up", "average", "Paeth", "per-row choice"};
  std::string label = which < 0      ? "stb_image_write deflate (level 8)"
                      : which == 0   ? "library (per-row choice, libdeflate level 1)"
                      : which >= 100 ? std::string("libspng, zlib RLE, ") + kFilters[which - 100]
                                     : "stb_image_write + libdeflate level " + std::to_string(which) + ", " +
                                           (filter >= 0 ? std::string(kFilters[filter]) + " forced" : "per-row choice");
  state.SetLabel(label);
  state.counters["png_bytes"] = length;
  state.counters["Mpix/s"] =
      benchmark::Counter(double(state.iterations()) * kWidth * kHeight / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SnapshotEncode)
    ->Args({0, -1})
    ->Args({-1, -1})
    ->Args({1, -1})
    ->Args({3, -1})
    ->Args({6, -1})
    ->Args({1, 1})
    ->Args({1, 2})
    ->Args({1, 3})
    ->Args({1, 4})
    ->Args({101, 0})
    ->Args({102, 0})
    ->Args({103, 0})
    ->Args({105, 0})
    ->Unit(benchmark::kMillisecond);

// TakeScreenShot as the host's render thread sees it (checks, read-back,
// hand-off), and from the call to the snapshot thread's "OK" line (encoded,
// stored, debug file written). One snapshot at a time, as the host takes them.
void BM_TakeScreenShot(benchmark::State& state) {
  const GLuint texture = LocatorTexture();
  if (texture == 0) return state.SkipWithError("no GL context (is DISPLAY set?)");
  SetLocatorCamera(reinterpret_cast<void*>(uintptr_t(texture)));
  UpdateScreenSize(kWidth * 2, kHeight * 2);
  std::vector<double> caller, saved;
  for (auto _ : state) {
    const int before = snapshotsSaved.load();
    const auto start = std::chrono::steady_clock::now();
    TakeScreenShot();
    const auto returned = std::chrono::steady_clock::now();
    if (!WaitForSaved(before)) return state.SkipWithError("no \"SaveToPng OK\" line");
    const auto done = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(returned - start).count());
    caller.push_back(Millis(returned - start));
    saved.push_back(Millis(done - start));
  }
  std::sort(caller.begin(), caller.end());
  std::sort(saved.begin(), saved.end());
  state.counters["caller_median_ms"] = caller[caller.size() / 2];
  state.counters["caller_max_ms"] = caller.back();
  state.counters["to_ok_median_ms"] = saved[saved.size() / 2];
  state.counters["to_ok_max_ms"] = saved.back();
  std::string png;
  int32_t width = 0, height = 0;
  Singleton<LumoSnapshot>::Instance().CopyOut(&png, &width, &height);
  state.counters["png_bytes"] = double(png.size());
}
BENCHMARK(BM_TakeScreenShot)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

// A companion's connection to the library's server on a free loopback port.
class Companion {
 public:
  static Companion& Get() {
    static Companion companion;
    return companion;
  }
  message::MrcServiceClient* client() { return client_.get(); }

 private:
  Companion() {
    Singleton<ThreadManager>::Instance().Init(2);
    const int port = FreePort();
    HostDevice_SetProperty("persist.sys.mrc.port", std::to_string(port).c_str());
    StartService();
    auto socket =
        std::make_shared<apache::thrift::transport::TSocket>("127.0.0.1", port, mrcwire::ClientConfiguration());
    auto transport = std::make_shared<apache::thrift::transport::TBufferedTransport>(socket);
    auto protocol = std::make_shared<apache::thrift::protocol::TBinaryProtocol>(
        transport, mrcwire::kClientStringLimit, mrcwire::kClientContainerLimit, false, true);
    client_ = std::make_unique<message::MrcServiceClient>(protocol);
    for (int attempt = 0; attempt < 200 && !transport->isOpen(); ++attempt) {
      try {
        transport->open();
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }
  static int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof(address);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
  }
  std::unique_ptr<message::MrcServiceClient> client_;
};

void BM_GetPoseImageRoundTrip(benchmark::State& state) {
  const GLuint texture = LocatorTexture();
  if (texture == 0) return state.SkipWithError("no GL context (is DISPLAY set?)");
  SetLocatorCamera(reinterpret_cast<void*>(uintptr_t(texture)));
  UpdateScreenSize(kWidth * 2, kHeight * 2);
  const int before = snapshotsSaved.load();
  TakeScreenShot();
  if (!WaitForSaved(before)) return state.SkipWithError("no \"SaveToPng OK\" line");
  message::MrcServiceClient* client = Companion::Get().client();
  std::vector<double> ms;
  message::PoseImage image;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    client->GetPoseImage(image);
    const auto took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    ms.push_back(Millis(took));
  }
  state.counters["png_bytes"] = double(image.buffer.size());
  ReportLatencies(state, ms);
}
BENCHMARK(BM_GetPoseImageRoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

void BM_SendCommandRoundTrip(benchmark::State& state) {
  message::MrcServiceClient* client = Companion::Get().client();
  message::CommandData command;
  command.id = 3;
  command.offset.x = 0.1;
  command.camera.fov = 60;
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    client->SendCommand(command);
    const auto took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    ms.push_back(Millis(took));
    OnLocatorUpdate();  // the host's frame drains the queue
  }
  ReportLatencies(state, ms);
}
BENCHMARK(BM_SendCommandRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(3000);

}  // namespace

int main(int argc, char** argv) {
  // The library's log lines would dominate the round trips on stderr.
  __android_log_set_logger(Quiet);
  char tmpl[] = "/tmp/lumo-bench-XXXXXX";
  const char* storage = mkdtemp(tmpl);
  if (storage != nullptr) HostDevice_SetStorageRoot(storage);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (storage != nullptr) std::filesystem::remove_all(storage);
  return 0;
}
