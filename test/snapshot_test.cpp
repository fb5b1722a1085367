// Snapshots of the locator texture: read back from a real texture on the
// test's GL context, stored, written to the debug file and served.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <spng.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "GlContext.h"
#include "LogCapture.h"
#include "MrcService.h"
#include "MrcServiceHandler.h"
#include "MrcWireSizes.h"
#include "PngBandEncoder.h"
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
  // Four bytes per pixel. The product is computed as size_t from its first factor, so a large
  // picture does not overflow int.
  std::vector<uint8_t> pixels(size_t(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &pixels[(size_t(y) * width + x) * 4];
      // The cast wraps at 256. The salt shifts red alone, enough to make two pictures of the same
      // size differ.
      p[0] = uint8_t(x * 3 + salt);
      p[1] = uint8_t(y * 5);
      p[2] = uint8_t(x ^ y);
      // Alpha is 200 or 201 by row, never 255, so a reader or encoder that drops alpha or makes it
      // opaque is noticed.
      p[3] = uint8_t(200 + (y & 1));
    }
  }
  return pixels;
}

// A decoded PNG. The channel count is the file's own, while the rows have 4 bytes per pixel
// whatever the file holds.
struct Decoded {
  int width = 0, height = 0, channels = 0;
  std::vector<uint8_t> rows;  // top row first
};

// Asks stb_image for 4 channels. Data it cannot decode leaves the rows empty, so a comparison with
// the expected picture fails instead of reading through null.
Decoded Decode(const std::string& png) {
  Decoded d;
  unsigned char* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png.data()), int(png.size()), &d.width,
                                                &d.height, &d.channels, 4);
  if (pixels != nullptr) d.rows.assign(pixels, pixels + size_t(d.width) * d.height * 4);
  stbi_image_free(pixels);
  return d;
}

// Decoded by another library than the one the tests write with: libspng,
// which checks every chunk's CRC and the stream's Adler-32.
Decoded DecodeSpng(const std::string& png) {
  Decoded d;
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(0), &spng_ctx_free);
  spng_set_png_buffer(ctx.get(), png.data(), png.size());
  size_t size = 0;
  spng_ihdr ihdr{};
  if (spng_get_ihdr(ctx.get(), &ihdr) != 0 || spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size) != 0) return d;
  std::vector<uint8_t> rows(size);
  if (spng_decode_image(ctx.get(), rows.data(), rows.size(), SPNG_FMT_RGBA8, 0) != 0) return d;
  d.width = int(ihdr.width);
  d.height = int(ihdr.height);
  d.channels = 4;
  d.rows = std::move(rows);
  return d;
}

// The IDAT chunks of a PNG: their count, and the filtered rows their one
// zlib stream inflates to (empty when zlib finds it broken, its Adler-32
// included).
struct ImageData {
  int chunks = 0;
  std::string rows;
};

ImageData Inflated(const std::string& png) {
  ImageData out;
  std::string stream;
  for (size_t at = 8; at + 12 <= png.size();) {
    const auto* p = reinterpret_cast<const uint8_t*>(png.data() + at);
    const size_t length = size_t(p[0]) << 24 | size_t(p[1]) << 16 | size_t(p[2]) << 8 | p[3];
    if (std::memcmp(p + 4, "IDAT", 4) == 0) {
      ++out.chunks;
      stream.append(png, at + 8, length);
    }
    at += 12 + length;
  }
  z_stream z{};
  inflateInit(&z);
  z.next_in = reinterpret_cast<Bytef*>(stream.data());
  z.avail_in = uInt(stream.size());
  std::string rows;
  char buffer[1 << 16];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof(buffer);
    rc = inflate(&z, Z_NO_FLUSH);
    rows.append(buffer, sizeof(buffer) - z.avail_out);
  }
  inflateEnd(&z);
  if (rc == Z_STREAM_END && z.avail_in == 0) out.rows = std::move(rows);
  return out;
}

// Encodes with `encode`, which returns a malloc'ed file and its length.
template <class Encode>
std::string Owned(Encode encode) {
  int length = 0;
  uint8_t* png = encode(&length);
  std::string bytes = png != nullptr ? std::string(reinterpret_cast<char*>(png), size_t(length)) : std::string();
  std::free(png);
  return bytes;
}

