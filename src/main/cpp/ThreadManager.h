// Owner of the library's worker pool and of the main-thread queue.
//
// Threads: Init runs on the host's main thread (setup). Producers of worker
// tasks (the imager on the Java surface thread, the locator on the host's
// threads) read workThreadPool without a lock. PushTaskToMainThread may be
// called from any thread (the RPC server's worker in practice); Tick runs on
// the host's main thread through OnLocatorUpdate and only tries the lock, so
// the host's frame never waits. mainThreadMutex is held while a main-thread
// task runs: such a task must not push another one.
// Lifetime: the pool is created once and never freed; queued main-thread
// tasks are destroyed unrun when the manager is destroyed at exit.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <type_traits>
#include <utility>

#include "Log.h"
#include "Singleton.h"
#include "ThreadPool.h"

// The export through which the host's main thread drains the queue, once a frame.
extern "C" void OnLocatorUpdate();

class ThreadManager : public Singleton<ThreadManager> {
 public:
  ~ThreadManager() override {}

  // Creates the pool once; later calls only log.
  void Init(int threadCount);

  // Queues f(args...) for the host's main thread. Nothing is signalled; an
  // exception of f is discarded with the task.
  template <class F, class... Args>
  void PushTaskToMainThread(F&& f, Args&&... args) {
    using Result = std::invoke_result_t<std::decay_t<F>&, std::decay_t<Args>&...>;
    auto task =
        std::make_shared<std::packaged_task<Result()>>(std::bind(std::forward<F>(f), std::forward<Args>(args)...));
    std::lock_guard<std::mutex> lock(mainThreadMutex);
    mainThreadTasks.emplace([task] { (*task)(); });
  }

  // Runs at most one main-thread task; returns at once if the lock is held.
  void Tick();

  // The commit rule of every worker-task producer: a missing pool is logged
  // and the task dropped; otherwise it is committed and its future dropped.
  template <class F, class... Args>
  bool CommitWork(F&& f, Args&&... args) {
    ThreadPool* pool = workThreadPool.load(std::memory_order_acquire);
    if (pool == nullptr) {
      LOGE("ThreadManager workThreadPool is null!");
      return false;
    }
    pool->Commit(std::forward<F>(f), std::forward<Args>(args)...);
    return true;
  }

  std::atomic<ThreadPool*> workThreadPool{nullptr};

 private:
  std::queue<std::function<void()>> mainThreadTasks;  // guarded by mainThreadMutex
  std::mutex mainThreadMutex;
  std::mutex initMutex;  // serialises Init
};
