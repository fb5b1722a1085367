// PNG encoders to measure against the library's: stb_image_write as it
// comes (its own deflate at level 8), its PNG writer with libdeflate at a
// given level, and libspng. All flip the rows as the snapshot does.
#pragma once

#include <cstdint>

namespace bench {

// malloc'ed PNG, or null.
uint8_t* EncodePngStbDeflate(const uint8_t* rgba, int width, int height, int* length);
// `filter` -1 chooses the row filter per row (the default), 0..4 forces one.
uint8_t* EncodePngLibdeflate(const uint8_t* rgba, int width, int height, int level, int filter, int* length);

// libspng with zlib's run-length strategy; `filter` 0..4 forces one, 5 lets
// libspng choose per row.
uint8_t* EncodePngSpng(const uint8_t* rgba, int width, int height, int filter, int* length);

}  // namespace bench
