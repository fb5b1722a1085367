// Names of this process's threads, as the kernel keeps them (at most 15
// characters, set with prctl(PR_SET_NAME) or pthread_setname_np).
#pragma once

#include <chrono>
#include <string>
#include <vector>

std::vector<std::string> ThreadNames();
int CountThreadsNamed(const std::string& name);
// Waits until exactly `count` threads carry `name`; false on time-out.
bool WaitForThreadsNamed(const std::string& name, int count,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
