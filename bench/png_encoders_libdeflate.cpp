/*
 * Builds a private stb_image_write whose zlib step is swapped for libdeflate, while row filtering
 * and chunk writing stay stb's.
 */
#include <libdeflate.h>

#include <cstdlib>

#include "png_encoders.h"

namespace {

// Carries the level into Deflate, whose signature stb fixes.
int deflateLevel = 6;  // the benchmark's thread only

// The result must come from malloc, since stb releases it with free once the data is copied into
// the PNG.
unsigned char* Deflate(unsigned char* data, int length, int* outLength, int /*quality*/) {
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(deflateLevel);
  if (compressor == nullptr) return nullptr;
  const size_t bound = libdeflate_zlib_compress_bound(compressor, size_t(length));
  auto* out = static_cast<unsigned char*>(std::malloc(bound));
  const size_t written = out != nullptr ? libdeflate_zlib_compress(compressor, data, size_t(length), out, bound) : 0;
  libdeflate_free_compressor(compressor);
  // A failed malloc and a failed compression both arrive here as 0; free accepts the null of the
  // first case.
  if (written == 0) {
    std::free(out);
    return nullptr;
  }
  *outLength = int(written);
  return out;
}

}  // namespace

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBIW_ZLIB_COMPRESS Deflate
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb_image_write.h>
#pragma GCC diagnostic pop

namespace bench {

uint8_t* EncodePngLibdeflate(const uint8_t* rgba, int width, int height, int level, int filter, int* length) {
  deflateLevel = level;
  stbi_write_force_png_filter = filter;
  stbi_flip_vertically_on_write(1);
  return stbi_write_png_to_mem(rgba, width * 4, width, height, 4, length);
}

}  // namespace bench
