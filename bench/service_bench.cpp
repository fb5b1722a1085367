// The snapshot of a 540 x 960 locator texture (a 1080 x 1920 screen): the
// read-back, the PNG encoders the library could use (stb_image_write as it
// comes, its PNG writer with libdeflate, a fixed row filter, libspng), what
// TakeScreenShot costs the host's render thread, and how long until the
// snapshot thread has stored and written it. Then the service over loopback:
// GetPoseImage of that snapshot and SendCommand, median and 99th percentile.
// Last, the service under abuse (one run each, up to a minute): a SendCommand
// flood (process growth, frames until a later command of another connection
// runs) and connections held by a silent and a one-byte-a-second peer (time
// to answer a new client, when each held connection is dropped).
//
// Needs a display for EGL (./run bench starts Xvfb).

#include <GLES3/gl3.h>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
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
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "GlContext.h"
#include "HostDevice.h"
#include "LogHook.h"
#include "LumoLocator.h"
#include "LumoMRCTool.h"
#include "LumoSnapshot.h"
#include "MrcService.h"
#include "MrcServiceHandler.h"
#include "PngBandEncoder.h"
#include "ThreadManager.h"
#include "WireRequests.h"
#include "png_encoders.h"

namespace {

constexpr int kWidth = 540;
constexpr int kHeight = 960;

// Smooth gradients with a little noise, as a camera view looks to a PNG
// (the hardest case for the encoder).
std::vector<uint8_t> NoisyPicture(int width, int height) {
  std::vector<uint8_t> p(size_t(width) * height * 4);
  std::mt19937 random(7);
  std::uniform_int_distribution<int> noise(-3, 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* px = &p[(size_t(y) * width + x) * 4];
      px[0] = uint8_t(std::clamp(x * 255 / width + noise(random), 0, 255));
      px[1] = uint8_t(std::clamp(y * 255 / height + noise(random), 0, 255));
      px[2] = uint8_t(std::clamp((x + y) * 255 / (width + height) + noise(random), 0, 255));
      px[3] = 255;
    }
  }
  return p;
}

// A rendered room as the locator camera sees it: shaded walls, a floor in
// perspective with tiles, flat boxes and alignment marks; no noise.
std::vector<uint8_t> ScenePicture(int width, int height) {
  std::vector<uint8_t> p(size_t(width) * height * 4);
  const int horizon = height * 11 / 20;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* px = &p[(size_t(y) * width + x) * 4];
      int r, g, b;
      if (y < horizon) {  // the far wall, lit from the left
        const int shade = 200 - x * 60 / width - y * 30 / height;
        r = shade;
        g = shade - 10;
        b = shade - 25;
      } else {  // the floor: tiles that shrink toward the horizon
        const double depth = double(height - horizon) / double(y - horizon + 1);
        const int u = int((x - width / 2) * depth / (width / 8.0) + 1000);
        const int v = int(depth * 4);
        const bool dark = ((u + v) & 1) != 0;
        const int shade = 90 + (y - horizon) * 80 / (height - horizon);
        r = dark ? shade - 40 : shade;
        g = dark ? shade - 45 : shade - 5;
        b = dark ? shade - 50 : shade - 15;
      }
      // Two boxes and a grid of marks on the wall.
      if (x > width / 8 && x < width * 3 / 8 && y > horizon - height / 6 && y < horizon + height / 10) {
        r = 60 + x * 40 / width;
        g = 90;
        b = 160;
      }
      if (x > width * 5 / 8 && x < width * 7 / 8 && y > horizon - height / 10 && y < horizon + height / 6) {
        r = 170;
        g = 70 + y * 30 / height;
        b = 50;
      }
      if (y < horizon && (x % (width / 6)) < 3 && (y % (height / 8)) < 24) r = g = b = 250;
      px[0] = uint8_t(std::clamp(r, 0, 255));
      px[1] = uint8_t(std::clamp(g, 0, 255));
      px[2] = uint8_t(std::clamp(b, 0, 255));
      px[3] = 255;
    }
  }
  return p;
}

enum Picture { kNoisy = 0, kScene = 1 };
const char* const kPictureNames[] = {"noisy", "scene"};

