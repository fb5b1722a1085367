// Snapshots of the locator texture: read back from a real texture on the
// test's GL context, stored, written to the debug file and served.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "GlContext.h"
#include "LogCapture.h"
#include "ServicePeer.h"
#include "ServiceServer.h"
#include "TempDir.h"
#include "png_encoders.h"

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb_image.h>
#pragma GCC diagnostic pop

namespace {

// Rows bottom first (GL order); every pixel tells its column and row.
std::vector<uint8_t> Pattern(int width, int height, uint8_t salt) {
  std::vector<uint8_t> pixels(size_t(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &pixels[(size_t(y) * width + x) * 4];
      p[0] = uint8_t(x * 3 + salt);
      p[1] = uint8_t(y * 5);
      p[2] = uint8_t(x ^ y);
      p[3] = uint8_t(200 + (y & 1));
    }
  }
  return pixels;
}

struct Decoded {
  int width = 0, height = 0, channels = 0;
  std::vector<uint8_t> rows;  // top row first
};

Decoded Decode(const std::string& png) {
  Decoded d;
  unsigned char* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png.data()), int(png.size()), &d.width,
                                                &d.height, &d.channels, 4);
  if (pixels != nullptr) d.rows.assign(pixels, pixels + size_t(d.width) * d.height * 4);
  stbi_image_free(pixels);
  return d;
}

// GL rows bottom first, turned top row first.
std::vector<uint8_t> Flipped(const std::vector<uint8_t>& glRows, int width, int height) {
  std::vector<uint8_t> out(glRows.size());
  const size_t stride = size_t(width) * 4;
  for (int y = 0; y < height; ++y) {
    std::memcpy(&out[size_t(y) * stride], &glRows[size_t(height - 1 - y) * stride], stride);
  }
  return out;
}

std::string Stored() {
  std::string png;
  int32_t width = 0, height = 0;
  Singleton<LumoSnapshot>::Instance().CopyOut(&png, &width, &height);
  return png;
}

uint8_t* FailingEncoder(const uint8_t*, int32_t, int32_t, int32_t* length) {
  *length = 0;
  return nullptr;
}

// The library's encoder behind a gate that holds every call until opened.
std::mutex gateMutex;
std::condition_variable gateOpened;
bool gateOpen = false;
std::atomic<int> gatedCalls{0};

uint8_t* GatedEncoder(const uint8_t* rgba, int32_t width, int32_t height, int32_t* length) {
  gatedCalls.fetch_add(1);
  std::unique_lock<std::mutex> lock(gateMutex);
  gateOpened.wait(lock, [] { return gateOpen; });
  return LumoSnapshot::EncodePng(rgba, width, height, length);
}

// Smooth rows with noise, flat runs, a stripe pattern and a 1-pixel row: the
// row filters each win somewhere.
std::vector<uint8_t> Mixed(int width, int height, uint32_t seed) {
  std::vector<uint8_t> pixels(size_t(width) * height * 4);
  uint32_t state = seed;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      state = state * 1664525u + 1013904223u;
      uint8_t* p = &pixels[(size_t(y) * width + x) * 4];
      const int band = (y / 7) % 4;
      const uint8_t noise = uint8_t((state >> 24) & 7);
      p[0] = band == 0 ? uint8_t(x * 2 + noise) : band == 1 ? uint8_t(40) : uint8_t(state >> 24);
      p[1] = band == 2 ? uint8_t((x & 4) ? 250 : 5) : uint8_t(y * 3 + noise);
      p[2] = uint8_t((x + y) ^ (band * 50));
      p[3] = band == 3 ? uint8_t(state >> 16) : uint8_t(255);
    }
  }
  return pixels;
}

// Lines the snapshot thread ends each snapshot with.
size_t Outcomes() {
  return logcapture::WithPrefix("LumoLocator::SaveToPng OK").size() + logcapture::WithPrefix("SaveToPng Error!").size();
}

