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

void ThreadManager::ForgetAddress(const std::string& address) {
  auto entry = addresses.find(address);
  if (entry != addresses.end() && --entry->second == 0) addresses.erase(entry);
  --remoteWaiting;
}

ThreadManager::Drop ThreadManager::MakeRoom(const RemoteSender& sender) {
  Drop drop;
  auto own = connections.find(sender.connection);
  std::string victimAddress;
  bool ownConnection = false;
  if (own != connections.end() && own->second.waiting >= kCommandsPerConnection) {
    ownConnection = true;
  } else if (remoteWaiting >= kCommandsWaiting) {
    // The address with the most waiting gives way, however many short
    // connections its commands came on, so that one with few keeps them.
    size_t most = 0;
    for (const auto& entry : addresses) most = std::max(most, entry.second);
    // Among addresses with as many, the one whose command waited longest.
    for (const Task& t : mainThreadTasks) {
      if (t.connection == kLibrary) continue;
      const auto count = addresses.find(t.address);
      if (count != addresses.end() && count->second == most) {
        victimAddress = t.address;
        break;
      }
    }
  } else {
    return drop;
  }
  // Its oldest waiting command goes.
  auto victim = std::find_if(mainThreadTasks.begin(), mainThreadTasks.end(), [&](const Task& t) {
    if (t.connection == kLibrary) return false;
    return ownConnection ? t.connection == sender.connection : t.address == victimAddress;
  });
  if (victim == mainThreadTasks.end()) return Drop();
  drop.connection = victim->connection;
  ForgetAddress(victim->address);
  mainThreadTasks.erase(victim);
  Connection& state = connections[drop.connection];
  --state.waiting;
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

size_t ThreadManager::RemoteCommandsNotRun() {
  std::lock_guard<std::mutex> lock(mainThreadMutex);
  return remoteWaiting + (remoteRunning ? 1 : 0);
}

void ThreadManager::Tick() {
  std::unique_lock<std::mutex> lock(mainThreadMutex, std::try_to_lock);
  if (!lock.owns_lock() || taskRunning || mainThreadTasks.empty()) return;
  Task task = std::move(mainThreadTasks.front());
  mainThreadTasks.pop_front();
  if (task.connection != kLibrary) {
    ForgetAddress(task.address);
    auto state = connections.find(task.connection);
    if (state != connections.end() && --state->second.waiting == 0) {
      // The connection's commands caught up: a burst of drops ends here.
      if (state->second.dropped != 0) ReportBurstEnd(task.connection, state->second.dropped);
      connections.erase(state);
    }
  }
  taskRunning = true;
  remoteRunning = task.connection != kLibrary;
  lock.unlock();
  // Pushes wait meanwhile; they may go on once the task is destroyed too.
  struct Done {
    ThreadManager* manager;
    ~Done() {
      {
        std::lock_guard<std::mutex> relock(manager->mainThreadMutex);
        manager->taskRunning = false;
        manager->remoteRunning = false;
      }
      manager->taskDone.notify_all();
    }
  } done{this};
  task.run();
  task.run = nullptr;
}

LUMO_EXPORT void OnLocatorUpdate() { Singleton<ThreadManager>::Instance().Tick(); }
