/*
 * Collects the lines that the host's log hook delivers in one process-wide store and answers
 * questions about them. Keep appends through Update, the queries read through Get and the waits
 * use WaitUntil, each passing a lambda that works on the vector. Lines stay until Clear, so counts
 * and waits also see what was logged before they were called.
 */
#include "LogCapture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "LogHook.h"

namespace {

// Never destroyed: library threads that never end (the RPC server) may still
// log while the process runs its exit destructors.
hostlog::Store<std::vector<LogLine>>& gLines = *new hostlog::Store<std::vector<LogLine>>;
// Set before the hook is installed, so Keep finds the final value from its first line on.
bool gEcho = false;

void Keep(int priority, const char* tag, const char* text) {
  if (gEcho) std::fprintf(stderr, "[log %d %s] %s\n", priority, tag, text);
  gLines.Update([&](std::vector<LogLine>& lines) { lines.push_back(LogLine{priority, tag, text}); });
}

int CountIn(const std::vector<LogLine>& lines, const std::string& text, int priority) {
  int n = 0;
  for (const auto& l : lines) {
    if (l.text == text && (priority < 0 || l.priority == priority)) ++n;
  }
  return n;
}

// compare cuts the range to the text's length, so a text shorter than the prefix simply differs:
// "ab" does not start with "abc". An empty prefix matches every line.
bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

namespace logcapture {

void Install() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* echo = std::getenv("LUMO_TEST_LOG");
    gEcho = echo != nullptr && std::strcmp(echo, "1") == 0;
    hostlog::Install(Keep);
  });
}

// Returns a copy, which the caller can walk through while other threads go on logging.
std::vector<LogLine> Lines() {
  return gLines.Get([](const std::vector<LogLine>& lines) { return lines; });
}

void Clear() {
  gLines.Update([](std::vector<LogLine>& lines) { lines.clear(); });
}

int Count(const std::string& text, int priority) {
  return gLines.Get([&](const std::vector<LogLine>& lines) { return CountIn(lines, text, priority); });
}

bool Contains(const std::string& text, int priority) { return Count(text, priority) > 0; }

std::vector<LogLine> WithPrefix(const std::string& prefix) {
  return gLines.Get([&](const std::vector<LogLine>& lines) {
    std::vector<LogLine> out;
    for (const auto& l : lines) {
      if (StartsWith(l.text, prefix)) out.push_back(l);
    }
    return out;
  });
}

// Counts lines since the last Clear, not since this call: if the text is already there twice,
// times = 2 is met without a new line.
bool WaitFor(const std::string& text, int times, std::chrono::milliseconds timeout) {
  return gLines.WaitUntil([&](const std::vector<LogLine>& lines) { return CountIn(lines, text, -1) >= times; },
                          timeout);
}

bool WaitForPrefix(const std::string& prefix, std::chrono::milliseconds timeout) {
  return gLines.WaitUntil(
      [&](const std::vector<LogLine>& lines) {
        for (const auto& l : lines) {
          if (StartsWith(l.text, prefix)) return true;
        }
        return false;
      },
      timeout);
}

// To step through repeated lines, pass the last result plus one. A negative from starts at 0, and
// one past the end gives -1.
int IndexOf(const std::string& text, int from) {
  return gLines.Get([&](const std::vector<LogLine>& lines) {
    for (size_t i = from < 0 ? 0 : size_t(from); i < lines.size(); ++i) {
      if (lines[i].text == text) return int(i);
    }
    return -1;
  });
}

std::string Dump() {
  return gLines.Get([](const std::vector<LogLine>& lines) {
    std::string out;
    for (const auto& l : lines) out += std::to_string(l.priority) + " " + l.text + "\n";
    return out;
  });
}

}  // namespace logcapture