// TakeScreenShot, waited for until the snapshot thread has finished with it.
void Shot() {
  const size_t before = Outcomes();
  TakeScreenShot();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Outcomes() == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(Outcomes(), before) << logcapture::Dump();
}

class Snapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    logcapture::Install();
    HostDevice_SetStorageRoot(storage_.path().c_str());
    ASSERT_TRUE(gl_.ok()) << gl_.error();
    debugFile_ = storage_.File("came_locator_test.png");
  }

  // A texture of w x h as the locator camera, with the screen size to match.
  GLuint Locator(int width, int height, uint8_t salt = 0) {
    pixels_ = Pattern(width, height, salt);
    const GLuint texture = MakeTexture(width, height, pixels_);
    SetLocatorCamera(reinterpret_cast<void*>(uintptr_t(texture)));
    UpdateScreenSize(width * 2, height * 2);
    return texture;
  }

  TempDir storage_;
  GlContext gl_;
  std::string debugFile_;
  std::vector<uint8_t> pixels_;
};

TEST_F(Snapshot, WithoutALocatorTextureNothingHappens) {
  TakeScreenShot();
  EXPECT_EQ(logcapture::WithPrefix("LumoLocator::SaveToPng").size(), 1u) << logcapture::Dump();
  EXPECT_EQ(logcapture::WithPrefix("SaveToPng").size(), 0u);
  EXPECT_FALSE(FileExists(debugFile_));
  EXPECT_EQ(Stored(), "");
}

TEST_F(Snapshot, IsAnRgbaPngWithTheRowsReversedStoredWrittenAndServed) {
  Locator(33, 20);  // an odd width: rows of 132 bytes
  Shot();
  const std::string png = Stored();
  ASSERT_FALSE(png.empty()) << logcapture::Dump();
  EXPECT_EQ(ReadFile(debugFile_), png);
  EXPECT_TRUE(logcapture::Contains("LumoLocator::SaveToPng OK :" + std::to_string(png.size()), 4));
  // IHDR: width, height, bit depth 8, colour type 6 (RGBA).
  ASSERT_GT(png.size(), 26u);
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(png.substr(16, 10), std::string("\0\0\0\x21\0\0\0\x14\x08\x06", 10));
  const Decoded decoded = Decode(png);
  EXPECT_EQ(decoded.width, 33);
  EXPECT_EQ(decoded.height, 20);
  EXPECT_EQ(decoded.channels, 4);
  EXPECT_EQ(decoded.rows, Flipped(pixels_, 33, 20));

  const int port = service::StartOnFreePort();
  ASSERT_GT(port, 0);
  const std::string served = storage_.File("served.png");
  const peer::Result first = peer::RunClient(port, {"pose:" + served});
  EXPECT_EQ(first.output,
            "pose length=" + std::to_string(png.size()) + " w=33 h=20 size=" + std::to_string(png.size()) + "\n");
  EXPECT_EQ(ReadFile(served), png);
  // The picture keeps its own size when the screen changes after it.
  UpdateScreenSize(1080, 1920);
  EXPECT_EQ(peer::RunClient(port, {"pose:" + served}).output, first.output);
  EXPECT_EQ(ReadFile(served), png);
}

TEST_F(Snapshot, ANewSnapshotReplacesTheStoredOneAndTheDebugFile) {
  Locator(16, 8, 0);
  Shot();
  const std::string first = Stored();
  Locator(8, 4, 99);
  Shot();
  const std::string second = Stored();
  ASSERT_FALSE(second.empty());
  EXPECT_NE(first, second);
  EXPECT_EQ(ReadFile(debugFile_), second);
  EXPECT_EQ(Decode(second).rows, Flipped(pixels_, 8, 4));
}

