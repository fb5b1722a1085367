#include "LumoLocator.h"

#include <EGL/egl.h>
#include <GLES3/gl3.h>
#include <libdeflate.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/system_properties.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TSimpleServer.h>
#include <thrift/transport/TServerSocket.h>
#include <thrift/transport/TSocket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Export.h"
#include "Log.h"
#include "LumoConfig.h"
#include "MrcServiceHandler.h"
#include "PlatformSeams.h"
#include "ThreadManager.h"

// stb_image_write's PNG writer, private to this file, its deflate done by
// libdeflate (LumoDeflate, with the snapshot code below).
static unsigned char* LumoDeflate(unsigned char* data, int length, int* outLength, int quality);
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBIW_ZLIB_COMPRESS LumoDeflate
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb_image_write.h>
#pragma GCC diagnostic pop

uint8_t* pngData_ = nullptr;
int32_t pngLen_ = 0;
std::mutex pngMutex_;

void LumoLocator::Init() {}

void LumoLocator::SetLocatorCamera(void* handle) {
  // The host passes a GL texture name in a pointer-sized handle.
  locatorTexture_ = static_cast<int32_t>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle)));
  LOGI("SetLocatorCamera::SetLocatorCamera:%d", int(locatorTexture_));
}

glm::vec2 LumoLocator::GetTextureSize() {
  const float w = static_cast<float>(textureWidth_.load());
  const float h = static_cast<float>(textureHeight_.load());
  LOGI("GetTextureSize:%f   %f", double(w), double(h));
  return glm::vec2(w, h);
}

void LumoLocator::SetTextureSize(int32_t width, int32_t height) {
  textureWidth_ = width / 2;
  textureHeight_ = height / 2;
}

void LumoLocator::UpdatePosOffset(float horizontal, float vertical) {
  LOGI("UpdatePosOffset:%f   %f", double(horizontal), double(vertical));
  LumoConfig& config = Singleton<LumoConfig>::Instance();
  const int32_t texWidth = textureWidth_;
  const int32_t texHeight = textureHeight_;
  if (texHeight == 0) {
    // No screen size yet: the picture width would be a division by zero.
    LOGE("UpdatePosOffset Error! texture size %d x %d", int(texWidth), int(texHeight));
    return;
  }
  const float planeDistance = config.planeDistance;
  const double t = std::tan(((double(config.fov.load()) * 0.5) * 3.1415926) / 180);
  const float h = static_cast<float>(t * planeDistance + t * planeDistance);
  const float w = (static_cast<float>(texWidth) * h) / static_cast<float>(texHeight);
  const float offsetY = -(h * vertical);
  const float r = -(w * horizontal) / planeDistance;
  const float yaw = static_cast<float>(double(std::atan(r) * 180.0f) / 3.1415926);
  if (!std::isfinite(offsetY) || !std::isfinite(yaw)) {
    LOGE("UpdatePosOffset Error! result not finite: %f %f", double(offsetY), double(yaw));
    return;
  }
  config.offsetY = offsetY;
  config.yaw = yaw;
  LOGI("UpdatePosOffset result:%f, %f  %f, %f  %f  %f", double(planeDistance), double(w), double(h),
       double(config.offsetX), double(config.offsetY), double(config.yaw));
  config.Save();
}

LUMO_EXPORT void SetLocatorCamera(void* handle) { Singleton<LumoLocator>::Instance().SetLocatorCamera(handle); }

LUMO_EXPORT void SetMrcCommandCallBack(MrcCommandCallback callback) {
  LumoLocator& locator = Singleton<LumoLocator>::Instance();
  locator.commandCallback_ = callback;
  LOGI("SetCommandCallBack:%p", reinterpret_cast<void*>(callback));
}

LUMO_EXPORT void SetAppPageState(int32_t state) {
  LumoLocator& locator = Singleton<LumoLocator>::Instance();
  locator.pageState_ = state;
  LOGI("SetPageState:%d", int(state));
}

LUMO_EXPORT void StartService() { Singleton<LumoLocator>::Instance().StartService(9292); }

LUMO_EXPORT void StartTestClient(const char* host, int port) {
  Singleton<LumoLocator>::Instance().StartTestClient(host, port);
}

LUMO_EXPORT void TakeScreenShot() { Singleton<LumoLocator>::Instance().SaveToPng(); }

// ---- snapshot, server and test client ---------------------------------------

