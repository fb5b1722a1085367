// Snapshots of the locator texture: read back from a real texture on the
// test's GL context, stored, written to the debug file and served.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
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

// TakeScreenShot (or what else takes one), waited for until the snapshot
// thread has finished with it.
void Shot(void (*take)() = TakeScreenShot) {
  const size_t before = Outcomes();
  take();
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
    // No Java host to ask for a folder of the app's own: the shared folder is
    // writable, as before Android 11 or with all-files access.
    HostDevice_SetScopedStorage(nullptr);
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

TEST_F(Snapshot, RenderEventTwoTakesOneOnTheRenderThread) {
  Locator(12, 6);
  Shot([] { GetRenderEventFunc()(2); });
  EXPECT_FALSE(logcapture::Contains("Event with id:2 not supported!")) << logcapture::Dump();
  const std::string png = Stored();
  ASSERT_FALSE(png.empty()) << logcapture::Dump();
  EXPECT_TRUE(logcapture::Contains("LumoLocator::SaveToPng OK :" + std::to_string(png.size()), 4));
  EXPECT_EQ(Decode(png).rows, Flipped(pixels_, 12, 6));
  EXPECT_EQ(ReadFile(debugFile_), png);
  // A snapshot is no reason to make the compositor (which starts recording).
  EXPECT_TRUE(logcapture::WithPrefix("LumoJavaPlugin::EnableMRC").empty()) << logcapture::Dump();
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

TEST_F(Snapshot, TheHostsGlStateNeitherBendsTheRowsNorIsLeftChanged) {
  Locator(33, 9);
  // The engine's state in the middle of its frame, every item distinct from
  // its default. Left this way, glReadPixels would pad rows past the buffer
  // or write into the pack buffer instead of client memory.
  GLuint framebuffers[2] = {0, 0};
  glGenFramebuffers(2, framebuffers);
  GLuint packBuffer = 0;
  glGenBuffers(1, &packBuffer);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, packBuffer);
  glBufferData(GL_PIXEL_PACK_BUFFER, 64 * 1024, nullptr, GL_STREAM_READ);
  const GLuint unit0Texture = MakeSolidTexture(2, 2, 1, 2, 3);
  const GLuint unit3Texture = MakeSolidTexture(2, 2, 4, 5, 6);
  glBindTexture(GL_TEXTURE_2D, unit0Texture);
  struct Row {
    const char* item;
    GLenum query;
    GLint value;
  };
  const Row rows[] = {
      {"draw framebuffer", GL_DRAW_FRAMEBUFFER_BINDING, GLint(framebuffers[0])},
      {"read framebuffer", GL_READ_FRAMEBUFFER_BINDING, GLint(framebuffers[1])},
      {"pixel pack buffer", GL_PIXEL_PACK_BUFFER_BINDING, GLint(packBuffer)},
      {"pack alignment", GL_PACK_ALIGNMENT, 8},
      {"pack row length", GL_PACK_ROW_LENGTH, 100},
      {"pack skip rows", GL_PACK_SKIP_ROWS, 2},
      {"pack skip pixels", GL_PACK_SKIP_PIXELS, 3},
      {"active texture unit", GL_ACTIVE_TEXTURE, GL_TEXTURE3},
      {"2D texture of that unit", GL_TEXTURE_BINDING_2D, GLint(unit3Texture)},
  };
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, framebuffers[0]);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffers[1]);
  glPixelStorei(GL_PACK_ALIGNMENT, 8);
  glPixelStorei(GL_PACK_ROW_LENGTH, 100);
  glPixelStorei(GL_PACK_SKIP_ROWS, 2);
  glPixelStorei(GL_PACK_SKIP_PIXELS, 3);
  glActiveTexture(GL_TEXTURE3);
  glBindTexture(GL_TEXTURE_2D, unit3Texture);
  for (const Row& row : rows) {
    GLint value = -1;
    glGetIntegerv(row.query, &value);
    ASSERT_EQ(value, row.value) << "set up: " << row.item;
  }

  Shot();
  EXPECT_EQ(Decode(Stored()).rows, Flipped(pixels_, 33, 9));
  for (const Row& row : rows) {
    GLint value = -1;
    glGetIntegerv(row.query, &value);
    EXPECT_EQ(value, row.value) << row.item;
  }
  glActiveTexture(GL_TEXTURE0);
  GLint unit0 = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &unit0);
  EXPECT_EQ(GLuint(unit0), unit0Texture) << "2D texture of unit 0";
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));

  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  glDeleteFramebuffers(2, framebuffers);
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

TEST_F(Snapshot, ALinkPlantedAsTheDebugFileIsNotFollowed) {
  Locator(8, 8);
  const std::string precious = storage_.File("precious.txt");
  WriteFile(precious, "precious\n");
  struct Case {
    const char* link;
    std::string target;
  };
  for (const Case& c : {Case{"to a file", precious}, Case{"dangling", storage_.File("made-through-the-link")}}) {
    std::filesystem::remove(debugFile_);
    std::filesystem::create_symlink(c.target, debugFile_);
    logcapture::Clear();
    Shot();
    EXPECT_TRUE(logcapture::Contains("SaveToPng Error!", 4)) << c.link << "\n" << logcapture::Dump();
    EXPECT_FALSE(Stored().empty()) << c.link << ": the snapshot is served all the same";
    EXPECT_TRUE(std::filesystem::is_symlink(debugFile_)) << c.link;
  }
  EXPECT_EQ(ReadFile(precious), "precious\n");
  EXPECT_FALSE(FileExists(storage_.File("made-through-the-link")));
}

TEST_F(Snapshot, AReplaceWhileTheDebugFileIsWrittenFreesNothingBeingWritten) {
  // The debug file is a pipe the test drains: the snapshot thread is still
  // in its write when another thread replaces the stored snapshot.
  ASSERT_EQ(mkfifo(debugFile_.c_str(), 0600), 0);
  const int reader = open(debugFile_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // Noise: a PNG several times what the pipe holds, so the write blocks.
  const int width = 256, height = 256;
  std::mt19937 random(7);
  pixels_.resize(size_t(width) * height * 4);
  for (uint8_t& byte : pixels_) byte = uint8_t(random());
  const GLuint texture = MakeTexture(width, height, pixels_);
  SetLocatorCamera(reinterpret_cast<void*>(uintptr_t(texture)));
  UpdateScreenSize(width * 2, height * 2);
  const size_t before = Outcomes();
  TakeScreenShot();

  std::string written;
  char chunk[4096];
  bool replaced = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd fd{reader, POLLIN, 0};
    poll(&fd, 1, 10);
    const ssize_t n = read(reader, chunk, sizeof(chunk));
    if (n > 0) {
      if (!replaced) {
        std::thread([] {
          auto* other = static_cast<uint8_t*>(std::malloc(8));
          std::memcpy(other, "another", 8);
          Singleton<LumoSnapshot>::Instance().Replace(other, 8, 1, 1);
        }).join();
        replaced = true;
      }
      written.append(chunk, size_t(n));
    } else if (n == 0 && !written.empty()) {
      break;  // the writer closed the file
    }
  }
  close(reader);
  while (Outcomes() == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(replaced) << logcapture::Dump();
  ASSERT_GT(written.size(), size_t(256 * 1024)) << logcapture::Dump();
  EXPECT_TRUE(logcapture::Contains("LumoLocator::SaveToPng OK :" + std::to_string(written.size()), 4))
      << logcapture::Dump();
  EXPECT_EQ(Decode(written).rows, Flipped(pixels_, width, height));
  // The snapshot finished last, so it is the one stored.
  EXPECT_EQ(Stored(), written);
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
