// Counts the frames the plugin's compositor presents. The plugin writes no
// log line per frame, so the simulator counts at the EGL boundary instead: it
// defines eglSwapBuffers itself (exported from the executable, so the
// plugin's calls bind to it), counts each call and hands it on to the
// platform's EGL unchanged. Before the swap it hands the frame to the
// recording (CaptureRecorder), if one runs.
//
// Threads: any thread may swap; the counters are atomics.
#pragma once

#include <cstdint>

namespace swapcounter {

struct Stats {
  uint64_t swaps = 0;     // calls that presented a frame
  uint64_t failures = 0;  // calls that EGL refused
  double firstSeconds = 0;
  double lastSeconds = 0;  // monotonic clock, of the first and the last swap
  // Frames per second between the first and the last swap (0 with fewer than two).
  double Fps() const {
    return swaps > 1 && lastSeconds > firstSeconds ? (swaps - 1) / (lastSeconds - firstSeconds) : 0;
  }
};

Stats Get();

}  // namespace swapcounter
