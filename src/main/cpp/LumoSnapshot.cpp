#include "LumoSnapshot.h"

#include <GLES3/gl3.h>
#include <libdeflate.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// libdeflate's level for the snapshot: its fastest, still several times
// faster than stb_image_write's own deflate at level 8 and with a smaller PNG
// (bench_service).
constexpr int kDeflateLevel = 1;

}  // namespace

// stb_image_write's PNG writer, private to this file, its deflate done by
// libdeflate.
static unsigned char* LumoDeflate(unsigned char* data, int length, int* outLength, int quality);
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBIW_ZLIB_COMPRESS LumoDeflate
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb_image_write.h>
#pragma GCC diagnostic pop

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

uint8_t* LumoSnapshot::EncodePng(const uint8_t* rgba, int32_t width, int32_t height, int32_t* length) {
  // GL returns the bottom row first; the PNG starts with the top row.
  stbi_flip_vertically_on_write(1);
  int written = 0;
  unsigned char* png = stbi_write_png_to_mem(rgba, width * 4, width, height, 4, &written);
  *length = png != nullptr ? written : 0;
  return png;
}

bool LumoSnapshot::WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!file) return false;
  const bool written = size == 0 || std::fwrite(data, 1, size, file.get()) == size;
  return std::fclose(file.release()) == 0 && written;
}

LumoSnapshot::~LumoSnapshot() { std::free(pngData_); }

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
