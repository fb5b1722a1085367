/*
 * Stores a millisecond frame time that wall-clock changes do not move.
 */
#include "TimeUtil.h"

#include <time.h>

void TimeUtil::UpdateCurrentTime() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  currentTimeMs = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
