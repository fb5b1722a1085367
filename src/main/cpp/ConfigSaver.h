// The thread that writes the configuration file, so that a save never holds
// the host's main thread on the disk.
//
// At most one write waits: a write submitted while another is waiting
// replaces it (the newest record is the one worth keeping). Writes run one at
// a time, in the order they were submitted, on the thread "LumoMRC_Save",
// which runs at background priority (nice 10) whatever thread started it.
//
// Threads: Submit and WaitForWrites may be called from any thread (Save on
// the host's main thread; tests). Writes run on the saver's thread; once the
// exit hook has stopped it, and in a child forked from the process, they run
// on the thread that submits them instead.
// Lifetime: never destroyed, since a save may still be asked for while the
// process exits. The thread starts with the first Submit; an exit hook
// (atexit) lets it finish the write still waiting, then joins it. A process
// that ends without exit handlers (a crash, _exit) loses only that write.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "Singleton.h"

class ConfigSaver : public Singleton<ConfigSaver> {
 public:
  using Write = std::function<void()>;

  ConfigSaver();
  ~ConfigSaver() override {}

  // Hands the write over and returns; it replaces a write still waiting.
  void Submit(Write write);
  // Returns once every write submitted before the call has run.
  void WaitForWrites();

 private:
  void Run();
  static void StopAtExit();
  static void PrepareFork();
  static void ParentAfterFork();
  static void ChildAfterFork();

  std::mutex writeMutex_;  // one write at a time: they share the folder and what was kept aside

  std::mutex mutex_;              // guards every field below
  std::condition_variable wake_;  // a write waits, or the exit hook stops the thread
  std::condition_variable idle_;  // a write has run
  Write pending_;
  uint64_t submitted_ = 0;  // writes submitted so far
  uint64_t done_ = 0;       // of those, the ones written or replaced
  bool started_ = false;    // the thread was started (once per process)
  bool stopping_ = false;   // the exit hook runs
  bool onCaller_ = false;   // no thread (stopped, forked, or none could start): write on the caller
  std::unique_ptr<std::thread> thread_;
  std::thread* parentsThread_ = nullptr;  // in a forked child: never joined, never destroyed
};

template <>
struct SingletonDestroyedAtExit<ConfigSaver> {
  static constexpr bool value = false;
};