namespace {

using apache::thrift::server::TSimpleServer;
using apache::thrift::transport::TServerSocket;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransportException;

constexpr const char* kPortProperty = "persist.sys.mrc.port";
constexpr const char* kSnapshotFile = "/storage/emulated/0/came_locator_test.png";
constexpr const char* kTestClientFile = "/storage/emulated/0/came_locator_test2.png";
constexpr int kTestClientDelayMs = 10;

// The server serves one connection at a time: a companion that vanished
// without closing (Wi-Fi lost, phone asleep) would hold it for good. Keepalive
// frees it within about half a minute; a live peer answers the probes.
constexpr int kKeepAliveIdleSeconds = 10;
constexpr int kKeepAliveIntervalSeconds = 5;
constexpr int kKeepAliveProbes = 3;
// Keepalive only probes an idle connection; the user time-out gives a reply
// left unacknowledged by a vanished peer the same bound.
constexpr unsigned kUnackedTimeoutMs = (kKeepAliveIdleSeconds + kKeepAliveIntervalSeconds * kKeepAliveProbes) * 1000;

// A test client stuck on a silent server would keep a worker for good (and
// with two workers the compositor's render loop could never start).
constexpr int kTestClientConnectTimeoutMs = 5000;
constexpr int kTestClientIoTimeoutMs = 10000;

// Far above any GL implementation's texture size limit: larger is no texture.
constexpr int32_t kMaxTextureSide = 16384;
// libdeflate's level for the snapshot, which is taken on the host's render
// thread: its fastest, still several times faster than stb_image_write's own
// deflate at level 8 and with a smaller PNG (bench_service).
constexpr int kDeflateLevel = 1;

bool WriteWholeFile(const std::string& path, const uint8_t* data, size_t size) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!file) return false;
  const bool written = size == 0 || std::fwrite(data, 1, size, file.get()) == size;
  return std::fclose(file.release()) == 0 && written;
}

// atoi's reading of the property (leading space, a sign, digits up to the
// first other character; none gives 0) without atoi's undefined overflow:
// out-of-range numbers saturate, and no port accepts them.
int PortProperty() {
  char value[PROP_VALUE_MAX] = {0};
  __system_property_get(kPortProperty, value);
  const long parsed = std::strtol(value, nullptr, 10);
  return static_cast<int>(std::clamp<long>(parsed, INT_MIN, INT_MAX));
}

void EnableKeepAlive(THRIFT_SOCKET fd) {
  const int on = 1;
  const int idle = kKeepAliveIdleSeconds;
  const int interval = kKeepAliveIntervalSeconds;
  const int probes = kKeepAliveProbes;
  const unsigned unacked = kUnackedTimeoutMs;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval)) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes)) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacked, sizeof(unacked)) != 0) {
    LOGE("InitSDKService keepalive Error! %s", std::strerror(errno));
  }
}

// The server task: keeps its worker for as long as it serves.
void ServeMrc(int port) {
  std::shared_ptr<MrcServiceHandler> handler;
  std::shared_ptr<apache::thrift::TProcessor> processor;
  try {
    handler = std::make_shared<MrcServiceHandler>();
    processor = std::make_shared<message::MrcServiceProcessor>(handler);
  } catch (...) {
    LOGE("InitSDKService Error!");
    return;
  }
  try {
    if (port < 0 || port > 65535) throw TTransportException(TTransportException::BAD_ARGS, "port out of range");
    auto serverSocket = std::make_shared<TServerSocket>(port);
    serverSocket->setAcceptCallback(EnableKeepAlive);
    TSimpleServer server(processor, serverSocket, std::make_shared<mrcwire::RequestBoundedTransportFactory>(),
                         mrcwire::ServerProtocolFactory());
    server.serve();
  } catch (const std::exception& e) {
    LOGE("InitSDKService Error!");
    LOGI("InitSDKService: %s", e.what());
  } catch (...) {
    LOGE("InitSDKService Error!");
  }
}

// The test-client task: one GetPoseImage, its buffer written to a file.
void FetchOneImage(const std::string& host, int port) {
  try {
    auto socket = std::make_shared<TSocket>(host, port, mrcwire::ClientConfiguration());
    socket->setConnTimeout(kTestClientConnectTimeoutMs);
    socket->setRecvTimeout(kTestClientIoTimeoutMs);
    socket->setSendTimeout(kTestClientIoTimeoutMs);
    auto protocol = std::make_shared<apache::thrift::protocol::TBinaryProtocol>(
        socket, mrcwire::kClientStringLimit, mrcwire::kClientContainerLimit, false, true);
    message::MrcServiceClient client(protocol);
    socket->open();
    LOGI("LumoLocator::test client start");
    std::this_thread::sleep_for(std::chrono::milliseconds(kTestClientDelayMs));
    message::PoseImage image;
    client.GetPoseImage(image);
    LOGI("LumoLocator::test GetPoseImage %d", int(image.length));
    if (!WriteWholeFile(DevicePath(kTestClientFile), reinterpret_cast<const uint8_t*>(image.buffer.data()),
                        image.buffer.size())) {
      LOGI("SaveToPng Error!");
      return;
    }
    LOGI("LumoLocator::test save");
  } catch (...) {
    LOGE("test client Error!");
  }
}

}  // namespace

// stb_image_write's zlib stream, made by libdeflate; malloc'ed as stb frees it.
static unsigned char* LumoDeflate(unsigned char* data, int length, int* outLength, int /*quality*/) {
  std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> compressor(
      libdeflate_alloc_compressor(kDeflateLevel), &libdeflate_free_compressor);
  if (!compressor || length < 0) return nullptr;
  const size_t bound = libdeflate_zlib_compress_bound(compressor.get(), static_cast<size_t>(length));
  auto* out = static_cast<unsigned char*>(std::malloc(bound));
  if (out == nullptr) return nullptr;
  const size_t written = libdeflate_zlib_compress(compressor.get(), data, static_cast<size_t>(length), out, bound);
  if (written == 0 || written > size_t(INT_MAX)) {
    std::free(out);
    return nullptr;
  }
  *outLength = static_cast<int>(written);
  return out;
}

