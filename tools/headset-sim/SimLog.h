// The plugin's Android log as the simulator sees it: a sink on the host's log
// hook (LogHook.h) that writes every line to a file and counts the lines the
// demo reports on (requests served, snapshots saved, compositor and server
// milestones); it keeps no lines but the first errors, however long the run.
// Like a headset's log buffer it is bounded: two files of at most `maxBytes`
// each, FILE and FILE.1; when FILE is full it becomes FILE.1 (replacing the
// older one) and a new FILE starts.
//
// Threads: lines arrive on any thread (main, render, workers, Java threads);
// the state is in one hostlog::Store, under its mutex. Lifetime: installed once and never removed;
// its state outlives main() so that lines logged by the plugin's destructors
// at exit still have somewhere to go.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace simlog {

// The lines that are counted, by the start of their text.
enum Mark {
  kGetPoseImage,        // "MrcServiceHandler GetPoseImage" (a snapshot or "Not Ready!")
  kSendCommand,         // "MrcServiceHandler sendCommand:"
  kCheckState,          // "MrcServiceHandler CheckVRAppState"
  kGetCalibration,      // "MrcServiceHandler GetCalibration"
  kServerStart,         // "MrcServiceHandler Start"
  kServiceError,        // "InitSDKService Error!"
  kSnapshotSaved,       // "LumoLocator::SaveToPng OK"
  kCompositorReady,     // "LumoImagerIPC::InitEGL Ok"
  kCompositorDone,      // "LumoImagerIPC::ReleaseEgl"
  kRecenter,            // "OnRecenter"
  kConfigSaved,         // "LumoConfig Save " (logged on the plugin's saver thread once written)
  kNoPresentationTime,  // "eglPresentationTimeANDROID2 is not available!" (expected with Mesa)
  kMarkCount,
};

struct Counts {
  int lines = 0;
  int errors = 0;  // lines at error priority or above
  int marks[kMarkCount] = {};
  int RequestsServed() const {
    return marks[kGetPoseImage] + marks[kSendCommand] + marks[kCheckState] + marks[kGetCalibration];
  }
  // Error lines this host always gives: Mesa's EGL has no presentation-time
  // extension, so the compositor says so once per EGL set-up.
  int ExpectedErrors() const { return marks[kNoPresentationTime]; }
};

constexpr long kDefaultMaxBytes = 16L << 20;

// Opens `path` (truncated; an older `path`.1 is removed) and installs the
// logger; false when the file cannot be opened. Call once, before the plugin
// logs anything.
bool Install(const std::string& path, long maxBytes = kDefaultMaxBytes);
Counts Snapshot();
// The first error lines (at most `max`), without the expected ones.
std::vector<std::string> ErrorLines(size_t max);
// Waits until the mark has been counted at least `times` times.
bool WaitFor(Mark mark, int times, std::chrono::milliseconds timeout);
void Flush();

}  // namespace simlog
