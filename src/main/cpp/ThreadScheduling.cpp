#include "ThreadScheduling.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "Log.h"

namespace {

std::atomic<bool> gRefusalLogged{false};

void LogRefusal(const char* what, int error) {
  if (gRefusalLogged.exchange(true)) return;
  __android_log_print(ANDROID_LOG_WARN, LUMO_LOG_TAG, "Thread scheduling refused (%s): %s", what, std::strerror(error));
}

}  // namespace

bool SetOwnScheduling(ThreadPriority priority) {
  bool ok = true;
  sched_param param{};
  param.sched_priority = 0;
  // The policy first: a real-time thread would otherwise keep preempting
  // whatever its nice value says.
  const int policyError = pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
  if (policyError != 0) {
    LogRefusal("policy", policyError);
    ok = false;
  }
  // Nice values are per thread on Linux: PRIO_PROCESS with a thread id sets
  // that thread's alone.
  const auto tid = static_cast<id_t>(syscall(SYS_gettid));
  const int nice = priority == ThreadPriority::kBackground ? kBackgroundNice : kNormalNice;
  if (setpriority(PRIO_PROCESS, tid, nice) != 0) {
    LogRefusal("nice", errno);
    ok = false;
  }
  return ok;
}
