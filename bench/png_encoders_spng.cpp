/*
 * Encodes through libspng into a memory buffer that the library allocates. Options and header go
 * into the context first, then one call encodes a flipped copy of the pixels and finalizes the
 * PNG. The context is released on every return path.
 */
#include <spng.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "png_encoders.h"

namespace bench {

uint8_t* EncodePngSpng(const uint8_t* rgba, int width, int height, int filter, int* length) {
  // Indexed by `filter`, which must therefore be 0..5: 4 gives Paeth, 5 the per-row choice.
  static const int kChoices[] = {SPNG_FILTER_CHOICE_NONE, SPNG_FILTER_CHOICE_SUB,   SPNG_FILTER_CHOICE_UP,
                                 SPNG_FILTER_CHOICE_AVG,  SPNG_FILTER_CHOICE_PAETH, SPNG_FILTER_CHOICE_ALL};
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(SPNG_CTX_ENCODER), &spng_ctx_free);
  if (!ctx) return nullptr;
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_STRATEGY, Z_RLE);
  spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, kChoices[filter]);
  spng_ihdr ihdr{};
  ihdr.width = uint32_t(width);
  ihdr.height = uint32_t(height);
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(ctx.get(), &ihdr);
  // libspng reads rows top first: flip them as the snapshot does.
  const size_t stride = size_t(width) * 4;
  auto* flipped = static_cast<uint8_t*>(std::malloc(stride * size_t(height)));
  if (flipped == nullptr) return nullptr;
  // With height 960, output row 0 takes input row 959 and output row 959 takes row 0.
  for (int y = 0; y < height; ++y) std::memcpy(flipped + stride * y, rgba + stride * (height - 1 - y), stride);
  const int error = spng_encode_image(ctx.get(), flipped, stride * size_t(height), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  std::free(flipped);
  if (error != 0) return nullptr;
  size_t size = 0;
  int bufferError = 0;
  // This call passes ownership to the caller, so the PNG outlives the context.
  void* png = spng_get_png_buffer(ctx.get(), &size, &bufferError);
  *length = int(size);
  return static_cast<uint8_t*>(png);
}

}  // namespace bench