TEST_F(Snapshot, AnEncoderThatReturnsNoDataLeavesNoSnapshotAndNoFile) {
  LumoSnapshot& snapshot = Singleton<LumoSnapshot>::Instance();
  Locator(16, 8);
  snapshot.pngEncoder_ = FailingEncoder;
  Shot();
  EXPECT_EQ(Stored(), "");
  EXPECT_FALSE(FileExists(debugFile_));

  snapshot.pngEncoder_ = &LumoSnapshot::EncodePng;
  Shot();
  const std::string good = Stored();
  ASSERT_FALSE(good.empty());

  snapshot.pngEncoder_ = FailingEncoder;
  logcapture::Clear();
  Shot();
  EXPECT_TRUE(logcapture::Contains("SaveToPng Error! the encoder returned no data", 6)) << logcapture::Dump();
  EXPECT_TRUE(logcapture::WithPrefix("LumoLocator::SaveToPng OK").empty());
  // The store reads as none; the debug file keeps the last real picture.
  EXPECT_EQ(Stored(), "");
  EXPECT_EQ(ReadFile(debugFile_), good);
  const int port = service::StartOnFreePort();
  ASSERT_GT(port, 0);
  EXPECT_EQ(peer::RunClient(port, {"pose:" + storage_.File("served.png")}).output, "pose length=0 w=0 h=0 size=0\n");
}

TEST_F(Snapshot, ATextureWithoutASizeReadsNothingAndKeepsThePreviousSnapshot) {
  const GLuint texture = MakeTexture(4, 4, Pattern(4, 4, 1));
  SetLocatorCamera(reinterpret_cast<void*>(uintptr_t(texture)));
  TakeScreenShot();  // screen size not known yet: 0 x 0
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  EXPECT_TRUE(logcapture::Contains("LumoLocator::SaveToPng no texture size 0 x 0", 4)) << logcapture::Dump();
  EXPECT_EQ(Stored(), "");
  EXPECT_FALSE(FileExists(debugFile_));

  UpdateScreenSize(8, 8);
  Shot();
  const std::string good = Stored();
  ASSERT_FALSE(good.empty());
  for (auto size : {std::pair<int, int>{0, 0}, {1, 1}, {-8, 8}, {8, -8}}) {
    UpdateScreenSize(size.first, size.second);
    TakeScreenShot();
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    EXPECT_EQ(Stored(), good) << size.first << " x " << size.second;
    EXPECT_EQ(ReadFile(debugFile_), good);
  }
}

TEST_F(Snapshot, TheHostsPackStateNeitherBendsTheRowsNorIsLeftChanged) {
  Locator(33, 9);
  // Left this way, glReadPixels would pad rows past the buffer, or write
  // into the pack buffer instead of client memory.
  GLuint packBuffer = 0;
  glGenBuffers(1, &packBuffer);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, packBuffer);
  glBufferData(GL_PIXEL_PACK_BUFFER, 64 * 1024, nullptr, GL_STREAM_READ);
  glPixelStorei(GL_PACK_ALIGNMENT, 8);
  glPixelStorei(GL_PACK_ROW_LENGTH, 100);
  glPixelStorei(GL_PACK_SKIP_ROWS, 2);
  glPixelStorei(GL_PACK_SKIP_PIXELS, 3);
  Shot();
  EXPECT_EQ(Decode(Stored()).rows, Flipped(pixels_, 33, 9));
  GLint value = 0;
  glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &value);
  EXPECT_EQ(GLuint(value), packBuffer);
  glGetIntegerv(GL_PACK_ALIGNMENT, &value);
  EXPECT_EQ(value, 8);
  glGetIntegerv(GL_PACK_ROW_LENGTH, &value);
  EXPECT_EQ(value, 100);
  glGetIntegerv(GL_PACK_SKIP_ROWS, &value);
  EXPECT_EQ(value, 2);
  glGetIntegerv(GL_PACK_SKIP_PIXELS, &value);
  EXPECT_EQ(value, 3);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  glDeleteBuffers(1, &packBuffer);
}

