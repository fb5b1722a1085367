// Comparing a float with a value printed to six significant digits, as worked
// examples print them: within half a unit of the sixth digit; an expected 0
// must be 0 to within 1e-9.
#pragma once

#include <gtest/gtest.h>

#include <cmath>

inline ::testing::AssertionResult SixDigits(const char* actualText, const char* expectedText, float actual,
                                            double expected) {
  double tolerance = 1e-9;
  if (expected != 0) tolerance = 0.5 * std::pow(10.0, std::floor(std::log10(std::fabs(expected))) - 5);
  if (std::fabs(double(actual) - expected) <= tolerance) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << actualText << " is " << ::testing::PrintToString(double(actual)) << ", "
                                       << expectedText << " to six digits is " << expected;
}

#define EXPECT_SIX_DIGITS(actual, expected) EXPECT_PRED_FORMAT2(SixDigits, actual, expected)
