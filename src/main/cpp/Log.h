// Every line of the library goes to the Android log under one tag.
//
// LOGI and LOGE format with printf. Lines of calls the host makes every frame
// use LogInfoFast instead: it asks liblog first whether an info line of the
// tag would be written at all (so a filtered line costs no formatting, as
// with LOGI), then formats the parts without printf, to the same text as
// "%d" and "%f" give, and hands liblog the finished line.
#pragma once

#include <android/log.h>

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#define LUMO_LOG_TAG "MRCTool"
#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, LUMO_LOG_TAG, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, LUMO_LOG_TAG, __VA_ARGS__)

namespace lumolog {

// Whether liblog would write an info line of the library's tag (the default
// is liblog's own for printed lines). Older device liblogs cannot tell: the
// line is then formatted and liblog decides.
inline bool InfoLoggable() {
#if !defined(__ANDROID__) || __ANDROID_API__ >= 30
  return __android_log_is_loggable(ANDROID_LOG_INFO, LUMO_LOG_TAG, ANDROID_LOG_VERBOSE) != 0;
#else
  return true;
#endif
}

// A line built from text, integers ("%d") and reals ("%f": fixed, 6 decimals).
class Line {
 public:
  Line() { text_[0] = '\0'; }

  // Text parts are literals: their length is known here, so the copy is a
  // few moves.
  template <size_t N>
  Line& Append(const char (&text)[N]) {
    return Append(text, N - 1);
  }
  Line& Append(const char* text, size_t length) {
    const size_t room = kCapacity - used_;
    const size_t n = length < room ? length : room;
    std::memcpy(text_ + used_, text, n);
    used_ += n;
    text_[used_] = '\0';
    return *this;
  }
  Line& Append(double value) {
    // to_chars in fixed notation with a precision writes what printf's %f does.
    return Put(std::to_chars(text_ + used_, text_ + kCapacity, value, std::chars_format::fixed, 6));
  }
  Line& Append(float value) {
    // A float times 10^6 is exact in a double (24 bits times 15625 * 2^6),
    // so rounding that product to an integer in the current mode rounds the
    // exact value as %f does, ties to even included. The range and the sign
    // are read from the bits and the rounding is nearbyint's: builds with
    // -ffast-math (common on devices) may fold arithmetic rounding tricks away
    // and assume that no value is NaN, infinite or a negative zero.
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    constexpr uint32_t kTwoTo32 = 0x4f800000;  // the bits of 2^32f
    if ((bits & 0x7fffffffu) >= kTwoTo32 || kCapacity - used_ < 19) return Append(double(value));
    const double scaled = std::fabs(double(value)) * 1e6;
    const uint64_t units = uint64_t(std::nearbyint(scaled));
    char* out = text_ + used_;
    if (bits >> 31) *out++ = '-';
    out = std::to_chars(out, text_ + kCapacity, units / 1000000).ptr;
    *out++ = '.';
    uint32_t fraction = uint32_t(units % 1000000);
    for (int i = 5; i >= 0; --i) {
      out[i] = char('0' + fraction % 10);
      fraction /= 10;
    }
    used_ = size_t(out + 6 - text_);
    text_[used_] = '\0';
    return *this;
  }
  Line& Append(int value) { return Put(std::to_chars(text_ + used_, text_ + kCapacity, value)); }

  const char* c_str() const { return text_; }

 private:
  // Like liblog's own buffer for one printed line.
  static constexpr size_t kCapacity = 1023;

  Line& Put(std::to_chars_result result) {
    if (result.ec == std::errc()) used_ = size_t(result.ptr - text_);
    text_[used_] = '\0';
    return *this;
  }

  char text_[kCapacity + 1];
  size_t used_ = 0;
};

// Out of line, so that a filtered line costs the caller only the check.
template <class... Parts>
__attribute__((noinline)) void WriteInfo(const Parts&... parts) {
  Line line;
  (line.Append(parts), ...);
  __android_log_write(ANDROID_LOG_INFO, LUMO_LOG_TAG, line.c_str());
}

template <class... Parts>
inline void LogInfoFast(const Parts&... parts) {
  if (InfoLoggable()) WriteInfo(parts...);
}

}  // namespace lumolog
