// The snapshot's PNG encoder: RGBA rows filtered and deflated in row bands
// side by side, joined into one zlib stream (each band but the last ends on a
// full flush, so no band refers back into another; their Adler-32 values are
// combined). Each band is an IDAT chunk of its own, so its CRC is made on its
// band's thread too. The bytes depend only on the picture and its size, not
// on how many threads share the work.
//
// Threads: Encode is called by one thread at a time (the snapshot thread),
// which takes bands itself; the encoder's own helper threads, started once
// by the constructor (which returns once each has lowered itself and taken
// its name, "LumoMRC_Png") and joined by the destructor, take the others. Every
// thread that encodes runs at background priority (nice 10, SCHED_OTHER),
// set by the thread itself: a thread started from a raised render thread
// inherits its priority.
// Ownership: the encoder owns its threads and every buffer and deflate state
// of each band, kept from one picture to the next (no page faults once the
// first picture of a size is done).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class PngBandEncoder {
 public:
  // The deflate library under the bands (bench_service compares them).
  enum class Deflater { kIsal, kZlib };

  // `threads` in all, the caller of Encode among them (0: DefaultThreads).
  // ISA-L level 2: as fast as level 1 here and a little smaller (bench_service).
  // A band that deflates to under 1/kFlatRatio of its bytes (flat, rendered
  // content, where ISA-L's fast levels leave a third more than libdeflate)
  // is deflated again with libdeflate at `flatLevel` (0: never) and the
  // smaller kept. It costs little on such content (bench_service).
  explicit PngBandEncoder(int threads = 0, Deflater deflater = Deflater::kIsal, int level = 2, int flatLevel = 1);
  ~PngBandEncoder();
  PngBandEncoder(const PngBandEncoder&) = delete;
  PngBandEncoder& operator=(const PngBandEncoder&) = delete;

  // Encodes w x h RGBA rows (bottom first, as GL reads them back) as an 8-bit
  // RGBA PNG, top row first, into `png` (resized; its capacity is kept for
  // the next picture). False when it cannot (no memory, no pixels).
  bool Encode(const uint8_t* rgba, int32_t width, int32_t height, std::vector<uint8_t>* png);

  // One per core the process may run on, at most one per band.
  static int DefaultThreads();
  // Bands a picture of that height is cut into.
  static int BandsFor(int32_t height);
  static constexpr int kMaxBands = 8;
  static constexpr size_t kFlatRatio = 8;

 private:
  struct Band;
  struct Job {
    const uint8_t* rgba = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int bands = 0;
  };

  void Helper();
  // Takes bands of the current job until none is left.
  void TakeBands(const Job& job);
  void EncodeBand(const Job& job, int index);

  const Deflater deflater_;
  const int level_;
  const int flatLevel_;
  std::vector<std::unique_ptr<Band>> bands_;  // kMaxBands; band i only ever on one thread at a time

  std::mutex mutex_;
  std::condition_variable jobReady_;      // waited on by the helpers
  std::condition_variable jobDone_;       // waited on by Encode
  std::condition_variable helpersReady_;  // waited on by the constructor
  size_t readyHelpers_ = 0;               // guarded by mutex_
  Job job_;                               // guarded by mutex_
  uint64_t generation_ = 0;               // guarded by mutex_; one more for each job
  int bandsDone_ = 0;                     // guarded by mutex_
  bool stopping_ = false;                 // guarded by mutex_
  int nextBand_ = 0;                      // guarded by mutex_; of the current job
  std::vector<std::thread> helpers_;
};