const std::vector<uint8_t>& PictureOf(int picture, int width, int height) {
  static std::map<std::tuple<int, int, int>, std::vector<uint8_t>> made;  // the benchmark thread only
  auto& pixels = made[{picture, width, height}];
  if (pixels.empty()) pixels = picture == kScene ? ScenePicture(width, height) : NoisyPicture(width, height);
  return pixels;
}

// The GL context that holds the locator textures, made once on the benchmark thread.
bool HaveContext() {
  // Never destroyed: the library's threads may still use the share group at exit.
  static GlContext& context = *new GlContext;
  return context.ok();
}

// A locator texture with the picture, made once on the benchmark thread.
GLuint LocatorTexture(int picture = kNoisy, int width = kWidth, int height = kHeight) {
  static std::map<std::tuple<int, int, int>, GLuint> made;
  if (!HaveContext()) return 0;
  GLuint& t = made[{picture, width, height}];
  if (t == 0) {
    glGenTextures(1, &t);
    glBindTexture(GL_TEXTURE_2D, t);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 PictureOf(picture, width, height).data());
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  return t;
}

// Counts the snapshot thread's "OK" lines and its refusals; every other
// line is dropped.
std::atomic<int> snapshotsSaved{0};
std::atomic<int> snapshotsRefused{0};
void Quiet(int, const char*, const char* message) {
  if (std::strncmp(message, "LumoLocator::SaveToPng OK", 25) == 0) {
    snapshotsSaved.fetch_add(1);
  } else if (std::strncmp(message, "SaveToPng Error!", 16) == 0) {
    snapshotsSaved.fetch_add(1);
    snapshotsRefused.fetch_add(1);
  }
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

// Which encoder, on this thread alone: 0 the library's (its bands one after
// another); -1 stb_image_write as it comes (its own deflate at level 8);
// 1..12 stb_image_write's PNG writer with libdeflate at that level, a second
// argument 0..4 forcing that row filter (-1: stb's per-row choice; level 1
// with it gives the bytes of the library's encoder before the bands); 100 + n
// libspng with zlib's run-length strategy and filter n (0 none .. 4 Paeth, 5
// its per-row choice). The third argument is the picture. The PNG size
// matters as much as the time: the library must stay within 5 % of the
// per-row choice at level 1.
void BM_SnapshotEncode(benchmark::State& state) {
  const int which = int(state.range(0));
  const int filter = int(state.range(1));
  const int picture = int(state.range(2));
  const std::vector<uint8_t>& rgba = PictureOf(picture, kWidth, kHeight);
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
                      : which == 0   ? "library (per-row choice, ISA-L level 2 bands)"
                      : which >= 100 ? std::string("libspng, zlib RLE, ") + kFilters[which - 100]
                                     : "stb_image_write + libdeflate level " + std::to_string(which) + ", " +
                                           (filter >= 0 ? std::string(kFilters[filter]) + " forced" : "per-row choice");
  state.SetLabel(std::string(kPictureNames[picture]) + ", " + label);
  state.counters["png_bytes"] = length;
  state.counters["Mpix/s"] =
      benchmark::Counter(double(state.iterations()) * kWidth * kHeight / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SnapshotEncode)
    ->ArgsProduct({{0, -1, 1}, {-1}, {kNoisy, kScene}})
    ->Args({3, -1, kNoisy})
    ->Args({6, -1, kNoisy})
    ->Args({1, 1, kNoisy})
    ->Args({1, 2, kNoisy})
    ->Args({1, 3, kNoisy})
    ->Args({1, 4, kNoisy})
    ->Args({101, 0, kNoisy})
    ->Args({102, 0, kNoisy})
    ->Args({103, 0, kNoisy})
    ->Args({105, 0, kNoisy})
    ->Unit(benchmark::kMillisecond);

// The deflate libraries that can end a band on a full flush, side by side
// under the library's band encoder: 0 ISA-L (levels 0..3), 1 zlib (1..9);
// then the threads in all (the caller among them), the picture and its size,
// and the libdeflate level a flat ISA-L band is deflated again at (0: never;
// the library uses 1).
// png_bytes beside BM_SnapshotEncode/0 (the single-stream libdeflate encoder
// the library had) tells what the bands and the library cost in size.
void BM_BandEncode(benchmark::State& state) {
  const auto deflater = state.range(0) == 0 ? PngBandEncoder::Deflater::kIsal : PngBandEncoder::Deflater::kZlib;
  const int level = int(state.range(1));
  const int threads = int(state.range(2));
  const int picture = int(state.range(3));
  const int width = int(state.range(4));
  const int height = int(state.range(5));
  const std::vector<uint8_t>& rgba = PictureOf(picture, width, height);
  const int flatLevel = int(state.range(6));
  PngBandEncoder encoder(threads, deflater, level, flatLevel);
  std::vector<uint8_t> png;
  for (auto _ : state) {
    if (!encoder.Encode(rgba.data(), width, height, &png)) return state.SkipWithError("encoding failed");
    benchmark::DoNotOptimize(png.data());
  }
  state.SetLabel(std::string(kPictureNames[picture]) + (state.range(0) == 0 ? ", ISA-L" : ", zlib") +
                 (flatLevel > 0 ? ", flat bands libdeflate " + std::to_string(flatLevel) : ""));
  state.counters["png_bytes"] = double(png.size());
}
BENCHMARK(BM_BandEncode)
    ->ArgsProduct({{0}, {0, 1, 2, 3}, {8}, {kNoisy, kScene}, {kWidth}, {kHeight}, {0}})
    ->ArgsProduct({{1}, {1, 3, 4, 5, 6, 9}, {8}, {kNoisy, kScene}, {kWidth}, {kHeight}, {0}})
    ->ArgsProduct({{0}, {2}, {8}, {kNoisy, kScene}, {kWidth}, {kHeight}, {1, 4, 6}})
    ->ArgsProduct({{0}, {1, 2}, {1}, {kNoisy, kScene}, {kWidth}, {kHeight}, {0, 1}})
    ->ArgsProduct({{0}, {1}, {2, 4}, {kNoisy}, {kWidth}, {kHeight}, {0}})
    ->Args({0, 1, 8, kNoisy, 1080, 1920, 0})
    ->Args({0, 1, 8, kNoisy, 2160, 3840, 0})
    ->Unit(benchmark::kMillisecond);

// TakeScreenShot as the host's render thread sees it (checks, read-back,
// hand-off), from the call until the snapshot is stored (served from then
// on), and until the snapshot thread's "OK" line (debug file written) or its
// refusal. One snapshot at a time, as the
// host takes them. Arguments: picture, width, height.
void BM_TakeScreenShot(benchmark::State& state) {
  const int picture = int(state.range(0));
  const int width = int(state.range(1));
  const int height = int(state.range(2));
  const GLuint texture = LocatorTexture(picture, width, height);
  if (texture == 0) return state.SkipWithError("no GL context (is DISPLAY set?)");
  SetLocatorCamera(reinterpret_cast<void*>(uintptr_t(texture)));
  UpdateScreenSize(width * 2, height * 2);
  const int refusedBefore = snapshotsRefused.load();
  std::vector<double> caller, stored, saved;
  LumoSnapshot& snapshot = Singleton<LumoSnapshot>::Instance();
  // The first snapshot of a size makes the buffers the next ones reuse.
  {
    const int before = snapshotsSaved.load();
    TakeScreenShot();
    if (!WaitForSaved(before)) return state.SkipWithError("no \"SaveToPng OK\" line");
  }
  rusage usageBefore{};
  getrusage(RUSAGE_SELF, &usageBefore);
  for (auto _ : state) {
    const int before = snapshotsSaved.load();
    const uint64_t storedBefore = snapshot.StoredCount();
    const auto start = std::chrono::steady_clock::now();
    TakeScreenShot();
    const auto returned = std::chrono::steady_clock::now();
    // Served from here on (a refused one is never stored).
    while (snapshot.StoredCount() == storedBefore && snapshotsSaved.load() == before) {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    const auto served = std::chrono::steady_clock::now();
    if (!WaitForSaved(before)) return state.SkipWithError("no \"SaveToPng OK\" line");
    const auto done = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(returned - start).count());
    caller.push_back(Millis(returned - start));
    stored.push_back(Millis(served - start));
    saved.push_back(Millis(done - start));
  }
  std::sort(caller.begin(), caller.end());
  std::sort(stored.begin(), stored.end());
  std::sort(saved.begin(), saved.end());
  state.counters["to_stored_median_ms"] = stored[stored.size() / 2];
  state.counters["caller_median_ms"] = caller[caller.size() / 2];
  state.counters["caller_max_ms"] = caller.back();
  state.counters["to_ok_median_ms"] = saved[saved.size() / 2];
  state.counters["to_ok_max_ms"] = saved.back();
  rusage usageAfter{};
  getrusage(RUSAGE_SELF, &usageAfter);
  state.counters["page_faults_per_shot"] =
      double(usageAfter.ru_minflt - usageBefore.ru_minflt) / double(state.iterations());
  state.counters["refused"] = double(snapshotsRefused.load() - refusedBefore);
  std::string png;
  int32_t w = 0, h = 0;
  Singleton<LumoSnapshot>::Instance().CopyOut(&png, &w, &h);
  state.counters["png_bytes"] = double(png.size());
  state.SetLabel(kPictureNames[picture]);
}
BENCHMARK(BM_TakeScreenShot)
    ->Args({kNoisy, kWidth, kHeight})
    ->Args({kScene, kWidth, kHeight})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100);
BENCHMARK(BM_TakeScreenShot)
    ->Args({kNoisy, 1080, 1920})
    ->Args({kNoisy, 2160, 3840})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  socklen_t length = sizeof(address);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// A plain TCP connection to the loopback port, or -1.
int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The library's server on a free loopback port, started once.
int ServerPort() {
  static const int port = [] {
    Singleton<ThreadManager>::Instance().Init(2);
    const int p = FreePort();
    HostDevice_SetProperty("persist.sys.mrc.port", std::to_string(p).c_str());
    StartService();
    for (int attempt = 0; attempt < 200; ++attempt) {
      const int fd = Connect(p);
      if (fd >= 0) {
        close(fd);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return p;
  }();
  return port;
}

// A companion's connection to the library's server.
class Client {
 public:
  // `thriftDefault`: Thrift's buffered transport as it comes (512-byte
  // reads), what the project's clients used before, for comparison.
  explicit Client(int port, int timeoutMs = 0, bool thriftDefault = false) {
    auto socket =
        std::make_shared<apache::thrift::transport::TSocket>("127.0.0.1", port, mrcwire::ClientConfiguration());
    if (timeoutMs > 0) {
      socket->setRecvTimeout(timeoutMs);
      socket->setSendTimeout(timeoutMs);
    }
    std::shared_ptr<apache::thrift::transport::TTransport> transport =
        thriftDefault ? std::make_shared<apache::thrift::transport::TBufferedTransport>(socket)
                      : mrcwire::ClientTransport(socket);
    auto protocol = std::make_shared<apache::thrift::protocol::TBinaryProtocol>(
        transport, mrcwire::kClientStringLimit, mrcwire::kClientContainerLimit, false, true);
    client_ = std::make_unique<message::MrcServiceClient>(protocol);
    transport->open();
  }
  message::MrcServiceClient* get() { return client_.get(); }
  message::MrcServiceClient* operator->() { return client_.get(); }

 private:
  std::unique_ptr<message::MrcServiceClient> client_;
};

// One connection for the round-trip benchmarks (and one with Thrift's
// default transport).
class Companion {
 public:
  static Companion& Get(bool thriftDefault = false) {
    static Companion companion(false);
    static Companion before(true);
    return thriftDefault ? before : companion;
  }
  message::MrcServiceClient* client() { return client_.get(); }

 private:
  explicit Companion(bool thriftDefault) : client_(ServerPort(), 0, thriftDefault) {}
  Client client_;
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

// GetPoseImage through the project's client beside its comparator, taken
// in turns in one loop so that both see the same load: the stored
// snapshot's bytes over a plain loopback connection, a one-byte request
// answered with all of them, read into a buffer as large as the reply.
// Arguments: 0 the stored 540 x 960 snapshot of the noisy picture, else a
// stored PNG of that many bytes (noise); the client: 0 the project's, 1 one
// with Thrift's default buffered transport (512-byte reads).
void BM_PoseImageTransfer(benchmark::State& state) {
  const GLuint texture = LocatorTexture();
  if (texture == 0) return state.SkipWithError("no GL context (is DISPLAY set?)");
  if (state.range(0) == 0) {
    SetLocatorCamera(reinterpret_cast<void*>(uintptr_t(texture)));
    UpdateScreenSize(kWidth * 2, kHeight * 2);
    const int before = snapshotsSaved.load();
    TakeScreenShot();
    if (!WaitForSaved(before)) return state.SkipWithError("no \"SaveToPng OK\" line");
  } else {
    std::mt19937 random(5);
    auto* bytes = static_cast<uint8_t*>(std::malloc(size_t(state.range(0))));
    for (int64_t i = 0; i < state.range(0); ++i) bytes[i] = uint8_t(random());
    Singleton<LumoSnapshot>::Instance().Replace(bytes, int32_t(state.range(0)), kWidth, kHeight);
  }
  std::string png;
  int32_t w = 0, h = 0;
  if (!Singleton<LumoSnapshot>::Instance().CopyOut(&png, &w, &h)) return state.SkipWithError("no snapshot stored");
  message::MrcServiceClient* client = Companion::Get(state.range(1) != 0).client();
  state.SetLabel(state.range(1) != 0 ? "Thrift's default transport" : "the project's client");

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  listen(listener, 1);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::thread server([&] {
    const int fd = accept(listener, nullptr, nullptr);
    // As the service's sockets: no Nagle delay on the reply's last segment.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    char request = 0;
    while (recv(fd, &request, 1, 0) == 1) {
      for (size_t sent = 0; sent < png.size();) {
        const ssize_t n = send(fd, png.data() + sent, png.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += size_t(n);
      }
    }
    close(fd);
  });
  const int fd = Connect(ntohs(address.sin_port));
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  std::vector<char> buffer(png.size());
  auto raw = [&] {
    const char request = 1;
    send(fd, &request, 1, MSG_NOSIGNAL);
    for (size_t got = 0; got < png.size();) {
      const ssize_t n = recv(fd, buffer.data() + got, png.size() - got, 0);
      if (n <= 0) break;
      got += size_t(n);
    }
  };
  message::PoseImage image;
  for (int i = 0; i < 50; ++i) {  // both connections' windows grown, both paths warm
    client->GetPoseImage(image);
    raw();
  }
  std::vector<double> thrift, plain;
  bool thriftFirst = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool viaThrift = (turn == 0) == thriftFirst;
      const auto start = std::chrono::steady_clock::now();
      if (viaThrift) {
        client->GetPoseImage(image);
      } else {
        raw();
      }
      (viaThrift ? thrift : plain).push_back(Millis(std::chrono::steady_clock::now() - start));
    }
    thriftFirst = !thriftFirst;
    state.SetIterationTime(thrift.back() / 1000);
  }
  close(fd);
  server.join();
  close(listener);
  if (image.buffer != png) return state.SkipWithError("GetPoseImage gave other bytes");
  std::sort(thrift.begin(), thrift.end());
  std::sort(plain.begin(), plain.end());
  state.counters["png_bytes"] = double(png.size());
  state.counters["get_median_ms"] = thrift[thrift.size() / 2];
  state.counters["raw_median_ms"] = plain[plain.size() / 2];
  state.counters["get_over_raw"] = thrift[thrift.size() / 2] / plain[plain.size() / 2];
  // The fastest of each: what the path costs when nothing else gets in the way.
  state.counters["get_min_ms"] = thrift.front();
  state.counters["raw_min_ms"] = plain.front();
  state.counters["min_get_over_raw"] = thrift.front() / plain.front();
}
BENCHMARK(BM_PoseImageTransfer)
    ->ArgsProduct({{0, 1 << 20, 3600000}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(500);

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

long RssKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::atomic<int32_t> lastCommand{0};
void RecordCommand(int32_t id, float, float, float, float) { lastCommand = id; }

// SendCommand calls on one connection while the host's main thread runs at
// 60 frames a second; then one command on another connection, and the
// frames until it runs.
void BM_SendCommandFlood(benchmark::State& state) {
  const int calls = int(state.range(0));
  const int port = ServerPort();
  SetMrcCommandCallBack(RecordCommand);
  for (auto _ : state) {
    message::CommandData command;
    command.id = 1;
    command.offset.x = 0.1;
    command.camera.fov = 60;
    long growthKb = 0;
    double seconds = 0;
    {
      Client flood(port);
      // Warm: the server's buffers and the allocator's pools exist before the baseline.
      for (int i = 0; i < 1000; ++i) flood->SendCommand(command);
      for (int i = 0; i < 2000; ++i) OnLocatorUpdate();
      const long before = RssKb();
      std::atomic<bool> flooding{true};
      std::thread host([&] {
        auto next = std::chrono::steady_clock::now();
        while (flooding) {
          OnLocatorUpdate();
          next += std::chrono::microseconds(16667);
          std::this_thread::sleep_until(next);
        }
      });
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < calls; ++i) flood->SendCommand(command);
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      growthKb = RssKb() - before;
      flooding = false;
      host.join();
    }
    Client other(port);
    command.id = 2;
    other->SendCommand(command);
    long frames = 0;
    while (lastCommand != 2 && frames < 100'000'000) {
      OnLocatorUpdate();
      ++frames;
    }
    state.counters["growth_KiB"] = double(growthKb);
    state.counters["calls_per_s"] = calls / seconds;
    state.counters["frames_until_other"] = double(frames);
  }
}
BENCHMARK(BM_SendCommandFlood)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond);

// Whether the peer closed the connection within `waitMs` (reads and drops).
bool ClosedWithin(int fd, int waitMs) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, waitMs) <= 0) return false;
  char buffer[256];
  return recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT) <= 0;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A silent peer and one that sends a SendCommand request one byte a second
