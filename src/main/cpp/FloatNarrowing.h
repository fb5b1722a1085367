// double -> float as IEEE round-to-nearest narrows it, also beyond the float
// range, where a plain conversion (and so jsoncpp's asFloat) is undefined:
// such values become infinities, or FLT_MAX where they round down to it.
#pragma once

#include <cfloat>
#include <cmath>

inline float NarrowToFloat(double value) {
  // Halfway between FLT_MAX and the next power of two: from here on, round
  // to nearest (ties to even) gives infinity.
  constexpr double kOverflow = 0x1.ffffffp127;
  if (std::isfinite(value) && std::fabs(value) > FLT_MAX) {
    const float magnitude = std::fabs(value) >= kOverflow ? HUGE_VALF : FLT_MAX;
    return std::signbit(value) ? -magnitude : magnitude;
  }
  return static_cast<float>(value);
}
