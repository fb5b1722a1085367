#include "PngBandEncoder.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <system_error>

#include "ThreadScheduling.h"

namespace {

// Bands shorter than this cost more in flushes and lost history than they
// gain in threads.
constexpr int32_t kMinBandRows = 32;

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

uint32_t Crc(uint32_t crc, const uint8_t* data, size_t length) { return crc32_gzip_refl(crc, data, length); }

// Signature and IHDR before the bands, IEND after them.
constexpr size_t kHead = 8 + 25;
constexpr size_t kTail = 12;
// A band's IDAT chunk: length and type, the zlib header (first band only),
// the deflate bytes, the Adler-32 (last band only), the CRC.
constexpr size_t kChunkHead = 8;
constexpr size_t kZlibHeader = 2;

}  // namespace

struct PngBandEncoder::Band {
  std::vector<uint8_t> filtered;
  std::vector<uint8_t> candidates;
  std::vector<uint8_t> zeros;
  std::vector<uint8_t> chunk;     // the band's whole IDAT chunk, but the last band's Adler-32 and CRC
  std::vector<uint8_t> again;     // a flat band deflated again; swapped with `chunk` when smaller
  std::vector<uint8_t> inflated;  // where the band deflated again is walked through
  size_t chunkLength = 0;         // bytes of `chunk` in use, CRC included
  uint32_t adler = 1;             // of the band's filtered bytes alone
  uint32_t crc = 0;               // over the chunk's type and data so far
  bool ok = false;

  std::unique_ptr<isal_zstream> isal;
  std::vector<uint8_t> isalLevel;
  z_stream zlib{};
  bool zlibReady = false;
  libdeflate_compressor* libdeflate = nullptr;
  z_stream walk{};
  bool walkReady = false;

  ~Band() {
    if (zlibReady) deflateEnd(&zlib);
    if (walkReady) inflateEnd(&walk);
    libdeflate_free_compressor(libdeflate);
  }

  // Deflates `filtered` with libdeflate into `again` from `at` on. libdeflate
  // cannot flush: it always ends on a final block. For a band but the last,
  // that block's final bit is cleared and the empty stored block of a full
  // flush appended; where that block starts and ends is found by inflating
  // the band block by block. The bytes written, or 0.
  size_t DeflateLibdeflate(int level, bool last, size_t at) {
    if (libdeflate == nullptr && (libdeflate = libdeflate_alloc_compressor(level)) == nullptr) return 0;
    const size_t bound = libdeflate_deflate_compress_bound(libdeflate, filtered.size()) + 5;
    if (again.size() < at + bound) again.resize(at + bound);
    uint8_t* out = again.data() + at;
    const size_t length = libdeflate_deflate_compress(libdeflate, filtered.data(), filtered.size(), out, bound - 5);
    if (length == 0 || last) return length;

    if (!walkReady) {
      if (inflateInit2(&walk, -15) != Z_OK) return 0;
      walkReady = true;
    } else if (inflateReset(&walk) != Z_OK) {
      return 0;
    }
    inflated.resize(filtered.size());
    walk.next_in = out;
    walk.avail_in = uInt(length);
    walk.next_out = inflated.data();
    walk.avail_out = uInt(inflated.size());
    size_t lastStart = 0;  // in bits, least significant first as deflate counts them
    size_t lastEnd = 0;
    for (;;) {
      const int rc = inflate(&walk, Z_BLOCK);
      if (rc != Z_OK && rc != Z_STREAM_END) return 0;
      const size_t position = size_t(walk.total_in) * 8 - size_t(walk.data_type & 63);
      const bool atBoundary = (walk.data_type & 128) != 0;
      const bool inLast = (walk.data_type & 64) != 0;
      if (atBoundary && inLast) {
        lastEnd = position;
        break;
      }
      if (atBoundary) lastStart = position;
      if (rc == Z_STREAM_END || walk.avail_in == 0) return 0;
    }
    if (walk.total_out != filtered.size()) return 0;
    out[lastStart / 8] = uint8_t(out[lastStart / 8] & ~(1u << (lastStart % 8)));
    // Three zero bits (not final, stored) after the block, to the byte's end,
    // then the stored block's length 0 and its complement.
    const size_t used = lastEnd / 8;
    out[used] = uint8_t(out[used] & ((1u << (lastEnd % 8)) - 1));
    size_t end = (lastEnd + 3 + 7) / 8;
    if (end > used + 1) out[used + 1] = 0;
    const uint8_t kEmptyStored[4] = {0x00, 0x00, 0xFF, 0xFF};
    std::memcpy(out + end, kEmptyStored, 4);
    return end + 4;
  }

