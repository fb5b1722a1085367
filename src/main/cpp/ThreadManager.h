// Owner of the library's worker pool and of the main-thread queue.
//
// Threads: Init runs on the host's main thread (setup). Producers of worker
// tasks (the imager on the Java surface thread, the locator on the host's
// threads) read workThreadPool without a lock. PushTaskToMainThread and
// PushRemoteCommand may be called from any thread (the RPC server's
// connection threads in practice); Tick runs on the host's main thread
// through OnLocatorUpdate and only tries the lock, so the host's frame never
// waits. While a main-thread task runs the queue is busy: pushes wait until
// it has returned, and a main-thread task must not push another one.
// CloseRemoteCommands may be called from any thread.
// Lifetime: the pool is created once and never freed; queued main-thread
// tasks are destroyed unrun when the manager is destroyed at exit. The RPC
// server is stopped before that (MrcServiceHost is destroyed first).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "Log.h"
#include "LumoMRCTool.h"
#include "Singleton.h"
#include "ThreadPool.h"

class ThreadManager : public Singleton<ThreadManager> {
 public:
  // Remote commands waiting for the main thread, per connection and in all
  // (connections that closed leave theirs behind). The main thread runs one
  // task a frame, so a command waits behind at most these.
  static constexpr size_t kCommandsPerConnection = 16;
  static constexpr size_t kCommandsWaiting = 8 * kCommandsPerConnection;

  // Where a remote command comes from. The bound in all is shared per peer
  // address, so that many short connections from one device count as one.
  struct RemoteSender {
    RemoteSender(uint64_t connection, std::string address, std::function<bool()> gone = {})
        : connection(connection), address(std::move(address)), gone(std::move(gone)) {}
    uint64_t connection;  // any value but 0, one per connection
    std::string address;
    // Whether the sender has closed its connection by now (checked last,
    // just before the command is queued); empty: never.
    std::function<bool()> gone;
  };
  enum class Pushed { kQueued, kClosed, kSenderGone };

  ~ThreadManager() override {}

  // Creates the pool once; later calls only log.
  void Init(int threadCount);

  // Queues f(args...) for the host's main thread; the library's own tasks are
  // never dropped. Nothing is signalled; an exception of f is discarded with
  // the task.
  template <class F, class... Args>
  void PushTaskToMainThread(F&& f, Args&&... args) {
    std::function<void()> task = Package(std::forward<F>(f), std::forward<Args>(args)...);
    std::unique_lock<std::mutex> lock(mainThreadMutex);
    taskDone.wait(lock, [this] { return !taskRunning; });
    mainThreadTasks.push_back({std::move(task), kLibrary, std::string()});
  }

  // Queues a command from `sender`. At the bound the oldest waiting command
  // of the sender's connection (or, with kCommandsWaiting in all, of the
  // address with the most) gives way to this one: the newest intent is the
  // one that counts. One warning is logged per burst of drops. Tasks run in
  // arrival order, so a command waits behind at most the bounds of the
  // other addresses (and the library's own tasks).
  // After CloseRemoteCommands the command is dropped, and so is one that
  // waits meanwhile for a running task (the exit path must not wait for a
  // command callback that itself waits for the exit). A command whose
  // sender is gone by the time it would be queued is dropped too: its
  // sender never learnt that it was sent.
  template <class F, class... Args>
  Pushed PushRemoteCommand(const RemoteSender& sender, F&& f, Args&&... args) {
    std::function<void()> task = Package(std::forward<F>(f), std::forward<Args>(args)...);
    Drop drop;
    {
      std::unique_lock<std::mutex> lock(mainThreadMutex);
      taskDone.wait(lock, [this] { return !taskRunning || remoteClosed; });
      if (remoteClosed) return Pushed::kClosed;
      if (sender.gone && sender.gone()) return Pushed::kSenderGone;
      drop = MakeRoom(sender);
      mainThreadTasks.push_back({std::move(task), sender.connection, sender.address});
      ++connections[sender.connection].waiting;
      ++addresses[sender.address];
      ++remoteWaiting;
    }
    ReportDrop(drop);
    return Pushed::kQueued;
  }

  // Remote commands are refused from now on (the server is going away).
  void CloseRemoteCommands();

  // Remote commands queued that have not yet returned: waiting, or running.
  size_t RemoteCommandsNotRun();

  // Runs at most one main-thread task; returns at once if the lock is held
  // or another call is running a task.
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
  static constexpr uint64_t kLibrary = 0;

  struct Task {
    std::function<void()> run;
    uint64_t connection;  // kLibrary for the library's own
    std::string address;  // the sender's, for remote commands
  };
  // A connection with commands waiting, or with a burst of drops not yet over.
  struct Connection {
    size_t waiting = 0;
    uint64_t dropped = 0;  // in the current burst
  };
  // What MakeRoom dropped, for the log (written after the lock is given back).
  struct Drop {
    uint64_t connection = kLibrary;
    bool burstStarts = false;
    uint64_t endedWith = 0;  // the burst's count, when it ended with this drop
  };

  template <class F, class... Args>
  static std::function<void()> Package(F&& f, Args&&... args) {
    using Result = std::invoke_result_t<std::decay_t<F>&, std::decay_t<Args>&...>;
    auto task =
        std::make_shared<std::packaged_task<Result()>>(std::bind(std::forward<F>(f), std::forward<Args>(args)...));
    return [task] { (*task)(); };
  }

  // Under mainThreadMutex: drops a waiting command if the sender's
  // connection or the queue is at its bound.
  Drop MakeRoom(const RemoteSender& sender);
  // Under mainThreadMutex: a remote command of `address` left the queue (it
  // ran or was dropped), so its place is free again.
  void ForgetAddress(const std::string& address);
  static void ReportDrop(const Drop& drop);
  static void ReportBurstEnd(uint64_t connection, uint64_t dropped);

  // Guard every field below; held only briefly, never while a task runs.
  std::mutex mainThreadMutex;
  std::condition_variable taskDone;  // a task returned, or remote commands closed
  std::deque<Task> mainThreadTasks;
  std::unordered_map<uint64_t, Connection> connections;
  std::unordered_map<std::string, size_t> addresses;  // commands waiting per address
  size_t remoteWaiting = 0;
  bool taskRunning = false;    // Tick runs a task: pushes wait, another Tick runs nothing
  bool remoteRunning = false;  // the task Tick runs is a remote command
  bool remoteClosed = false;
  std::mutex initMutex;  // serialises Init
};