std::string Library(const std::vector<uint8_t>& pixels, int width, int height) {
  return Owned([&](int* length) {
    int32_t l = 0;
    uint8_t* png = LumoSnapshot::EncodePng(pixels.data(), width, height, &l);
    *length = l;
    return png;
  });
}

// The encoder the library had: stb_image_write's rows in one libdeflate stream.
std::string OneStream(const std::vector<uint8_t>& pixels, int width, int height) {
  return Owned([&](int* length) { return bench::EncodePngLibdeflate(pixels.data(), width, height, 1, -1, length); });
}

// A camera's view as a PNG sees it: smooth gradients with a little noise.
std::vector<uint8_t> CameraLike(int width, int height) {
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

// A rendered room: a shaded wall, a tiled floor in perspective, flat boxes;
// no noise. Flat content like this is where deflaters differ most.
std::vector<uint8_t> Rendered(int width, int height) {
  std::vector<uint8_t> p(size_t(width) * height * 4);
  const int horizon = height * 11 / 20;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* px = &p[(size_t(y) * width + x) * 4];
      int shade = 200 - x * 60 / width - y * 30 / height;
      if (y >= horizon) {
        const double depth = double(height - horizon) / double(y - horizon + 1);
        const int u = int((x - width / 2) * depth / (width / 8.0 + 1) + 1000);
        shade = 90 + (y - horizon) * 80 / (height - horizon + 1) - (((u + int(depth * 4)) & 1) ? 40 : 0);
      }
      const bool box = x > width / 8 && x < width * 3 / 8 && y > horizon - height / 6 && y < horizon + height / 10;
      px[0] = uint8_t(std::clamp(box ? 60 + x * 40 / width : shade, 0, 255));
      px[1] = uint8_t(std::clamp(box ? 90 : shade - 10, 0, 255));
      px[2] = uint8_t(std::clamp(box ? 160 : shade - 25, 0, 255));
      px[3] = 255;
    }
  }
  return p;
}

// The library's threads of that name: policy and nice value of each.
struct ThreadPriority {
  int policy = -1;
  int nice = -100;
};
std::vector<ThreadPriority> PrioritiesOf(const std::string& name) {
  std::vector<ThreadPriority> found;
  std::unique_ptr<DIR, int (*)(DIR*)> tasks(opendir("/proc/self/task"), &closedir);
  while (dirent* entry = tasks ? readdir(tasks.get()) : nullptr) {
    const int tid = std::atoi(entry->d_name);
    if (tid <= 0) continue;
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string line;
    if (!std::getline(comm, line) || line != name) continue;
    errno = 0;
    found.push_back({sched_getscheduler(tid), getpriority(PRIO_PROCESS, id_t(tid))});
  }
  return found;
}

// GL rows bottom first, turned top row first.
std::vector<uint8_t> Flipped(const std::vector<uint8_t>& glRows, int width, int height) {
  std::vector<uint8_t> out(glRows.size());
  const size_t stride = size_t(width) * 4;
  for (int y = 0; y < height; ++y) {
    // Output row y comes from input row height - 1 - y: with 20 rows, row 0 is taken from row 19.
    std::memcpy(&out[size_t(y) * stride], &glRows[size_t(height - 1 - y) * stride], stride);
  }
  return out;
}

// The stored PNG as a copy of its own, "" when there is none, so tests can compare it while the
// snapshot thread goes on working.
std::string Stored() {
  std::string png;
  int32_t width = 0, height = 0;
  Singleton<LumoSnapshot>::Instance().CopyOut(&png, &width, &height);
  return png;
}

// Stands in for the encoder through pngEncoder_ and reports failure as the real one does: null and
// a length of 0.
uint8_t* FailingEncoder(const uint8_t*, int32_t, int32_t, int32_t* length) {
  *length = 0;
  return nullptr;
}

// The library's encoder behind a gate that holds every call until opened.
std::mutex gateMutex;
// Waited on with gateMutex and gateOpen. The flag, not the signal, decides, so a call that arrives
// after the opening passes straight through.
std::condition_variable gateOpened;
bool gateOpen = false;
// Atomic because the snapshot thread counts while the test thread reads.
std::atomic<int> gatedCalls{0};

