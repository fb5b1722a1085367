// Tangent and arc tangent computed here rather than by the C library: glibc on
// x86_64, glibc on aarch64 and bionic each round atanf (and tan) their own way
// in the last bit, and the calibration's shift arithmetic must give the same
// floats on the headset as on any host. Only +, -, *, / and sqrt are used
// (each exactly rounded by IEEE 754) and the build keeps them unfused
// (-ffp-contract=off), so every platform gets the same bits.
//
// Threads: pure functions, any thread.
#pragma once

#include <cmath>

namespace lumomath {

namespace detail {

// pi/2 in two parts (hi + lo), for reductions that lose no bits.
constexpr double kHalfPiHi = 1.57079632679489655800e+00;
constexpr double kHalfPiLo = 6.12323399573676603587e-17;

// sin(r)/cos(r) by their series, for |r| <= pi/4 (terms to r^23: below 1e-19).
inline double TanSmall(double r) {
  const double r2 = r * r;
  double s = 0;
  double c = 0;
  // Horner from the highest term down: sin = r(1 - r2/3! + ...), cos = 1 - r2/2! + ...
  for (int n = 11; n >= 1; --n) {
    s = 1 - s * r2 / ((2.0 * n) * (2.0 * n + 1));
    c = 1 - c * r2 / ((2.0 * n - 1) * (2.0 * n));
  }
  return (r * s) / c;
}

// atan(a) for 0 <= a <= 1: two halvings (atan a = 2 atan(a / (1 + sqrt(1 + a^2))))
// bring a below tan(pi/16), where the series is short.
inline double AtanUnit(double a) {
  a = a / (1 + std::sqrt(1 + a * a));
  a = a / (1 + std::sqrt(1 + a * a));
  const double a2 = a * a;
  double sum = 0;
  for (int n = 14; n >= 0; --n) sum = 1.0 / (2 * n + 1) - a2 * sum;
  return 4 * (a * sum);
}

}  // namespace detail

// tan(x) for x in radians; exact reduction for |x| below about 1e6.
inline double Tan(double x) {
  if (!std::isfinite(x)) return x - x;  // NaN
  const double k = std::nearbyint(x / detail::kHalfPiHi);
  const double r = (x - k * detail::kHalfPiHi) - k * detail::kHalfPiLo;
  const double t = detail::TanSmall(r);
  return std::fmod(k, 2.0) == 0 ? t : -1 / t;
}

// atan(x) in radians, in [-pi/2, pi/2].
inline double Atan(double x) {
  if (std::isnan(x) || x == 0) return x;  // keeps a zero's sign
  const double a = std::fabs(x);
  const double r = a <= 1 ? detail::AtanUnit(a) : (detail::kHalfPiHi - detail::AtanUnit(1 / a)) + detail::kHalfPiLo;
  return x < 0 ? -r : r;
}

// atanf: the nearest float to atan(x) (computed to about 1e-16 first).
inline float AtanF(float x) { return static_cast<float>(Atan(double(x))); }

}  // namespace lumomath