  // Deflates `filtered` into `chunk` from `at` on, ending on a full flush or,
  // for the last band, on the stream's final block. The bytes written, or 0.
  size_t DeflateIsal(int level, bool last, size_t at) {
    if (!isal) {
      isal = std::make_unique<isal_zstream>();
      static const size_t kLevelBuffers[] = {ISAL_DEF_LVL0_DEFAULT, ISAL_DEF_LVL1_DEFAULT, ISAL_DEF_LVL2_DEFAULT,
                                             ISAL_DEF_LVL3_DEFAULT};
      isalLevel.resize(kLevelBuffers[std::clamp(level, 0, 3)]);
    }
    isal_zstream& s = *isal;
    isal_deflate_init(&s);
    s.level = uint32_t(std::clamp(level, 0, 3));
    s.level_buf = isalLevel.empty() ? nullptr : isalLevel.data();
    s.level_buf_size = uint32_t(isalLevel.size());
    s.gzip_flag = IGZIP_DEFLATE;
    s.flush = last ? NO_FLUSH : FULL_FLUSH;
    s.end_of_stream = last ? 1 : 0;
    s.next_in = filtered.data();
    s.avail_in = uint32_t(filtered.size());
    size_t written = at;
    for (;;) {
      s.next_out = chunk.data() + written;
      s.avail_out = uint32_t(std::min<size_t>(chunk.size() - written, UINT32_MAX));
      if (isal_deflate(&s) != COMP_OK) return 0;
      written = size_t(s.next_out - chunk.data());
      const bool finished = last ? s.internal_state.state == ZSTATE_END : s.avail_in == 0 && s.avail_out > 0;
      if (finished) return written - at;
      chunk.resize(chunk.size() + chunk.size() / 2 + 4096);
    }
  }