// Counts before it waits, so a call held at the gate is already included. Once through, the result
// is the real encoder's.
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
  // A fixed seed makes the same picture on every run; the generator relies on unsigned
  // wrap-around.
  uint32_t state = seed;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      state = state * 1664525u + 1013904223u;
      uint8_t* p = &pixels[(size_t(y) * width + x) * 4];
      // Bands of 7 rows: 0-6 are band 0, 7-13 band 1, 14-20 band 2, 21-27 band 3, and row 28
      // starts again with band 0. A picture needs more than 21 rows to hold all four.
      const int band = (y / 7) % 4;
      // Noise of 0 to 7 from the top byte, since the low bits of such a generator repeat after
      // short periods.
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
  // Counts failures too, so a snapshot whose encoding or debug file fails still counts as
  // finished.
  return logcapture::WithPrefix("LumoLocator::SaveToPng OK").size() + logcapture::WithPrefix("SaveToPng Error!").size();
}

// TakeScreenShot (or what else takes one), waited for until the snapshot
// thread has finished with it.
void Shot(void (*take)() = TakeScreenShot) {
  // Must be read before the shot: a quick snapshot thread could finish first and its line would be
  // taken for an old one.
  const size_t before = Outcomes();
  take();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Outcomes() == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Stops this helper, not the test that called it. Calls that are turned down before the snapshot
  // thread gets work log no outcome, so tests of those use TakeScreenShot directly and don't wait.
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
    // Kept so that the test can compare the decoded snapshot with what went into the texture; the
    // next call replaces it.
    pixels_ = Pattern(width, height, salt);
    const GLuint texture = MakeTexture(width, height, pixels_);
    // The pointer carries the texture's GL name as a number; it is not an address.
    SetLocatorCamera(reinterpret_cast<void*>(uintptr_t(texture)));
    // The snapshot's size is half the screen's, so a 33 x 20 texture needs a screen of 66 x 40.
    UpdateScreenSize(width * 2, height * 2);
    return texture;
  }

  TempDir storage_;
  GlContext gl_;
  std::string debugFile_;
  std::vector<uint8_t> pixels_;
};

TEST_F(Snapshot, WithoutALocatorTextureNothingHappens) {
  // Called directly because no outcome line will come: Shot would wait its full 10 seconds and
  // fail.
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
  // The file must hold the same bytes as the store, not a second encoding.
  EXPECT_EQ(ReadFile(debugFile_), png);
  EXPECT_TRUE(logcapture::Contains("LumoLocator::SaveToPng OK :" + std::to_string(png.size()), 4));
  // IHDR: width, height, bit depth 8, colour type 6 (RGBA).
  ASSERT_GT(png.size(), 26u);
  // A PNG begins with 8 signature bytes and a 4-byte chunk length, which puts the chunk's name at
  // 12 and its data at 16. The sizes are big-endian: 0x21 is 33 and 0x14 is 20.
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
  // Runs the event callback on this thread, which has the context, as the host's render thread
  // would.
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
  // Smaller than the first picture, so a debug file that was not cut to the new length would keep
  // old bytes at its end and fail the comparison.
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
  // The encoder is a member of the singleton, so the change lasts until another one is set.
  snapshot.pngEncoder_ = FailingEncoder;
  Shot();
  EXPECT_EQ(Stored(), "");
  EXPECT_FALSE(FileExists(debugFile_));

  snapshot.pngEncoder_ = &LumoSnapshot::EncodePng;
  Shot();
  const std::string good = Stored();
  ASSERT_FALSE(good.empty());

  // Failing again now that a good picture exists: the store must give it up, not go on serving it
  // as if it were new.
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
  // The width and height are cleared together with the bytes, so a client does not get a size
  // without a picture.
  EXPECT_EQ(peer::RunClient(port, {"pose:" + storage_.File("served.png")}).output, "pose length=0 w=0 h=0 size=0\n");
}

