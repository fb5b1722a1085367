// The locator's snapshot: the read-back of the locator texture, its PNG
// encoding on threads of the library's own, and the stored snapshot that the
// service serves.
//
// Threads: ReadBackTexture runs on the caller's GL thread (the host's render
// thread through TakeScreenShot), which then hands the pixels over with Submit
// and returns. The snapshot thread, started by the first Submit, encodes in
// row bands with the PngBandEncoder it owns (its helper threads started once
// with it), stores the PNG, and only then writes the debug file, from its
// own reference to the stored bytes. Both run at background priority (nice
// 10), set by each thread itself. Replace and CopyOut may be called from any thread.
// The stored bytes and their size change together under pngMutex_. Latest
// wins: pixels submitted while a snapshot is being encoded replace any still
// waiting, so one is encoded and at most one waits. A PNG larger than every
// client can fetch (mrcwire::kMaxSnapshotBytes) is not stored.
// Lifetime: the store is never destroyed (the service's threads may copy it
// out until the process ends); the stored bytes are shared by the store and,
// while it writes the debug file, the snapshot thread; nothing else keeps a
// reference, so a buffer the store gives back is the snapshot thread's alone
// and becomes the next PNG's (no fresh pages for each snapshot). The snapshot
// thread is stopped and joined at normal exit, dropping pixels still waiting.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RelaxedAtomic.h"
#include "Singleton.h"

class LumoSnapshot : public Singleton<LumoSnapshot> {
 public:
  using PngEncoder = uint8_t* (*)(const uint8_t* rgba, int32_t width, int32_t height, int32_t* length);

  ~LumoSnapshot() override {}

  // Hands w x h RGBA rows (bottom first, as read back) to the snapshot thread.
  void Submit(std::vector<uint8_t> pixels, int32_t width, int32_t height);
  // The pixel buffer of the last snapshot encoded, for the next read-back to
  // reuse (empty when there is none).
  std::vector<uint8_t> TakeSpareBuffer();

  // Takes a malloc'ed PNG of width x height pixels as the stored snapshot
  // (null or an empty one clears it) and frees the one it replaces.
  void Replace(uint8_t* png, int32_t length, int32_t width, int32_t height);
  // Copies the stored PNG and the size of its picture; false when there is none.
  bool CopyOut(std::string* png, int32_t* width, int32_t* height);
  // Snapshots stored so far (any thread; for measuring when one is served).
  uint64_t StoredCount() const { return storedCount_.load(std::memory_order_acquire); }

  // Reads the texture back through a framebuffer of its own (rows bottom
  // first, tightly packed into `out`, whatever the caller's pack state).
  // Leaves the caller's GL state as found: it binds only the read
  // framebuffer and sets only the pack state, and restores both.
  static void ReadBackTexture(uint32_t texture, int32_t width, int32_t height, uint8_t* out);
  // Encodes w x h RGBA rows (bottom first) as an 8-bit RGBA PNG, top row
  // first (malloc'ed, or null on failure), on the calling thread alone: the
  // same bytes as the snapshot thread's bands.
  static uint8_t* EncodePng(const uint8_t* rgba, int32_t width, int32_t height, int32_t* length);
  // Writes the whole buffer to a file; false when it cannot (also when the
  // path is a symbolic link: the link's target is never written).
  static bool WriteFile(const std::string& path, const uint8_t* data, size_t size);

  // The encoder snapshots use: EncodePng stands for the snapshot thread's
  // bands (tests put in one that fails or waits).
  RelaxedAtomic<PngEncoder> pngEncoder_{&LumoSnapshot::EncodePng};

 private:
  struct Pending {
    std::vector<uint8_t> pixels;
    int32_t width = 0;
    int32_t height = 0;
  };

  using Bytes = std::shared_ptr<std::vector<uint8_t>>;

  void Run();
  void Encode(const Pending& job, class PngBandEncoder& encoder);
  void StopWorker();
  // Makes `png` the stored snapshot (null: none) and gives back the one it replaces.
  Bytes Store(Bytes png, int32_t width, int32_t height);

  std::mutex pngMutex_;
  Bytes pngData_;          // never empty when set; guarded by pngMutex_
  int32_t pngLen_ = 0;     // guarded by pngMutex_
  int32_t pngWidth_ = 0;   // guarded by pngMutex_
  int32_t pngHeight_ = 0;  // guarded by pngMutex_
  std::atomic<uint64_t> storedCount_{0};

  std::mutex workMutex_;
  std::condition_variable workReady_;  // waited on by the snapshot thread
  Pending pending_;                    // guarded by workMutex_; empty pixels: none waiting
  std::vector<uint8_t> spare_;         // guarded by workMutex_
  bool stopping_ = false;              // guarded by workMutex_
  std::thread worker_;                 // started under workMutex_, joined by StopWorker at exit
  Bytes recycled_;                     // the snapshot thread's: the buffer of the next PNG
};

template <>
struct SingletonDestroyedAtExit<LumoSnapshot> {
  static constexpr bool value = false;
};
