#include "LumoSnapshot.h"

#include <GLES3/gl3.h>
#include <fcntl.h>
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
#include "MrcWireSizes.h"
#include "PngBandEncoder.h"
#include "ThreadScheduling.h"

namespace {

constexpr const char* kThreadName = "LumoMRC_Snap";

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
  try {
    PngBandEncoder encoder(1);
    std::vector<uint8_t> png;
    if (!encoder.Encode(rgba, width, height, &png)) return nullptr;
    auto* copy = static_cast<uint8_t*>(std::malloc(png.size()));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, png.data(), png.size());
    *length = static_cast<int32_t>(png.size());
    return copy;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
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

LumoSnapshot::Bytes LumoSnapshot::Store(Bytes png, int32_t width, int32_t height) {
  if (!png || png->empty()) {
    png.reset();
    width = height = 0;
  }
  std::lock_guard<std::mutex> lock(pngMutex_);
  const bool stored = png != nullptr;
  pngData_.swap(png);
  pngLen_ = pngData_ ? static_cast<int32_t>(pngData_->size()) : 0;
  pngWidth_ = width;
  pngHeight_ = height;
  if (stored) storedCount_.fetch_add(1, std::memory_order_release);
  return png;
}

void LumoSnapshot::Replace(uint8_t* png, int32_t length, int32_t width, int32_t height) {
  Bytes bytes;
  if (png != nullptr && length > 0) {
    try {
      bytes = std::make_shared<std::vector<uint8_t>>(png, png + length);
    } catch (const std::bad_alloc&) {
      bytes.reset();
    }
  }
  std::free(png);
  // The replaced bytes go here, outside the lock.
  Store(std::move(bytes), width, height);
}

bool LumoSnapshot::CopyOut(std::string* png, int32_t* width, int32_t* height) {
  std::lock_guard<std::mutex> lock(pngMutex_);
  if (!pngData_ || pngLen_ <= 0) return false;
  png->assign(reinterpret_cast<const char*>(pngData_->data()), static_cast<size_t>(pngLen_));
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
  // Its helper threads and every band's buffers live as long as this thread.
  std::unique_ptr<PngBandEncoder> encoder;
  try {
    encoder = std::make_unique<PngBandEncoder>();
  } catch (const std::bad_alloc&) {
    LOGE("SaveToPng Error! no memory for the encoder");
  }
  std::unique_lock<std::mutex> lock(workMutex_);
  for (;;) {
    workReady_.wait(lock, [this] { return stopping_ || !pending_.pixels.empty(); });
    if (stopping_) return;
    Pending job = std::move(pending_);
    pending_ = Pending();
    lock.unlock();
    if (encoder) {
      Encode(job, *encoder);
    } else {
      Store(nullptr, 0, 0);
    }
    lock.lock();
    spare_ = std::move(job.pixels);  // one buffer kept, whatever the rate
  }
}

void LumoSnapshot::Encode(const Pending& job, PngBandEncoder& encoder) {
  Bytes png = std::move(recycled_);
  const PngEncoder hook = pngEncoder_.load();
  bool encoded = false;
  try {
    if (!png) png = std::make_shared<std::vector<uint8_t>>();
    if (hook == &LumoSnapshot::EncodePng) {
      encoded = encoder.Encode(job.pixels.data(), job.width, job.height, png.get());
    } else {
      int32_t length = 0;
      std::unique_ptr<uint8_t, void (*)(void*)> bytes(hook(job.pixels.data(), job.width, job.height, &length),
                                                      &std::free);
      encoded = bytes && length > 0;
      if (encoded) png->assign(bytes.get(), bytes.get() + length);
    }
  } catch (const std::bad_alloc&) {
    encoded = false;
  }
  if (!encoded || png->empty()) {
    // The snapshot then reads as none rather than as a stale or empty file.
    LOGE("SaveToPng Error! the encoder returned no data");
    Store(nullptr, 0, 0);
    recycled_ = std::move(png);
    return;
  }
  if (png->size() > size_t(mrcwire::kMaxSnapshotBytes)) {
    // No client could fetch it; an older picture would pass for this one.
    LOGE("SaveToPng Error! a PNG of %zu bytes for %d x %d is larger than the %d bytes a companion reads", png->size(),
         int(job.width), int(job.height), mrcwire::kMaxSnapshotBytes);
    Store(nullptr, 0, 0);
    recycled_ = std::move(png);
    return;
  }
  // Served first; the debug file then comes from this thread's own reference.
  Bytes previous = Store(png, job.width, job.height);
  const bool written = WriteFile(Singleton<LumoStorage>::Instance().SnapshotFile(), png->data(), png->size());
  const int32_t length = static_cast<int32_t>(png->size());
  // Nothing else holds the replaced bytes: they take the next PNG.
  recycled_ = std::move(previous);
  if (written) {
    LOGI("LumoLocator::SaveToPng OK :%d", int(length));
  } else {
    LOGI("SaveToPng Error!");
  }
}