TEST_F(Snapshot, ATextureWithoutASizeReadsNothingAndKeepsThePreviousSnapshot) {
  const GLuint texture = MakeTexture(4, 4, Pattern(4, 4, 1));
  SetLocatorCamera(reinterpret_cast<void*>(uintptr_t(texture)));
  TakeScreenShot();  // screen size not known yet: 0 x 0
  // GL keeps an error until it is asked for, so this also catches a read that was tried with a
  // size of 0.
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  EXPECT_TRUE(logcapture::Contains("LumoLocator::SaveToPng no texture size 0 x 0", 4)) << logcapture::Dump();
  EXPECT_EQ(Stored(), "");
  EXPECT_FALSE(FileExists(debugFile_));

  // Half of 8 x 8 is the texture's 4 x 4, so this shot succeeds and leaves a picture for the loop
  // to protect.
  UpdateScreenSize(8, 8);
  Shot();
  const std::string good = Stored();
  ASSERT_FALSE(good.empty());
  // 1 x 1 halves to 0 x 0 in whole numbers, and a negative side is no size even when the other
  // side is valid. Each must be turned down before the store or the file is touched.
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
  // Different textures on units 0 and 3, so putting a binding back on the wrong unit shows.
  const GLuint unit0Texture = MakeSolidTexture(2, 2, 1, 2, 3);
  const GLuint unit3Texture = MakeSolidTexture(2, 2, 4, 5, 6);
  glBindTexture(GL_TEXTURE_2D, unit0Texture);
  struct Row {
    const char* item;
    GLenum query;
    GLint value;
  };
  // One table serves both checks: that the state was really set before the shot, and that it is
  // the same afterwards.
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
    // A setting that did not take would leave the comparison after the shot without meaning.
    // Starting from -1 exposes a query that wrote nothing.
    ASSERT_EQ(value, row.value) << "set up: " << row.item;
  }

  Shot();
  // With the host's settings a row of 33 pixels would not take its 132 bytes: an alignment of 8
  // alone makes it 136, and a row length of 100 pixels makes it 400.
  EXPECT_EQ(Decode(Stored()).rows, Flipped(pixels_, 33, 9));
  for (const Row& row : rows) {
    GLint value = -1;
    glGetIntegerv(row.query, &value);
    EXPECT_EQ(value, row.value) << row.item;
  }
  // The 2D binding query answers for the active unit alone, so unit 0 needs a check of its own. It
  // comes after the loop because it changes the active unit, which the loop checks.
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
  // The store does not depend on the file: a failed write costs the debug copy and nothing else.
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
  // Following the first link would overwrite an existing file; following the second would create a
  // new one where it points. Both must be refused.
  for (const Case& c : {Case{"to a file", precious}, Case{"dangling", storage_.File("made-through-the-link")}}) {
    // Removes the link itself, not what it points to; in the first round there is nothing to
    // remove, which is no error.
    std::filesystem::remove(debugFile_);
    std::filesystem::create_symlink(c.target, debugFile_);
    logcapture::Clear();
    Shot();
    EXPECT_TRUE(logcapture::Contains("SaveToPng Error!", 4)) << c.link << "\n" << logcapture::Dump();
    EXPECT_FALSE(Stored().empty()) << c.link << ": the snapshot is served all the same";
    // The link must still be there: it is neither followed nor replaced by a regular file.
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
  // The snapshot was stored before its debug file was written: the other
  // thread's bytes replaced it, and the file still came whole.
  EXPECT_EQ(Stored(), std::string("another", 8));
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
  // Stored first, then its debug file, then its line.
  auto finished = [&] {
    return Decode(Stored()).rows == last &&
           logcapture::WithPrefix("LumoLocator::SaveToPng OK").size() == size_t(gatedCalls.load());
  };
  while (!finished() && std::chrono::steady_clock::now() < deadline) {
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

TEST(SnapshotEncoding, BandsJoinIntoOneStreamOfStbImageWritesRowsThatDecodesToTheSourcePixels) {
  // One encoder for every picture: what it keeps from one to the next
  // (buffers, deflate states) never shows in the next.
  PngBandEncoder shared(PngBandEncoder::kMaxBands);
  // Heights of one band, of several with a short last one, and of every band.
  for (const auto& size :
       {std::pair<int, int>{1, 1}, {2, 3}, {33, 20}, {257, 64}, {540, 31}, {64, 257}, {17, 1000}, {540, 960}}) {
    for (const bool flat : {false, true}) {
      SCOPED_TRACE(std::to_string(size.first) + " x " + std::to_string(size.second) + (flat ? " rendered" : " mixed"));
      const std::vector<uint8_t> pixels = flat
                                              ? Rendered(size.first, size.second)
                                              : Mixed(size.first, size.second, uint32_t(size.first * 31 + size.second));
      const std::string ours = Library(pixels, size.first, size.second);
      const std::string reference = OneStream(pixels, size.first, size.second);
      ASSERT_FALSE(ours.empty());
      // One stream whose Adler-32 zlib accepts, across every band's chunk, of
      // the rows stb_image_write filters.
      const ImageData data = Inflated(ours);
      EXPECT_EQ(data.chunks, PngBandEncoder::BandsFor(size.second));
      EXPECT_FALSE(data.rows.empty());
      EXPECT_TRUE(data.rows == Inflated(reference).rows);
      const Decoded decoded = DecodeSpng(ours);
      EXPECT_EQ(decoded.width, size.first);
      EXPECT_EQ(decoded.height, size.second);
      EXPECT_TRUE(decoded.rows == Flipped(pixels, size.first, size.second));
      // However many threads share the bands, the same file.
      std::vector<uint8_t> banded;
      ASSERT_TRUE(shared.Encode(pixels.data(), size.first, size.second, &banded));
      EXPECT_TRUE(std::string(banded.begin(), banded.end()) == ours);
    }
  }
  int32_t length = 7;
  EXPECT_EQ(LumoSnapshot::EncodePng(nullptr, 4, 4, &length), nullptr);
  EXPECT_EQ(length, 0);
}

TEST(SnapshotEncoding, IsAtMostFivePercentLargerThanOneLibdeflateStream) {
  const int width = 540, height = 960;
  for (const bool flat : {false, true}) {
    SCOPED_TRACE(flat ? "rendered" : "camera-like");
    const std::vector<uint8_t> pixels = flat ? Rendered(width, height) : CameraLike(width, height);
    const std::string ours = Library(pixels, width, height);
    const std::string reference = OneStream(pixels, width, height);
    ASSERT_FALSE(reference.empty());
    EXPECT_GT(ours.size(), size_t(0));
    EXPECT_LE(double(ours.size()), 1.05 * double(reference.size())) << ours.size() << " against " << reference.size();
  }
}

TEST_F(Snapshot, EncodesOnThreadsOfItsOwnAtBackgroundPriority) {
  // The host's render thread often runs raised (SCHED_FIFO where allowed):
  // what it starts must not take that priority with it.
  sched_param raised{};
  raised.sched_priority = 1;
  const bool fifo = pthread_setschedparam(pthread_self(), SCHED_FIFO, &raised) == 0;
  Locator(64, 256);
  Shot();
  sched_param normal{};
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
  if (!fifo) std::printf("note: SCHED_FIFO not allowed here; the nice value alone is checked\n");

  const std::vector<ThreadPriority> snap = PrioritiesOf("LumoMRC_Snap");
  const std::vector<ThreadPriority> bands = PrioritiesOf("LumoMRC_Png");
  ASSERT_EQ(snap.size(), size_t(1));
  EXPECT_EQ(bands.size() + 1, size_t(PngBandEncoder::DefaultThreads()));
  std::vector<ThreadPriority> all = snap;
  all.insert(all.end(), bands.begin(), bands.end());
  for (const ThreadPriority& thread : all) {
    EXPECT_EQ(thread.policy, SCHED_OTHER);
    EXPECT_EQ(thread.nice, 10);
  }
  // Started once: a second snapshot starts no thread.
  Shot();
  EXPECT_EQ(PrioritiesOf("LumoMRC_Png").size(), bands.size());
  EXPECT_EQ(DecodeSpng(Stored()).rows, Flipped(pixels_, 64, 256));
}

TEST_F(Snapshot, APngLargerThanEveryClientReadsIsNotStored) {
  Locator(8, 8);
  Shot();
  ASSERT_FALSE(Stored().empty());
  std::filesystem::remove(debugFile_);
  // Noise does not compress: 2048 x 2048 gives a PNG of more than 16 MiB.
  const int side = 2048;
  std::mt19937 random(3);
  pixels_.resize(size_t(side) * side * 4);
  for (uint8_t& byte : pixels_) byte = uint8_t(random());
  const GLuint texture = MakeTexture(side, side, pixels_);
  SetLocatorCamera(reinterpret_cast<void*>(uintptr_t(texture)));
  UpdateScreenSize(side * 2, side * 2);
  Shot();
  const std::vector<LogLine> refused = logcapture::WithPrefix("SaveToPng Error! a PNG of");
  ASSERT_EQ(refused.size(), size_t(1)) << logcapture::Dump();
  EXPECT_EQ(refused[0].priority, 6);
  EXPECT_NE(refused[0].text.find("larger than the " + std::to_string(mrcwire::kMaxSnapshotBytes) + " bytes"),
            std::string::npos);
  // Neither the picture nor an older one passing for it.
  EXPECT_EQ(Stored(), "");
  EXPECT_FALSE(FileExists(debugFile_));
}

TEST_F(Snapshot, TheLargestSnapshotStoredIsFetchedWholeByTheLibrarysClient) {
  const int port = service::StartOnFreePort();
  ASSERT_GT(port, 0) << logcapture::Dump();
  std::string largest(size_t(mrcwire::kMaxSnapshotBytes), '\0');
  for (size_t i = 0; i < largest.size(); i += 4093) largest[i] = char(i >> 12);
  service::StoreSnapshot(largest, 1920, 1080);
  auto socket = std::make_shared<apache::thrift::transport::TSocket>("127.0.0.1", port, mrcwire::ClientConfiguration());
  auto transport = mrcwire::ClientTransport(socket);
  auto protocol = std::make_shared<apache::thrift::protocol::TBinaryProtocol>(
      transport, mrcwire::kClientStringLimit, mrcwire::kClientContainerLimit, false, true);
  message::MrcServiceClient client(protocol);
  transport->open();
  // Twice on one connection: what a client reads is counted per reply.
  for (int i = 0; i < 2; ++i) {
    message::PoseImage image;
    client.GetPoseImage(image);
    EXPECT_TRUE(image.buffer == largest);
  }
}

// Counts the reads a transport above it makes.
class CountingTransport : public apache::thrift::transport::TVirtualTransport<CountingTransport> {
 public:
  explicit CountingTransport(std::shared_ptr<apache::thrift::transport::TMemoryBuffer> bytes)
      : bytes_(std::move(bytes)) {}
  uint32_t read(uint8_t* buf, uint32_t len) {
    ++reads;
    return bytes_->read(buf, len);
  }
  bool isOpen() const override { return true; }
  int reads = 0;

 private:
  std::shared_ptr<apache::thrift::transport::TMemoryBuffer> bytes_;
};

TEST(SnapshotTransfer, TheLibrarysClientsReadAPictureInLargeReads) {
  // A megabyte as GetPoseImage's reply carries it, read as a client reads it.
  const std::string picture(size_t(1) << 20, 'p');
  auto bytes = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  apache::thrift::protocol::TBinaryProtocol(bytes).writeBinary(picture);
  auto counting = std::make_shared<CountingTransport>(bytes);
  auto transport = mrcwire::ClientTransport(counting);
  apache::thrift::protocol::TBinaryProtocol protocol(transport, mrcwire::kClientStringLimit,
                                                     mrcwire::kClientContainerLimit, false, true);
  std::string read;
  protocol.readBinary(read);
  EXPECT_TRUE(read == picture);
  // At least 64 KiB a read: at most 16 and the length's, not the 2049 of 512 bytes each.
  EXPECT_LE(counting->reads, 18);
}

TEST_F(Snapshot, AThreadWithoutAGlContextTakesNoSnapshot) {
  Locator(8, 8);
  // A GL context is current on one thread at a time, so the new thread has none although the
  // fixture's exists. The refusal is logged before TakeScreenShot returns, so joining the thread
  // is wait enough.
  std::thread([] { TakeScreenShot(); }).join();
  EXPECT_TRUE(logcapture::Contains("SaveToPng Error! no current GL context", 6)) << logcapture::Dump();
  EXPECT_EQ(Stored(), "");
  EXPECT_FALSE(FileExists(debugFile_));
}

}  // namespace
