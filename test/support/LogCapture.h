// Keeps every Android log line of the library, through the host's log hook
// (LogHook.h), for the tests to look at.
// Install once per process; lines may arrive from any thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

struct LogLine {
  int priority;  // 4 info, 6 error
  std::string tag;
  std::string text;
};

namespace logcapture {

// Installs the capturing logger (idempotent). With LUMO_TEST_LOG=1 in the
// environment every line is echoed to stderr as well.
void Install();
std::vector<LogLine> Lines();
void Clear();
// Lines whose text equals `text` exactly (optionally at one priority).
int Count(const std::string& text, int priority = -1);
// Lines whose text starts with `prefix`.
std::vector<LogLine> WithPrefix(const std::string& prefix);
bool Contains(const std::string& text, int priority = -1);
// Waits until a line equal to `text` has been logged `times` times.
bool WaitFor(const std::string& text, int times = 1,
             std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
// Waits for a line starting with `prefix`.
bool WaitForPrefix(const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
// Index of the first line equal to text at or after `from`, or -1.
int IndexOf(const std::string& text, int from = 0);
// All captured lines, one per row, for failure messages.
std::string Dump();

}  // namespace logcapture
