/*
 * Reads the names afresh from /proc/self/task on each call, so the count and the polling wait
 * built on them follow threads as they start and end.
 */
#include "ThreadNames.h"

#include <filesystem>
#include <fstream>
#include <thread>

std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // A thread that ended after it was listed yields no name and is left out.
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

int CountThreadsNamed(const std::string& name) {
  int n = 0;
  for (const auto& t : ThreadNames()) n += t == name;
  return n;
}

bool WaitForThreadsNamed(const std::string& name, int count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Counting comes before the deadline check, so even a zero timeout looks once.
  while (CountThreadsNamed(name) != count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}
