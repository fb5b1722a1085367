#include "ThreadManager.h"

#include <algorithm>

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

ThreadManager::Drop ThreadManager::MakeRoom(uint64_t connection) {
  Drop drop;
  auto own = connections.find(connection);
  size_t victimWaiting = 0;
  if (own != connections.end() && own->second.waiting >= kCommandsPerConnection) {
    drop.connection = connection;
    victimWaiting = own->second.waiting;
  } else if (remoteWaiting >= kCommandsWaiting) {
    // Connections that closed left commands behind: the one with the most
    // waiting gives way, so that a connection with few keeps them.
    for (const auto& entry : connections) victimWaiting = std::max(victimWaiting, entry.second.waiting);
  } else {
    return drop;
  }
  // Its oldest waiting command goes (for the whole queue: the oldest among
  // the connections with the most).
  auto victim = std::find_if(mainThreadTasks.begin(), mainThreadTasks.end(), [&](const Task& t) {
    if (t.connection == kLibrary) return false;
    if (drop.connection != kLibrary) return t.connection == drop.connection;
    const auto state = connections.find(t.connection);
    return state != connections.end() && state->second.waiting == victimWaiting;
  });
  if (victim == mainThreadTasks.end()) return Drop();
  drop.connection = victim->connection;
  mainThreadTasks.erase(victim);
  Connection& state = connections[drop.connection];
  --state.waiting;
  --remoteWaiting;
  drop.burstStarts = ++state.dropped == 1;
  if (state.waiting == 0) {
    // Nothing of it is left to run: the burst is over at once.
    drop.endedWith = state.dropped;
    connections.erase(drop.connection);
  }
  return drop;
}

void ThreadManager::ReportDrop(const Drop& drop) {
  if (drop.burstStarts) {
    __android_log_print(ANDROID_LOG_WARN, LUMO_LOG_TAG,
                        "ThreadManager main-thread queue full: dropping the oldest commands of connection %llu",
                        static_cast<unsigned long long>(drop.connection));
  }
  if (drop.endedWith != 0) ReportBurstEnd(drop.connection, drop.endedWith);
}

void ThreadManager::ReportBurstEnd(uint64_t connection, uint64_t dropped) {
  LOGI("ThreadManager connection %llu: %llu commands dropped", static_cast<unsigned long long>(connection),
       static_cast<unsigned long long>(dropped));
}

void ThreadManager::CloseRemoteCommands() {
  {
    std::lock_guard<std::mutex> lock(mainThreadMutex);
    remoteClosed = true;
  }
  taskDone.notify_all();
}

void ThreadManager::Tick() {
  std::unique_lock<std::mutex> lock(mainThreadMutex, std::try_to_lock);
  if (!lock.owns_lock() || taskRunning || mainThreadTasks.empty()) return;
  Task task = std::move(mainThreadTasks.front());
  mainThreadTasks.pop_front();
  if (task.connection != kLibrary) {
    --remoteWaiting;
    auto state = connections.find(task.connection);
    if (state != connections.end() && --state->second.waiting == 0) {
      // The connection's commands caught up: a burst of drops ends here.
      if (state->second.dropped != 0) ReportBurstEnd(task.connection, state->second.dropped);
      connections.erase(state);
    }
  }
  taskRunning = true;
  lock.unlock();
  // Pushes wait meanwhile; they may go on once the task is destroyed too.
  struct Done {
    ThreadManager* manager;
    ~Done() {
      {
        std::lock_guard<std::mutex> relock(manager->mainThreadMutex);
        manager->taskRunning = false;
      }
      manager->taskDone.notify_all();
    }
  } done{this};
  task.run();
  task.run = nullptr;
}

LUMO_EXPORT void OnLocatorUpdate() { Singleton<ThreadManager>::Instance().Tick(); }