  // Into `out` from `at` on, as DeflateIsal does. A band deflates with zlib
  // at one level only: the stream is made once and reset.
  size_t DeflateZlib(int level, bool last, size_t at, std::vector<uint8_t>& out) {
    if (!zlibReady) {
      if (deflateInit2(&zlib, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 0;
      zlibReady = true;
    } else if (deflateReset(&zlib) != Z_OK) {
      return 0;
    }
    zlib.next_in = filtered.data();
    zlib.avail_in = uInt(filtered.size());
    size_t written = at;
    for (;;) {
      zlib.next_out = out.data() + written;
      zlib.avail_out = uInt(std::min<size_t>(out.size() - written, UINT_MAX));
      const int rc = deflate(&zlib, last ? Z_FINISH : Z_FULL_FLUSH);
      written = size_t(zlib.next_out - out.data());
      if (rc == Z_STREAM_ERROR) return 0;
      if (last ? rc == Z_STREAM_END : zlib.avail_in == 0 && zlib.avail_out > 0) return written - at;
      out.resize(out.size() + out.size() / 2 + 4096);
    }
  }
};

PngBandEncoder::PngBandEncoder(int threads, Deflater deflater, int level, int flatLevel)
    : deflater_(deflater), level_(level), flatLevel_(flatLevel) {
  for (int i = 0; i < kMaxBands; ++i) bands_.push_back(std::make_unique<Band>());
  if (threads <= 0) threads = DefaultThreads();
  threads = std::min(threads, kMaxBands);
  for (int i = 1; i < threads; ++i) {
    try {
      helpers_.emplace_back(&PngBandEncoder::Helper, this);
    } catch (const std::system_error&) {
      break;  // fewer helpers: the caller takes more bands
    }
  }
  // Each at its own priority and under its name before the first picture.
  std::unique_lock<std::mutex> lock(mutex_);
  helpersReady_.wait(lock, [this] { return readyHelpers_ == helpers_.size(); });
}

PngBandEncoder::~PngBandEncoder() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  jobReady_.notify_all();
  for (std::thread& helper : helpers_) helper.join();
}

int PngBandEncoder::DefaultThreads() {
  // The cores this process may run on, not all the machine has.
  cpu_set_t cores;
  CPU_ZERO(&cores);
  const int allowed = sched_getaffinity(0, sizeof(cores), &cores) == 0 ? CPU_COUNT(&cores) : 0;
  const int count = allowed > 0 ? allowed : int(std::thread::hardware_concurrency());
  return std::clamp(count, 1, kMaxBands);
}

int PngBandEncoder::BandsFor(int32_t height) {
  if (height <= 0) return 0;
  return int(std::clamp<int32_t>((height + kMinBandRows - 1) / kMinBandRows, 1, kMaxBands));
}

void PngBandEncoder::Helper() {
  SetOwnScheduling(ThreadPriority::kBackground);
  prctl(PR_SET_NAME, "LumoMRC_Png", 0, 0, 0);
  uint64_t seen = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  ++readyHelpers_;
  helpersReady_.notify_all();
  for (;;) {
    jobReady_.wait(lock, [&] { return stopping_ || generation_ != seen; });
    if (stopping_) return;
    seen = generation_;
    const Job job = job_;
    lock.unlock();
    TakeBands(job);
    lock.lock();
  }
}

void PngBandEncoder::TakeBands(const Job& job) {
  std::unique_lock<std::mutex> lock(mutex_);
  const uint64_t generation = generation_;
  for (;;) {
    // A band of this job only: a helper late for one job never takes a band
    // of the next with the old one's pixels.
    if (generation_ != generation || nextBand_ >= job.bands) return;
    const int index = nextBand_++;
    lock.unlock();
    EncodeBand(job, index);
    lock.lock();
    if (++bandsDone_ == job.bands) jobDone_.notify_all();
  }
}

void PngBandEncoder::EncodeBand(const Job& job, int index) {
  Band& band = *bands_[size_t(index)];
  band.ok = false;
  const size_t stride = size_t(job.width) * 4;
  const size_t line = stride + 1;
  const int32_t perBand = (job.height + job.bands - 1) / job.bands;
  const int32_t first = perBand * index;
  const int32_t end = std::min(job.height, first + perBand);
  const bool last = index == job.bands - 1;
  // The deflate libraries take a band in one call.
  if (line * size_t(end - first) > size_t(UINT32_MAX) / 2) return;
  try {
    band.filtered.resize(line * size_t(end - first));
    band.candidates.resize(4 * stride);
    band.zeros.assign(stride, 0);
    // GL returns the bottom row first; the PNG starts with the top row.
    for (int32_t y = first; y < end; ++y) {
      const uint8_t* row = job.rgba + stride * size_t(job.height - 1 - y);
      const uint8_t* up = y == 0 ? band.zeros.data() : row + stride;
      FilterRow(row, up, stride, band.candidates.data(), &band.filtered[line * size_t(y - first)]);
    }
    band.adler = isal_adler32(1, band.filtered.data(), band.filtered.size());
    const size_t at = kChunkHead + (index == 0 ? kZlibHeader : 0);
    const size_t room = at + band.filtered.size() + band.filtered.size() / 8 + 1024;
    if (band.chunk.size() < room) band.chunk.resize(room);
    size_t deflated = deflater_ == Deflater::kIsal ? band.DeflateIsal(level_, last, at)
                                                   : band.DeflateZlib(level_, last, at, band.chunk);
    if (deflated == 0) return;
    if (deflater_ == Deflater::kIsal && flatLevel_ > 0 && deflated * kFlatRatio < band.filtered.size()) {
      const size_t again = band.DeflateLibdeflate(flatLevel_, last, at);
      if (again == 0) return;
      if (again < deflated) {
        band.chunk.swap(band.again);
        deflated = again;
      }
    }
    size_t data = at - kChunkHead + deflated;
    if (last) data += 4;  // the Adler-32, written once every band's is known
    if (data > size_t(INT32_MAX) || band.chunk.size() < kChunkHead + data + 4) {
      band.chunk.resize(kChunkHead + data + 4);
    }
    uint8_t* chunk = band.chunk.data();
    PutBigEndian(chunk, uint32_t(data));
    std::memcpy(chunk + 4, "IDAT", 4);
    if (index == 0) {
      chunk[8] = 0x78;  // deflate, 32 KiB window
      chunk[9] = 0x01;  // fastest, no dictionary, check bits
    }
    band.crc = Crc(0, chunk + 4, 4 + at - kChunkHead + deflated);
    band.chunkLength = kChunkHead + data + 4;
    if (!last) PutBigEndian(chunk + kChunkHead + data, band.crc);
    band.ok = true;
  } catch (const std::bad_alloc&) {
    band.ok = false;
  }
}

bool PngBandEncoder::Encode(const uint8_t* rgba, int32_t width, int32_t height, std::vector<uint8_t>* png) {
  if (rgba == nullptr || width <= 0 || height <= 0 || size_t(width) > (size_t(INT32_MAX) - 1) / 4) return false;
  const Job job{rgba, width, height, BandsFor(height)};
  if (helpers_.empty()) {
    for (int i = 0; i < job.bands; ++i) EncodeBand(job, i);
  } else {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = job;
      nextBand_ = 0;
      bandsDone_ = 0;
      ++generation_;
    }
    jobReady_.notify_all();
    TakeBands(job);
    std::unique_lock<std::mutex> lock(mutex_);
    jobDone_.wait(lock, [&] { return bandsDone_ == job.bands; });
  }

