// A fixed set of named workers taking tasks from one FIFO queue.
//
// Threads: Commit() may be called from any thread. Each task runs on one worker,
// outside queueMutex, so workers run their tasks in parallel. A long task (the
// render loop, the RPC server) keeps its worker for as long as it runs.
// Each worker runs at normal priority (SCHED_OTHER, nice 0), whatever thread
// made the pool (ThreadScheduling.h).
// Lifetime: the library's one pool (ThreadManager::workThreadPool) is never
// stopped or destroyed; its workers live until the process ends.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

class ThreadPool {
 public:
  ThreadPool(size_t threadCount, std::string name);
  // Only pools made outside the library (tests) are ever destroyed: stops
  // taking tasks, lets the workers drain the queue and joins them.
  ~ThreadPool();

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues f(args...) and returns its future. The arguments are copied or
  // moved into the task and handed to f as lvalues when it runs. Dropping the
  // future neither waits for the task nor cancels it; an exception of f lands
  // in the future.
  template <class F, class... Args>
  auto Commit(F&& f, Args&&... args) -> std::future<std::invoke_result_t<std::decay_t<F>&, std::decay_t<Args>&...>> {
    using Result = std::invoke_result_t<std::decay_t<F>&, std::decay_t<Args>&...>;
    auto task =
        std::make_shared<std::packaged_task<Result()>>(std::bind(std::forward<F>(f), std::forward<Args>(args)...));
    std::future<Result> future = task->get_future();
    {
      std::lock_guard<std::mutex> lock(queueMutex);
      if (stopped) throw std::runtime_error("enqueue on stopped ThreadPool");
      taskQueue.emplace([task] { (*task)(); });
    }
    queueCondition.notify_one();
    return future;
  }

  size_t WorkerCount() const { return threads.size(); }

 private:
  void WorkerLoop();

  std::vector<std::thread> threads;
  std::queue<std::function<void()>> taskQueue;  // guarded by queueMutex
  std::mutex queueMutex;
  std::condition_variable queueCondition;
  bool stopped = false;  // guarded by queueMutex
  std::string threadName;
};
