#include "LumoSnapshot.h"

#include <GLES3/gl3.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>

#include "Log.h"
#include "LumoStorage.h"
#include "ThreadScheduling.h"

namespace {

constexpr const char* kThreadName = "LumoMRC_Snap";

// libdeflate's fastest level: several times faster than stb_image_write's own
// deflate at level 8, with a smaller file (bench_service compares them).
constexpr int kDeflateLevel = 1;

// 16-bit lanes: every intermediate fits, and vectors hold twice as many.
inline int16_t Abs16(int16_t v) { return v < 0 ? int16_t(-v) : v; }

unsigned SummedMagnitude(const uint8_t* __restrict bytes, size_t length) {
  unsigned sum = 0;
  for (size_t i = 0; i < length; ++i) sum += unsigned(Abs16(int16_t(int8_t(bytes[i]))));
  return sum;
}

// One PNG row filtered the way stb_image_write chooses (the filter of least
// summed magnitude of the bytes read as signed, the lower type on a tie), the
// candidates made in loops that the compiler vectorises. `up` is the row
// above, zeros for the first row (where the PNG's filters see zeros too).
// Kept out of line: inlined into its caller, GCC no longer vectorises it
// (half the encoding time).
__attribute__((noinline)) void FilterRow(const uint8_t* __restrict row, const uint8_t* __restrict up, size_t stride,
                                         uint8_t* __restrict candidates, uint8_t* __restrict out) {
  uint8_t* __restrict sub = candidates;
  uint8_t* __restrict upf = candidates + stride;
  uint8_t* __restrict avg = candidates + 2 * stride;
  uint8_t* __restrict paeth = candidates + 3 * stride;
  for (size_t i = 0; i < 4; ++i) {  // no pixel to the left
    const int x = row[i], b = up[i];
    sub[i] = uint8_t(x);
    upf[i] = uint8_t(x - b);
    avg[i] = uint8_t(x - (b >> 1));
    paeth[i] = uint8_t(x - b);  // the Paeth predictor of (0, b, 0) is b
  }
  for (size_t i = 4; i < stride; ++i) {
    const int16_t x = row[i], a = row[i - 4], b = up[i], c = up[i - 4];
    sub[i] = uint8_t(x - a);
    upf[i] = uint8_t(x - b);
    avg[i] = uint8_t(x - ((a + b) >> 1));
    const int16_t pa = Abs16(int16_t(b - c));
    const int16_t pb = Abs16(int16_t(a - c));
    const int16_t pc = Abs16(int16_t(a + b - 2 * c));
    // & rather than &&: no branch in the loop.
    const int16_t predicted = ((pa <= pb) & (pa <= pc)) ? a : (pb <= pc ? b : c);
    paeth[i] = uint8_t(x - predicted);
  }
  const unsigned sums[5] = {SummedMagnitude(row, stride), SummedMagnitude(sub, stride), SummedMagnitude(upf, stride),
                            SummedMagnitude(avg, stride), SummedMagnitude(paeth, stride)};
  int type = 0;
  for (int t = 1; t < 5; ++t) {
    if (sums[t] < sums[type]) type = t;
  }
  out[0] = uint8_t(type);
  std::memcpy(out + 1, type == 0 ? row : candidates + size_t(type - 1) * stride, stride);
}

void PutBigEndian(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// A chunk's CRC covers its type and data, which start 4 bytes into it.
void PutCrc(uint8_t* chunk, size_t dataLength) {
  PutBigEndian(chunk + 8 + dataLength, uint32_t(libdeflate_crc32(0, chunk + 4, dataLength + 4)));
}

}  // namespace

void LumoSnapshot::ReadBackTexture(uint32_t texture, int32_t width, int32_t height, uint8_t* out) {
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

  // Only the read binding changes, and goes back to the host's framebuffer:
  // the host draws on after this, into what it had bound.
  GLint readFramebuffer = 0;
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &readFramebuffer);
  GLuint framebuffer = 0;
  glGenFramebuffers(1, &framebuffer);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
  glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, out);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(readFramebuffer));
  glDeleteFramebuffers(1, &framebuffer);

  glBindBuffer(GL_PIXEL_PACK_BUFFER, static_cast<GLuint>(packBuffer));
  glPixelStorei(GL_PACK_ALIGNMENT, alignment);
  glPixelStorei(GL_PACK_ROW_LENGTH, rowLength);
  glPixelStorei(GL_PACK_SKIP_PIXELS, skipPixels);
  glPixelStorei(GL_PACK_SKIP_ROWS, skipRows);
}