// hold connections; then new clients connect and call CheckVRAppState.
// Reports the new clients' answer times and when the server dropped each
// held connection (-1: not within the wait).
void BM_HeldConnections(benchmark::State& state) {
  constexpr int kNewClients = 20;
  constexpr int kAnswerWaitMs = 40000;
  constexpr double kDropWaitSeconds = 60;
  const int port = ServerPort();
  for (auto _ : state) {
    const int silent = Connect(port);
    const auto silentSince = std::chrono::steady_clock::now();
    const int slow = Connect(port);
    std::atomic<double> slowCut{-1};
    std::thread slowPeer([&] {
      const auto start = std::chrono::steady_clock::now();
      for (char byte : wire::SendCommandRequest()) {
        if (send(slow, &byte, 1, MSG_NOSIGNAL) != 1 || ClosedWithin(slow, 1000)) {
          slowCut = SecondsSince(start);
          return;
        }
        if (SecondsSince(start) > kDropWaitSeconds) return;
      }
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));  // both held connections are being served
    std::vector<double> ms;
    bool answered = true;
    for (int i = 0; i < kNewClients && answered; ++i) {
      const auto start = std::chrono::steady_clock::now();
      try {
        Client client(port, kAnswerWaitMs);
        client->CheckVRAppState();
        ms.push_back(Millis(std::chrono::steady_clock::now() - start));
      } catch (const std::exception&) {
        answered = false;
      }
    }
    double silentDropped = -1;
    while (SecondsSince(silentSince) < kDropWaitSeconds) {
      if (ClosedWithin(silent, 100)) {
        silentDropped = SecondsSince(silentSince);
        break;
      }
    }
    slowPeer.join();
    close(silent);
    close(slow);
    state.counters["answered"] = double(ms.size());
    state.counters["new_client_max_ms"] = ms.empty() ? -1 : *std::max_element(ms.begin(), ms.end());
    ReportLatencies(state, ms);
    state.counters["silent_dropped_s"] = silentDropped;
    state.counters["slow_cut_s"] = slowCut.load();
  }
}
BENCHMARK(BM_HeldConnections)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // The library's log lines would dominate the round trips on stderr.
  hostlog::Install(Quiet);
  char tmpl[] = "/tmp/lumo-bench-XXXXXX";
  const char* storage = mkdtemp(tmpl);
  if (storage != nullptr) HostDevice_SetStorageRoot(storage);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (storage != nullptr) std::filesystem::remove_all(storage);
  return 0;
}
