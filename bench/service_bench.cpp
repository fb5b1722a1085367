// The snapshot on the host's render thread: read-back and PNG encoding of a
// 540 x 960 locator texture (a 1080 x 1920 screen), stb_image_write's own
// deflate against libdeflate. Then the service over loopback: GetPoseImage of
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
#include <chrono>
#include <cstdlib>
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

void Quiet(const __android_logger_data*, const char*) {}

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

// Which encoder: -1 stb_image_write's own deflate, 0 the library's, 1..12
// stb_image_write's PNG writer with libdeflate at that level; a second
// argument 0..4 forces that row filter (shows what the per-row choice costs).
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
    } else {
      png = bench::EncodePngLibdeflate(rgba.data(), kWidth, kHeight, which, filter, &length);
    }
    benchmark::DoNotOptimize(png);
    std::free(png);
  }
  std::string label = which < 0    ? "stb_image_write deflate (level 8)"
                      : which == 0 ? "library (SaveToPng's encoder)"
                                   : "libdeflate level " + std::to_string(which);
  if (which > 0 && filter >= 0) label += ", filter " + std::to_string(filter) + " forced";
  state.SetLabel(label);
  state.counters["png_bytes"] = length;
  state.counters["Mpix/s"] =
      benchmark::Counter(double(state.iterations()) * kWidth * kHeight / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SnapshotEncode)
    ->Args({-1, -1})
    ->Args({0, -1})
    ->Args({1, -1})
    ->Args({3, -1})
    ->Args({6, -1})
    ->Args({9, -1})
    ->Args({1, 4})
    ->Unit(benchmark::kMillisecond);

// The whole TakeScreenShot: read-back, encoding, swap and the debug file.
void BM_TakeScreenShot(benchmark::State& state) {
  const GLuint texture = LocatorTexture();
  if (texture == 0) return state.SkipWithError("no GL context (is DISPLAY set?)");
  SetLocatorCamera(reinterpret_cast<void*>(uintptr_t(texture)));
  UpdateScreenSize(kWidth * 2, kHeight * 2);
  for (auto _ : state) TakeScreenShot();
  std::string png;
  int32_t width = 0, height = 0;
  Singleton<LumoSnapshot>::Instance().CopyOut(&png, &width, &height);
  state.counters["png_bytes"] = double(png.size());
}
BENCHMARK(BM_TakeScreenShot)->Unit(benchmark::kMillisecond);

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
  TakeScreenShot();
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
