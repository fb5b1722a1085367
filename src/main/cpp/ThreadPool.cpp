/*
 * Starts the workers, runs queued tasks on them and joins them at destruction. The constructor,
 * WorkerLoop() and the destructor meet through taskQueue and stopped, both under queueMutex.
 */
#include "ThreadPool.h"

#include <sys/prctl.h>

#include <exception>
#include <system_error>

#include "Log.h"
#include "ThreadScheduling.h"

ThreadPool::ThreadPool(size_t threadCount, std::string name) : threadName(std::move(name)) {
  for (size_t i = 0; i < threadCount; ++i) {
    try {
      threads.emplace_back([this] { WorkerLoop(); });
    } catch (const std::system_error& e) {
      // Runs with the workers it has; a pool with none queues tasks forever.
      LOGE("ThreadPool cannot start worker %zu: %s", i, e.what());
      break;
    }
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    // Set under the mutex so that a worker between its check and its sleep cannot miss the wakeup
    // and hang the join.
    stopped = true;
  }
  queueCondition.notify_all();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

void ThreadPool::WorkerLoop() {
  // Before the name: a thread that shows its name runs as it should.
  SetOwnScheduling(ThreadPriority::kNormal);
  prctl(PR_SET_NAME, threadName.c_str(), 0, 0, 0);
  for (;;) {
    try {
      // Declared inside the loop so a finished task's captures are released before the next wait.
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(queueMutex);
        queueCondition.wait(lock, [this] { return stopped || !taskQueue.empty(); });
        if (stopped && taskQueue.empty()) return;
        task = std::move(taskQueue.front());
        taskQueue.pop();
      }
      // Commit() wraps f in a packaged_task, so what f throws goes to the future, not to the
      // handlers below.
      task();
    } catch (const std::exception& e) {
      LOGE("LumoXRPlatform Exception  %s", e.what());
    } catch (...) {
      LOGE("LumoXRPlatform Exception  %s", "operator()");
    }
  }
}