uint8_t* LumoSnapshot::EncodePng(const uint8_t* rgba, int32_t width, int32_t height, int32_t* length) {
  *length = 0;
  if (rgba == nullptr || width <= 0 || height <= 0) return nullptr;
  const size_t stride = size_t(width) * 4;
  const size_t line = stride + 1;
  std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> compressor(
      libdeflate_alloc_compressor(kDeflateLevel), &libdeflate_free_compressor);
  if (!compressor) return nullptr;
  uint8_t* png = nullptr;
  size_t total = 0;
  try {
    // GL returns the bottom row first; the PNG starts with the top row.
    std::vector<uint8_t> filtered(line * size_t(height));
    std::vector<uint8_t> candidates(4 * stride);
    const std::vector<uint8_t> zeros(stride, 0);
    for (int32_t y = 0; y < height; ++y) {
      const uint8_t* row = rgba + stride * size_t(height - 1 - y);
      const uint8_t* up = y == 0 ? zeros.data() : row + stride;
      FilterRow(row, up, stride, candidates.data(), &filtered[line * size_t(y)]);
    }
    // Signature, IHDR (13 bytes of data), IDAT, IEND: 57 bytes around the stream.
    constexpr size_t kIdat = 8 + 25;
    const size_t bound = libdeflate_zlib_compress_bound(compressor.get(), filtered.size());
    png = static_cast<uint8_t*>(std::malloc(bound + 57));
    if (png == nullptr) return nullptr;
    const size_t stream =
        libdeflate_zlib_compress(compressor.get(), filtered.data(), filtered.size(), png + kIdat + 8, bound);
    total = stream + 57;
    if (stream == 0 || total > size_t(INT32_MAX)) {
      std::free(png);
      return nullptr;
    }
    static const uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    std::memcpy(png, kSignature, 8);
    uint8_t* ihdr = png + 8;
    PutBigEndian(ihdr, 13);
    std::memcpy(ihdr + 4, "IHDR", 4);
    PutBigEndian(ihdr + 8, uint32_t(width));
    PutBigEndian(ihdr + 12, uint32_t(height));
    const uint8_t format[5] = {8, 6, 0, 0, 0};  // 8 bits, RGBA, deflate, adaptive filters, no interlace
    std::memcpy(ihdr + 16, format, 5);
    PutCrc(ihdr, 13);
    uint8_t* idat = png + kIdat;
    PutBigEndian(idat, uint32_t(stream));
    std::memcpy(idat + 4, "IDAT", 4);
    PutCrc(idat, stream);
    uint8_t* iend = idat + 12 + stream;
    PutBigEndian(iend, 0);
    std::memcpy(iend + 4, "IEND", 4);
    PutCrc(iend, 0);
  } catch (const std::bad_alloc&) {
    std::free(png);
    return nullptr;
  }
  *length = static_cast<int32_t>(total);
  return png;
}

