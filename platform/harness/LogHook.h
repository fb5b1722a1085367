// The plugin's Android log as a host program sees it: liblog's logger hook
// handing every line to a sink of the program's, and the thread-safe store
// that a sink keeps what it wants of the lines in.
//
// Threads: lines arrive on any thread that logs (main, render, the plugin's
// workers, Java threads); the sink runs there. A store's state is under its
// own mutex. Lifetime: the hook is never removed, and a store that a sink
// writes must outlive main() (the plugin logs from its destructors at exit).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace hostlog {

// Called for each line on the thread that logged it; tag and text are never
// null and are valid during the call only.
using Sink = void (*)(int priority, const char* tag, const char* text);

// Installs the sink for every line at any priority, in place of whatever
// liblog wrote to before (and of any earlier sink).
void Install(Sink sink);
// Installs a sink that drops every line: the lines are still formatted, so a
// benchmark measures what logging costs the plugin and prints nothing.
void Discard();

// What a sink keeps, under one mutex; waiters wake on every change.
template <class State>
class Store {
 public:
  // Changes the state (on the logging thread) and wakes the waiters.
  template <class Change>
  void Update(Change&& change) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      change(state_);
    }
    changed_.notify_all();
  }
  // What `read` makes of the state.
  template <class Read>
  auto Get(Read&& read) {
    std::lock_guard<std::mutex> lock(mutex_);
    return read(static_cast<const State&>(state_));
  }
  // Waits until `done` holds for the state; false when `timeout` passed first.
  template <class Done>
  bool WaitUntil(Done&& done, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(static_cast<const State&>(state_)); });
  }

 private:
  std::mutex mutex_;  // guards state_
  std::condition_variable changed_;
  State state_;
};

}  // namespace hostlog
