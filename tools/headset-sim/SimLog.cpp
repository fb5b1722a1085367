/*
 * Turns each log line into one timed line of a size-limited file and a set of counters, which
 * callers read, wait on or flush from other threads. Install opens the file and sets the limit and
 * start time before it registers Logger with the hook, so the first line to arrive finds them
 * ready. Logger then does its work inside one Update of the shared state: write, rotating first if
 * needed, then count. Counting does not depend on the file, so marks and errors still add up when
 * nothing can be written.
 */
#include "SimLog.h"

#include <android/log.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "LogHook.h"

namespace simlog {

namespace {

// Indexed by Mark, so the order must be the enum's; a missing entry would be null and crash the
// strlen in Logger.
constexpr const char* kMarkPrefixes[kMarkCount] = {
    "MrcServiceHandler GetPoseImage",
    "MrcServiceHandler sendCommand:",
    "MrcServiceHandler CheckVRAppState",
    "MrcServiceHandler GetCalibration",
    "MrcServiceHandler Start",
    "InitSDKService Error!",
    "LumoLocator::SaveToPng OK",
    "LumoImagerIPC::InitEGL Ok",
    "LumoImagerIPC::ReleaseEgl",
    "OnRecenter",
    "LumoConfig Save ",
    "eglPresentationTimeANDROID2 is not available!",
};

constexpr size_t kKeptErrors = 20;

struct State {
  FILE* file = nullptr;
  std::string path;
  long maxBytes = kDefaultMaxBytes;
  long written = 0;  // bytes in the current file
  std::string line;  // the line being written, kept for its capacity
  Counts counts;
  std::vector<std::string> errors;
  timespec start{};
};

// Never destroyed: the plugin logs from its destructors at exit.
hostlog::Store<State>& TheState() {
  static auto* state = new hostlog::Store<State>;
  return *state;
}

char PriorityLetter(int priority) {
  switch (priority) {
    case ANDROID_LOG_VERBOSE:
      return 'V';
    case ANDROID_LOG_DEBUG:
      return 'D';
    case ANDROID_LOG_INFO:
      return 'I';
    case ANDROID_LOG_WARN:
      return 'W';
    case ANDROID_LOG_ERROR:
      return 'E';
    default:
      return 'F';
  }
}

// The full file becomes the older one (replacing it) and a new one starts.
void Rotate(State& s) {
  // Needs an open file. If the reopening fails, file stays null and later lines are only counted.
  std::fclose(s.file);
  std::rename(s.path.c_str(), (s.path + ".1").c_str());
  s.file = std::fopen(s.path.c_str(), "we");
  s.written = 0;
}

void Logger(int priority, const char* tag, const char* text) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  TheState().Update([&](State& s) {
    // The nanosecond part may be negative: from 10.9 s to 12.1 s gives 2 - 0.8 = 1.2.
    const double t = double(now.tv_sec - s.start.tv_sec) + double(now.tv_nsec - s.start.tv_nsec) / 1e9;
    if (s.file != nullptr) {
      // Some lines end with their own line feed; keep one per line.
      size_t length = std::strlen(text);
      while (length > 0 && text[length - 1] == '\n') --length;
      char head[64];
      const int headLength = std::snprintf(head, sizeof(head), "%9.3f %c ", t, PriorityLetter(priority));
      // snprintf returns the length it wanted, or a negative value on error, hence the clamp to
      // 0..63.
      s.line.assign(head, size_t(std::max(0, std::min(headLength, int(sizeof(head)) - 1))));
      s.line.append(tag).append(": ").append(text, length).append("\n");
      // A line longer than a whole file is cut to fit one.
      if (long(s.line.size()) > s.maxBytes) s.line.resize(size_t(std::max(1L, s.maxBytes - 1)));
      // Restores the line feed a cut removed: with a limit of 1024, a 3000-byte line becomes 1023
      // bytes, the last one the line feed.
      if (s.line.back() != '\n') s.line.back() = '\n';
      if (s.written + long(s.line.size()) > s.maxBytes) Rotate(s);
      // Tested again because Rotate may have left no file.
      if (s.file != nullptr && std::fwrite(s.line.data(), 1, s.line.size(), s.file) == s.line.size()) {
        s.written += long(s.line.size());
      }
    }
    ++s.counts.lines;
    if (priority >= ANDROID_LOG_ERROR) {
      ++s.counts.errors;
      if (s.errors.size() < kKeptErrors && std::strcmp(text, kMarkPrefixes[kNoPresentationTime]) != 0) {
        s.errors.emplace_back(text);
      }
    }
    for (int m = 0; m < kMarkCount; ++m) {
      if (std::strncmp(text, kMarkPrefixes[m], std::strlen(kMarkPrefixes[m])) == 0) ++s.counts.marks[m];
    }
  });
}

}  // namespace

bool Install(const std::string& path, long maxBytes) {
  bool opened = false;
  bool installed = false;
  TheState().Update([&](State& s) {
    // A second call keeps the first path, limit and start time.
    installed = s.file != nullptr;
    if (installed) return;
    std::remove((path + ".1").c_str());
    s.file = std::fopen(path.c_str(), "we");
    opened = s.file != nullptr;
    if (!opened) return;
    s.path = path;
    s.maxBytes = std::max(2L, maxBytes);
    clock_gettime(CLOCK_MONOTONIC, &s.start);
  });
  if (installed) return true;
  if (!opened) return false;
  hostlog::Install(Logger);
  return true;
}

Counts Snapshot() {
  return TheState().Get([](const State& s) { return s.counts; });
}

std::vector<std::string> ErrorLines(size_t max) {
  return TheState().Get([&](const State& s) {
    return std::vector<std::string>(s.errors.begin(), s.errors.begin() + std::min(max, s.errors.size()));
  });
}

bool WaitFor(Mark mark, int times, std::chrono::milliseconds timeout) {
  // Counts run from the start, so a mark already reached satisfies the wait.
  return TheState().WaitUntil([&](const State& s) { return s.counts.marks[mark] >= times; }, timeout);
}

void Flush() {
  TheState().Get([](const State& s) { return s.file != nullptr && std::fflush(s.file) == 0; });
}

}  // namespace simlog
