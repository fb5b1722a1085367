// How the library's own threads are scheduled. A new thread inherits the
// policy and nice value of the thread that starts it, and the engine's
// threads often run raised (a real-time render thread, a niced main thread),
// so each thread of the library sets its own first thing, and only its own.
//
// Threads: called by each library thread on itself (pool workers, the saver,
// the snapshot encoder, the service's connection threads); never applied to
// the caller of an export.
#pragma once

enum class ThreadPriority {
  kNormal,      // SCHED_OTHER, nice 0: the workers, the compositor and the service
  kBackground,  // SCHED_OTHER, nice 10: writes and encodes that no frame waits for
};

// The nice value of each priority.
constexpr int kNormalNice = 0;
constexpr int kBackgroundNice = 10;

// Puts the calling thread on SCHED_OTHER (never real-time) at the priority's
// nice value. A refusal (no permission to lower the nice value) is logged
// once per process and the thread runs on as it is; false then.
bool SetOwnScheduling(ThreadPriority priority);
