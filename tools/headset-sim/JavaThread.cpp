/*
 * Runs queued calls one at a time on a thread attached to the VM. Call queues a task under the
 * mutex and blocks on its future until Run has executed it.
 */
#include "JavaThread.h"

#include <future>
#include <memory>
#include <utility>

JavaThread::JavaThread(HostJvm& jvm, std::string name) : jvm_(jvm), name_(std::move(name)) {
  thread_ = std::thread(&JavaThread::Run, this);
}

JavaThread::~JavaThread() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

std::string JavaThread::Call(std::function<std::string()> call) {
  // Shared because std::function must be copyable, which a packaged_task is not.
  auto task = std::make_shared<std::packaged_task<std::string()>>(std::move(call));
  std::future<std::string> result = task->get_future();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.emplace_back([task] { (*task)(); });
  }
  changed_.notify_all();
  return result.get();
}

void JavaThread::Run() {
  // Attached once, as a daemon: the VM is never destroyed, and the thread's
  // environment stays valid for every call made here.
  jvm_.Env(name_.c_str());
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      // Stopping waits for an empty queue, so calls already queued still run and their callers get
      // results.
      if (queue_.empty()) break;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
  jvm_.Detach();
}