bool LumoSnapshot::WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  // Shared storage: a link planted where the file goes must not send the
  // bytes elsewhere, and the descriptor must not leak into children.
  struct File {
    int fd;
    ~File() {
      if (fd >= 0) close(fd);
    }
  } file{open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666)};
  if (file.fd < 0) return false;
  for (size_t done = 0; done < size;) {
    const ssize_t n = write(file.fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  const int fd = file.fd;
  file.fd = -1;
  return close(fd) == 0;
}

void LumoSnapshot::Replace(uint8_t* png, int32_t length, int32_t width, int32_t height) {
  if (png == nullptr || length <= 0) {
    std::free(png);
    png = nullptr;
    length = width = height = 0;
  }
  uint8_t* previous = nullptr;
  {
    std::lock_guard<std::mutex> lock(pngMutex_);
    previous = pngData_;
    pngData_ = png;
    pngLen_ = length;
    pngWidth_ = width;
    pngHeight_ = height;
  }
  std::free(previous);
}

bool LumoSnapshot::CopyOut(std::string* png, int32_t* width, int32_t* height) {
  std::lock_guard<std::mutex> lock(pngMutex_);
  if (pngData_ == nullptr || pngLen_ <= 0) return false;
  png->assign(reinterpret_cast<const char*>(pngData_), static_cast<size_t>(pngLen_));
  *width = pngWidth_;
  *height = pngHeight_;
  return true;
}

void LumoSnapshot::StopWorker() {
  {
    std::lock_guard<std::mutex> lock(workMutex_);
    stopping_ = true;
    pending_ = Pending();
  }
  workReady_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void LumoSnapshot::Submit(std::vector<uint8_t> pixels, int32_t width, int32_t height) {
  {
    std::lock_guard<std::mutex> lock(workMutex_);
    if (stopping_) return;
    // Pixels still waiting are replaced; their buffer serves the next
    // read-back instead of being freed on the caller's thread.
    pending_.pixels.swap(pixels);
    if (spare_.empty()) spare_.swap(pixels);
    pending_.width = width;
    pending_.height = height;
    if (!worker_.joinable()) {
      try {
        worker_ = std::thread(&LumoSnapshot::Run, this);
      } catch (const std::system_error&) {
        pending_ = Pending();
        LOGE("SaveToPng Error! no snapshot thread");
        return;
      }
    }
  }
  workReady_.notify_one();
  // Made once the thread runs, so destroyed at exit before what was made
  // earlier: the thread stops while everything it uses still exists.
  struct JoinAtExit {
    LumoSnapshot* snapshot;
    ~JoinAtExit() { snapshot->StopWorker(); }
  };
  static JoinAtExit joinAtExit{this};
}

std::vector<uint8_t> LumoSnapshot::TakeSpareBuffer() {
  std::vector<uint8_t> buffer;
  std::lock_guard<std::mutex> lock(workMutex_);
  buffer.swap(spare_);
  return buffer;
}

void LumoSnapshot::Run() {
  SetOwnScheduling(ThreadPriority::kBackground);
  prctl(PR_SET_NAME, kThreadName, 0, 0, 0);
  std::unique_lock<std::mutex> lock(workMutex_);
  for (;;) {
    workReady_.wait(lock, [this] { return stopping_ || !pending_.pixels.empty(); });
    if (stopping_) return;
    Pending job = std::move(pending_);
    pending_ = Pending();
    lock.unlock();
    Encode(job);
    lock.lock();
    spare_ = std::move(job.pixels);  // one buffer kept, whatever the rate
  }
}

void LumoSnapshot::Encode(const Pending& job) {
  int32_t length = 0;
  uint8_t* png = pngEncoder_.load()(job.pixels.data(), job.width, job.height, &length);
  if (png == nullptr || length <= 0) {
    // The snapshot then reads as none rather than as a stale or empty file.
    LOGE("SaveToPng Error! the encoder returned no data");
    Replace(nullptr, 0, 0, 0);
    std::free(png);
    return;
  }
  // Written before it is stored: once stored, any thread's Replace may free it.
  const bool written = WriteFile(Singleton<LumoStorage>::Instance().SnapshotFile(), png, static_cast<size_t>(length));
  Replace(png, length, job.width, job.height);
  if (written) {
    LOGI("LumoLocator::SaveToPng OK :%d", int(length));
  } else {
    LOGI("SaveToPng Error!");
  }
}
