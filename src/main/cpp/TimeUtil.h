// Time of the current render frame. Written by the render loop's worker at the
// start of every frame; nothing in the library reads it.
#pragma once

#include <cstdint>

#include "RelaxedAtomic.h"
#include "Singleton.h"

class TimeUtil : public Singleton<TimeUtil> {
 public:
  ~TimeUtil() override {}

  // Stores the monotonic clock in ms: seconds * 1000 + nanoseconds / 1000000.
  void UpdateCurrentTime();

  RelaxedAtomic<int64_t> currentTimeMs{0};
};

template <>
struct SingletonDestroyedAtExit<TimeUtil> {
  static constexpr bool value = false;
};
