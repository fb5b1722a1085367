/*
 * Compiles a private, static copy of stb_image_write with its built-in deflate, so its code and
 * settings stay separate from any other copy in the program.
 */
#include "png_encoders.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb_image_write.h>
#pragma GCC diagnostic pop

namespace bench {

uint8_t* EncodePngStbDeflate(const uint8_t* rgba, int width, int height, int* length) {
  stbi_flip_vertically_on_write(1);
  return stbi_write_png_to_mem(rgba, width * 4, width, height, 4, length);
}

}  // namespace bench