TEST_F(Snapshot, ADebugFileThatCannotBeOpenedStillLeavesTheSnapshotServed) {
  ASSERT_TRUE(std::filesystem::create_directory(debugFile_));  // a folder where the file would go
  Locator(8, 8);
  Shot();
  EXPECT_TRUE(logcapture::Contains("SaveToPng Error!", 4)) << logcapture::Dump();
  const std::string png = Stored();
  ASSERT_FALSE(png.empty());
  const int port = service::StartOnFreePort();
  ASSERT_GT(port, 0);
  const std::string served = storage_.File("served.png");
  EXPECT_EQ(peer::RunClient(port, {"pose:" + served}).exitCode, 0);
  EXPECT_EQ(ReadFile(served), png);
}

TEST_F(Snapshot, ABurstEndsWithTheLastPictureEncodingOneAndKeepingOneWaiting) {
  LumoSnapshot& snapshot = Singleton<LumoSnapshot>::Instance();
  snapshot.pngEncoder_ = GatedEncoder;
  std::vector<std::vector<uint8_t>> pictures;
  for (int i = 0; i < 20; ++i) {
    Locator(16 + i, 8, uint8_t(i * 11));
    pictures.push_back(pixels_);
    TakeScreenShot();  // returns at once: the gate holds the snapshot thread
  }
  {
    std::lock_guard<std::mutex> lock(gateMutex);
    gateOpen = true;
  }
  gateOpened.notify_all();
  const std::vector<uint8_t> last = Flipped(pictures.back(), 16 + 19, 8);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Decode(Stored()).rows != last && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(Decode(Stored()).rows, last) << logcapture::Dump();
  EXPECT_EQ(Decode(Stored()).width, 16 + 19);
  // The first picture was being encoded; of the other 19 only the newest waited.
  EXPECT_LE(gatedCalls.load(), 2);
  EXPECT_EQ(logcapture::WithPrefix("LumoLocator::SaveToPng OK").size(), size_t(gatedCalls.load()));
  EXPECT_EQ(ReadFile(debugFile_), Stored());
  snapshot.pngEncoder_ = &LumoSnapshot::EncodePng;
}

TEST(SnapshotEncoding, GivesTheBytesOfStbImageWritesPerRowChoiceOverLibdeflate) {
  // The encoder the library used before: same filters, same stream, so the
  // same file, decodable by any reader and never larger.
  for (const auto& size : {std::pair<int, int>{1, 1}, {2, 3}, {33, 20}, {257, 64}, {540, 31}}) {
    const std::vector<uint8_t> pixels = Mixed(size.first, size.second, uint32_t(size.first * 31 + size.second));
    int32_t length = 0;
    uint8_t* png = LumoSnapshot::EncodePng(pixels.data(), size.first, size.second, &length);
    int referenceLength = 0;
    uint8_t* reference = bench::EncodePngLibdeflate(pixels.data(), size.first, size.second, 1, -1, &referenceLength);
    ASSERT_NE(png, nullptr);
    ASSERT_NE(reference, nullptr);
    const std::string ours(reinterpret_cast<char*>(png), size_t(length));
    EXPECT_EQ(ours, std::string(reinterpret_cast<char*>(reference), size_t(referenceLength)))
        << size.first << " x " << size.second;
    const Decoded decoded = Decode(ours);
    EXPECT_EQ(decoded.width, size.first);
    EXPECT_EQ(decoded.rows, Flipped(pixels, size.first, size.second));
    std::free(png);
    std::free(reference);
  }
  int32_t length = 7;
  EXPECT_EQ(LumoSnapshot::EncodePng(nullptr, 4, 4, &length), nullptr);
  EXPECT_EQ(length, 0);
}

TEST_F(Snapshot, AThreadWithoutAGlContextTakesNoSnapshot) {
  Locator(8, 8);
  std::thread([] { TakeScreenShot(); }).join();
  EXPECT_TRUE(logcapture::Contains("SaveToPng Error! no current GL context", 6)) << logcapture::Dump();
  EXPECT_EQ(Stored(), "");
  EXPECT_FALSE(FileExists(debugFile_));
}

}  // namespace
