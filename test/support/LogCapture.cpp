#include "LogCapture.h"

#include <android/log.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

std::mutex gMutex;  // guards gLines
// Never destroyed: library threads that never end (the RPC server) may still
// log while the process runs its exit destructors.
std::condition_variable& gChanged = *new std::condition_variable;
std::vector<LogLine>& gLines = *new std::vector<LogLine>;
bool gEcho = false;

void Logger(const __android_logger_data* data, const char* message) {
  LogLine line{data->priority, data->tag ? data->tag : "", message ? message : ""};
  if (gEcho) std::fprintf(stderr, "[log %d %s] %s\n", line.priority, line.tag.c_str(), line.text.c_str());
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gLines.push_back(std::move(line));
  }
  gChanged.notify_all();
}

}  // namespace

namespace logcapture {

void Install() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* echo = std::getenv("LUMO_TEST_LOG");
    gEcho = echo != nullptr && std::strcmp(echo, "1") == 0;
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    __android_log_set_logger(Logger);
  });
}

std::vector<LogLine> Lines() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gLines;
}

void Clear() {
  std::lock_guard<std::mutex> lock(gMutex);
  gLines.clear();
}

int Count(const std::string& text, int priority) {
  std::lock_guard<std::mutex> lock(gMutex);
  int n = 0;
  for (const auto& l : gLines) {
    if (l.text == text && (priority < 0 || l.priority == priority)) ++n;
  }
  return n;
}

bool Contains(const std::string& text, int priority) { return Count(text, priority) > 0; }

std::vector<LogLine> WithPrefix(const std::string& prefix) {
  std::lock_guard<std::mutex> lock(gMutex);
  std::vector<LogLine> out;
  for (const auto& l : gLines) {
    if (l.text.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
  }
  return out;
}

bool WaitFor(const std::string& text, int times, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(gMutex);
  return gChanged.wait_for(lock, timeout, [&] {
    int n = 0;
    for (const auto& l : gLines) n += l.text == text;
    return n >= times;
  });
}

bool WaitForPrefix(const std::string& prefix, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(gMutex);
  return gChanged.wait_for(lock, timeout, [&] {
    for (const auto& l : gLines) {
      if (l.text.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
  });
}

int IndexOf(const std::string& text, int from) {
  std::lock_guard<std::mutex> lock(gMutex);
  for (size_t i = from < 0 ? 0 : size_t(from); i < gLines.size(); ++i) {
    if (gLines[i].text == text) return int(i);
  }
  return -1;
}

std::string Dump() {
  std::lock_guard<std::mutex> lock(gMutex);
  std::string out;
  for (const auto& l : gLines) out += std::to_string(l.priority) + " " + l.text + "\n";
  return out;
}

}  // namespace logcapture
