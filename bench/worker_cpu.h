// CPU time of the library's pool workers, read from /proc for the threads by
// their name: the compositor benchmarks' share of the render loop's cost.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

// CPU seconds of the threads named "LumoMRC_Work" (user + system).
inline double WorkerCpuSeconds() {
  double total = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  const double tick = double(sysconf(_SC_CLK_TCK));
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + entry->d_name;
    std::string name;
    std::getline(std::ifstream(dir + "/comm"), name);
    if (name != "LumoMRC_Work") continue;
    std::string stat;
    std::getline(std::ifstream(dir + "/stat"), stat);
    // Fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < stat.size()) {
      const size_t end = stat.find(' ', at);
      fields.push_back(stat.substr(at, end == std::string::npos ? std::string::npos : end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    if (fields.size() > 12) total += (std::stod(fields[11]) + std::stod(fields[12])) / tick;
  }
  closedir(tasks);
  return total;
}
