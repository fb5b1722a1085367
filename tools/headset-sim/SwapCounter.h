// Counts the frames the plugin's compositor presents. The plugin writes no
// log line per frame, so the simulator counts at the EGL boundary instead: it
// defines eglSwapBuffers itself (exported from the executable, so the
// plugin's calls bind to it), counts each call and the time between
// presented frames, and hands it on to the platform's EGL unchanged. Before
// that it takes the frame's presentation time (PresentationTimes.h) and hands
// it, with the frame, to whatever samples presented frames (the frame probe
// and the recording, CaptureRecorder, if one runs).
//
// Threads: any thread may swap; the counters are atomics, the intervals'
// histogram has a mutex of its own.
#pragma once

#include <cstdint>

namespace swapcounter {

struct Stats {
  uint64_t swaps = 0;     // calls that presented a frame
  uint64_t failures = 0;  // calls that EGL refused
  double firstSeconds = 0;
  double lastSeconds = 0;  // monotonic clock, of the first and the last swap
  // Time between consecutive presented frames, in ms.
  double intervalMedian = 0, intervalP99 = 0, intervalLongest = 0;
  // Frames per second between the first and the last swap (0 with fewer than two).
  double Fps() const {
    return swaps > 1 && lastSeconds > firstSeconds ? (swaps - 1) / (lastSeconds - firstSeconds) : 0;
  }
};

Stats Get();

}  // namespace swapcounter