void LumoLocator::ReadBackTexture(uint32_t texture, int32_t width, int32_t height, uint8_t* out) {
  // The host's pack state would decide the row layout (an alignment of 8 or
  // a row length pads rows past the buffer) or send the pixels into a bound
  // pack buffer; tightly packed rows into client memory, then restored.
  GLint packBuffer = 0, alignment = 4, rowLength = 0, skipPixels = 0, skipRows = 0;
  glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &packBuffer);
  glGetIntegerv(GL_PACK_ALIGNMENT, &alignment);
  glGetIntegerv(GL_PACK_ROW_LENGTH, &rowLength);
  glGetIntegerv(GL_PACK_SKIP_PIXELS, &skipPixels);
  glGetIntegerv(GL_PACK_SKIP_ROWS, &skipRows);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  glPixelStorei(GL_PACK_SKIP_PIXELS, 0);
  glPixelStorei(GL_PACK_SKIP_ROWS, 0);

  GLuint framebuffer = 0;
  glGenFramebuffers(1, &framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, out);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &framebuffer);

  glBindBuffer(GL_PIXEL_PACK_BUFFER, static_cast<GLuint>(packBuffer));
  glPixelStorei(GL_PACK_ALIGNMENT, alignment);
  glPixelStorei(GL_PACK_ROW_LENGTH, rowLength);
  glPixelStorei(GL_PACK_SKIP_PIXELS, skipPixels);
  glPixelStorei(GL_PACK_SKIP_ROWS, skipRows);
}

uint8_t* LumoLocator::EncodePng(const uint8_t* rgba, int32_t width, int32_t height, int32_t* length) {
  // GL returns the bottom row first; the PNG starts with the top row.
  stbi_flip_vertically_on_write(1);
  int written = 0;
  unsigned char* png = stbi_write_png_to_mem(rgba, width * 4, width, height, 4, &written);
  *length = png != nullptr ? written : 0;
  return png;
}

void LumoLocator::SaveToPng() {
  LOGI("LumoLocator::SaveToPng");
  const auto texture = static_cast<uint32_t>(locatorTexture_.load());
  if (texture == 0) return;
  const int32_t width = textureWidth_;
  const int32_t height = textureHeight_;
  if (width <= 0 || height <= 0 || width > kMaxTextureSide || height > kMaxTextureSide) {
    // Before the screen size is known there is nothing to read back, and a
    // PNG without pixels is no picture: the stored snapshot stays.
    LOGI("LumoLocator::SaveToPng no texture size %d x %d", int(width), int(height));
    return;
  }
  if (eglGetCurrentContext() == EGL_NO_CONTEXT) {
    LOGE("SaveToPng Error! no current GL context");
    return;
  }

  // Zeroed, so that a read-back that fails never puts stale heap bytes on
  // the network.
  std::vector<uint8_t> pixels;
  try {
    pixels.assign(size_t(width) * size_t(height) * 4, 0);
  } catch (const std::bad_alloc&) {
    LOGE("SaveToPng Error! no memory for %d x %d", int(width), int(height));
    return;
  }
  ReadBackTexture(texture, width, height, pixels.data());

  int32_t length = 0;
  uint8_t* png = pngEncoder_.load()(pixels.data(), width, height, &length);
  if (png == nullptr || length <= 0) {
    // The snapshot then reads as none rather than as a stale or empty file.
    std::free(png);
    png = nullptr;
    length = 0;
    LOGE("SaveToPng Error! the encoder returned no data");
  }
  uint8_t* previous = nullptr;
  {
    std::lock_guard<std::mutex> lock(pngMutex_);
    previous = pngData_;
    pngData_ = png;
    pngLen_ = length;
  }
  std::free(previous);
  pixels = std::vector<uint8_t>();
  if (png == nullptr) return;

  // Only this thread replaces the snapshot, so png stays valid here.
  if (WriteWholeFile(DevicePath(kSnapshotFile), png, static_cast<size_t>(length))) {
    LOGI("LumoLocator::SaveToPng OK :%d", int(length));
  } else {
    LOGI("SaveToPng Error!");
  }
}

void LumoLocator::StartService(int port) {
  const int configured = PortProperty();
  if (configured != 0) port = configured;
  LOGI("LumoLocator::StartService %d", port);
  Singleton<ThreadManager>::Instance().CommitWork(ServeMrc, port);
}

void LumoLocator::StartTestClient(const char* host, int port) {
  // The host may release its text as soon as this returns.
  std::string hostCopy = host != nullptr ? host : "";
  Singleton<ThreadManager>::Instance().CommitWork(FetchOneImage, std::move(hostCopy), port);
}
