// Records what the headset would record: every frame the plugin presents,
// read back in the simulator's eglSwapBuffers just before the real swap (in
// the surface's own pixel format) and encoded into an H.264 .mp4 (libavcodec's
// libx264, ultrafast with its deblocking filter on, yuv420p), each frame
// stamped with its presentation time. The file is a fragmented MP4, a
// fragment (starting on a key frame) about every second.
//
// The imager is never slowed by encoding: it only reads the frame back into
// one of a few buffers and hands it to the encoder thread; a frame that finds
// every buffer taken is dropped and counted, as is one whose time would not
// come after the last one's (a file's timestamps strictly increase).
//
// Threads: Start, Progress and Finish (and the destructor) are the main
// thread's; OnSwap is the swapping thread's (the imager's), with its context
// current; the encoder thread, started and joined by the Recording, owns the
// codec, the scaler and the file. The buffers move between the swapping
// thread and the encoder thread under mutex_; the counts are atomics.
// Ownership: the caller owns the one Recording; while it lives, OnSwap
// records into it. A process that ends without Finish (killed, or crashed)
// leaves a file that plays up to its last whole fragment; Finish adds the
// last fragment and the index of all of them. A recording with a size limit
// finishes the file the same way once it holds that many bytes, and takes no
// frame after that.
#pragma once

#include <EGL/egl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace capturerecorder {

// Cost figures in milliseconds.
struct Cost {
  uint64_t count = 0;
  double mean = 0, p99 = 0, longest = 0;
};

// Per-frame costs in bounded memory however long the run: 0.01 ms bins up to
// 100 ms (longer ones in the last), the mean and the longest exact.
class CostHistogram {
 public:
  void Add(double ms);
  Cost Figures() const;

 private:
  static constexpr int kBins = 10000;
  std::vector<uint32_t> bins_ = std::vector<uint32_t>(kBins, 0);
  uint64_t count_ = 0;
  double sum_ = 0, longest_ = 0;
};

struct Stats {
  std::string path;
  uint64_t presented = 0;     // swaps seen while recording
  uint64_t encoded = 0;       // frames in the file
  uint64_t waiting = 0;       // read back, not yet taken by the encoder
  uint64_t droppedFull = 0;   // every buffer was taken
  uint64_t droppedTime = 0;   // its time did not come after the previous frame's
  uint64_t droppedOther = 0;  // not readable (another surface current) or after an encoder error
  uint64_t afterLimit = 0;    // presented after the file reached its size limit (not recorded)
  int64_t bytes = 0;          // the file's size (so far; in Finish's figures, as it was left)
  int64_t maxBytes = 0;       // its size limit; 0: none
  bool limitReached = false;  // the file reached it and was finished there
  double limitSeconds = 0;    // the recording's time then (from its first frame)
  std::string readFormat;     // the pixel format frames are read back in: "BGRA" (the surface's) or "RGBA"
  int width = 0, height = 0;  // of the video (the first frame's surface, even-sized)
  // Wall and the thread's CPU time per frame: of the read-back on the
  // swapping thread, and of conversion and encoding on the encoder thread.
  Cost readback, readbackCpu;
  Cost encode, encodeCpu;
  std::string error;  // the encoder's or the file's, if any
  uint64_t Dropped() const { return droppedFull + droppedTime + droppedOther; }
};

class Recording {
 public:
  // Checks that the encoder exists, opens `path` for writing and starts the
  // encoder thread; from then on every swap is recorded, until the file
  // holds maxBytes (0: no limit). Null (and `error`) when it cannot, or while
  // another Recording lives.
  static std::unique_ptr<Recording> Start(const std::string& path, std::string* error, int64_t maxBytes = 0);
  ~Recording();
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  // The counts so far (costs and size are filled in by Finish).
  Stats Progress() const;
  // Takes no more frames, encodes those waiting, writes the trailer, closes
  // the file and joins the encoder thread. A file with no frame is removed.
  // Once; later calls return the same figures.
  Stats Finish();

  // The swap wrapper's hand-over; see OnSwap below.
  void Take(EGLDisplay display, EGLSurface surface, int64_t presentationNs);

 private:
  struct Frame {
    std::vector<uint8_t> pixels;  // bottom row first, as glReadPixels leaves it
    bool bgra = false;            // B G R A bytes (else R G B A)
    int width = 0, height = 0;
    int64_t ticks = 0;  // presentation time in the file's time base, from the first frame
  };
  class Encoder;

  Recording(std::string path, int64_t maxBytes);
  void Run();

  const std::string path_;
  const int64_t maxBytes_;
  // The codec and the file: the encoder thread's while it runs, then Finish's.
  std::unique_ptr<Encoder> encoder_;
  std::string error_;  // likewise
  std::thread thread_;

  mutable std::mutex mutex_;  // guards free_, ready_, encoding_, stop_
  std::condition_variable readyChanged_;
  std::vector<std::unique_ptr<Frame>> free_;
  std::deque<std::unique_ptr<Frame>> ready_;
  bool encoding_ = false;  // the encoder thread holds a frame
  bool stop_ = false;

  std::atomic<uint64_t> presented_{0};
  std::atomic<uint64_t> encoded_{0};
  std::atomic<uint64_t> droppedFull_{0};
  std::atomic<uint64_t> droppedTime_{0};
  std::atomic<uint64_t> droppedOther_{0};
  std::atomic<bool> failed_{false};
  std::atomic<uint64_t> afterLimit_{0};
  std::atomic<int64_t> bytes_{0};
  std::atomic<bool> limitReached_{false};  // set by the encoder thread once the file is finished at its limit
  std::atomic<double> limitSeconds_{0};
  std::atomic<int> readFormat_{0};  // GL format of the read-back, set by the swapping thread

  // Swapping thread only.
  CostHistogram readbackMs_, readbackCpuMs_;
  int64_t firstNs_ = -1;                     // of the first frame taken: the file's time 0
  int64_t lastTicks_ = -1;                   // the last frame taken, in the file's time base
  EGLSurface readSurface_ = EGL_NO_SURFACE;  // whose read format readFormat_ is

  bool finished_ = false;  // main thread only
  Stats final_;
};

// Called by the swap wrapper before the real swap, on the swapping thread
// with its context current: reads the current draw surface back (leaving
// every piece of GL state it touches as it found it) and hands it to the
// encoder. presentationNs is the frame's presentation time (CLOCK_MONOTONIC,
// nanoseconds), or -1 when none was set: then the time of the swap. Nothing
// happens while no Recording lives.
void OnSwap(EGLDisplay display, EGLSurface surface, int64_t presentationNs);

}  // namespace capturerecorder
