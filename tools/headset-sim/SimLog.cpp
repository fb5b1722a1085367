#include "SimLog.h"

#include <android/log.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace simlog {

namespace {

constexpr const char* kMarkPrefixes[kMarkCount] = {
    "MrcServiceHandler GetPoseImage",
    "MrcServiceHandler sendCommand:",
    "MrcServiceHandler CheckVRAppState",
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
  std::mutex mutex;  // guards everything below
  std::condition_variable changed;
  FILE* file = nullptr;
  Counts counts;
  std::vector<std::string> errors;
  timespec start{};
};

// Never destroyed: the plugin logs from its destructors at exit.
State& TheState() {
  static State* state = new State;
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

void Logger(const __android_logger_data* data, const char* message) {
  State& s = TheState();
  const char* text = message ? message : "";
  const char* tag = data->tag ? data->tag : "";
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    const double t = double(now.tv_sec - s.start.tv_sec) + double(now.tv_nsec - s.start.tv_nsec) / 1e9;
    if (s.file != nullptr) {
      // Some lines end with their own line feed; keep one per line.
      size_t length = std::strlen(text);
      while (length > 0 && text[length - 1] == '\n') --length;
      std::fprintf(s.file, "%9.3f %c %s: %.*s\n", t, PriorityLetter(data->priority), tag, int(length), text);
    }
    ++s.counts.lines;
    if (data->priority >= ANDROID_LOG_ERROR) {
      ++s.counts.errors;
      if (s.errors.size() < kKeptErrors && std::strcmp(text, kMarkPrefixes[kNoPresentationTime]) != 0) {
        s.errors.emplace_back(text);
      }
    }
    for (int m = 0; m < kMarkCount; ++m) {
      if (std::strncmp(text, kMarkPrefixes[m], std::strlen(kMarkPrefixes[m])) == 0) ++s.counts.marks[m];
    }
  }
  s.changed.notify_all();
}

}  // namespace

bool Install(const std::string& path) {
  State& s = TheState();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.file != nullptr) return true;
    s.file = std::fopen(path.c_str(), "w");
    if (s.file == nullptr) return false;
    clock_gettime(CLOCK_MONOTONIC, &s.start);
  }
  __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
  __android_log_set_logger(Logger);
  return true;
}

Counts Snapshot() {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.counts;
}

std::vector<std::string> ErrorLines(size_t max) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  return std::vector<std::string>(s.errors.begin(), s.errors.begin() + std::min(max, s.errors.size()));
}

bool WaitFor(Mark mark, int times, std::chrono::milliseconds timeout) {
  State& s = TheState();
  std::unique_lock<std::mutex> lock(s.mutex);
  return s.changed.wait_for(lock, timeout, [&] { return s.counts.marks[mark] >= times; });
}

void Flush() {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.file != nullptr) std::fflush(s.file);
}

}  // namespace simlog