  size_t total = kHead + kTail;
  uint32_t adler = 1;
  for (int i = 0; i < job.bands; ++i) {
    const Band& band = *bands_[size_t(i)];
    if (!band.ok) return false;
    total += band.chunkLength;
    adler = i == 0 ? band.adler : uint32_t(adler32_combine(adler, band.adler, z_off_t(band.filtered.size())));
  }
  if (total > size_t(INT32_MAX)) return false;
  try {
    png->resize(total);
  } catch (const std::bad_alloc&) {
    return false;
  }
  uint8_t* out = png->data();
  static const uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  std::memcpy(out, kSignature, 8);
  uint8_t* ihdr = out + 8;
  PutBigEndian(ihdr, 13);
  std::memcpy(ihdr + 4, "IHDR", 4);
  PutBigEndian(ihdr + 8, uint32_t(width));
  PutBigEndian(ihdr + 12, uint32_t(height));
  const uint8_t format[5] = {8, 6, 0, 0, 0};  // 8 bits, RGBA, deflate, adaptive filters, no interlace
  std::memcpy(ihdr + 16, format, 5);
  PutBigEndian(ihdr + 21, Crc(0, ihdr + 4, 17));
  uint8_t* at = out + kHead;
  for (int i = 0; i < job.bands; ++i) {
    Band& band = *bands_[size_t(i)];
    if (i == job.bands - 1) {
      uint8_t* check = band.chunk.data() + band.chunkLength - 8;
      PutBigEndian(check, adler);
      PutBigEndian(check + 4, Crc(band.crc, check, 4));
    }
    std::memcpy(at, band.chunk.data(), band.chunkLength);
    at += band.chunkLength;
  }
  PutBigEndian(at, 0);
  std::memcpy(at + 4, "IEND", 4);
  PutBigEndian(at + 8, Crc(0, at + 4, 4));
  return true;
}
