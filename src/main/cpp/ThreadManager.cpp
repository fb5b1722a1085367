#include "ThreadManager.h"

#include "Export.h"
#include "LumoMRCTool.h"

void ThreadManager::Init(int threadCount) {
  LOGI("ThreadManager Init:%d", threadCount);
  // The lock keeps the pool single even if two host threads set up at once;
  // the store publishes the finished pool to producers on other threads.
  std::lock_guard<std::mutex> lock(initMutex);
  if (workThreadPool.load(std::memory_order_acquire) != nullptr) return;
  workThreadPool.store(new ThreadPool(static_cast<size_t>(threadCount), "LumoMRC_Work"), std::memory_order_release);
}

void ThreadManager::Tick() {
  std::unique_lock<std::mutex> lock(mainThreadMutex, std::try_to_lock);
  if (!lock.owns_lock() || mainThreadTasks.empty()) return;
  std::function<void()> task = std::move(mainThreadTasks.front());
  mainThreadTasks.pop();
  task();
  task = nullptr;  // destroyed before the lock is given back
}

LUMO_EXPORT void OnLocatorUpdate() { Singleton<ThreadManager>::Instance().Tick(); }
