// The locator's snapshot: the read-back of the locator texture, its PNG
// encoding on a thread of its own, and the stored snapshot that the service
// serves.
//
// Threads: ReadBackTexture runs on the caller's GL thread (the host's render
// thread through TakeScreenShot), which then hands the pixels over with Submit
// and returns. The snapshot thread, started by the first Submit (at background
// priority, nice 10, however raised the render thread runs), encodes,
// writes the debug file from its own bytes and only then stores them: Replace
// and CopyOut may be called from any thread, so stored bytes may be freed at
// any time. The stored bytes and their size change together under pngMutex_.
// Latest wins: pixels submitted while a snapshot is being encoded replace any
// still waiting, so one is encoded and at most one waits.
// Lifetime: the store is never destroyed (the service's threads may copy it
// out until the process ends); the stored bytes belong to it. The snapshot
// thread is stopped and joined at normal exit, dropping pixels still waiting.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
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

  // Reads the texture back through a framebuffer of its own (rows bottom
  // first, tightly packed into `out`, whatever the caller's pack state).
  // Leaves the caller's GL state as found: it binds only the read
  // framebuffer and sets only the pack state, and restores both.
  static void ReadBackTexture(uint32_t texture, int32_t width, int32_t height, uint8_t* out);
  // Encodes w x h RGBA rows (bottom first) as an 8-bit RGBA PNG, top row
  // first (malloc'ed, or null on failure).
  static uint8_t* EncodePng(const uint8_t* rgba, int32_t width, int32_t height, int32_t* length);
  // Writes the whole buffer to a file; false when it cannot (also when the
  // path is a symbolic link: the link's target is never written).
  static bool WriteFile(const std::string& path, const uint8_t* data, size_t size);

  // The encoder snapshots use (tests put in one that fails).
  RelaxedAtomic<PngEncoder> pngEncoder_{&LumoSnapshot::EncodePng};

 private:
  struct Pending {
    std::vector<uint8_t> pixels;
    int32_t width = 0;
    int32_t height = 0;
  };

  void Run();
  void Encode(const Pending& job);
  void StopWorker();

  std::mutex pngMutex_;
  uint8_t* pngData_ = nullptr;  // malloc'ed; guarded by pngMutex_
  int32_t pngLen_ = 0;          // guarded by pngMutex_
  int32_t pngWidth_ = 0;        // guarded by pngMutex_
  int32_t pngHeight_ = 0;       // guarded by pngMutex_

  std::mutex workMutex_;
  std::condition_variable workReady_;  // waited on by the snapshot thread
  Pending pending_;                    // guarded by workMutex_; empty pixels: none waiting
  std::vector<uint8_t> spare_;         // guarded by workMutex_
  bool stopping_ = false;              // guarded by workMutex_
  std::thread worker_;                 // started under workMutex_, joined by StopWorker at exit
};

template <>
struct SingletonDestroyedAtExit<LumoSnapshot> {
  static constexpr bool value = false;
};
