// What the spine's queues cost:
//   - OnLocatorUpdate with an empty main-thread queue (the host pays it every
//     frame): one try-lock;
//   - PushTaskToMainThread of an empty task, then the OnLocatorUpdate that runs
//     it, on one thread;
//   - a commit to an idle worker of the library's pool (ThreadManager::Init(2))
//     until the task has run (the committer waits on the future, so the
//     figure includes waking the worker and being woken back): real time.

#include <benchmark/benchmark.h>

#include <future>

#include "LogHook.h"
#include "ThreadManager.h"

namespace {

ThreadManager& Manager() {
  static ThreadManager& manager = []() -> ThreadManager& {
    hostlog::Discard();
    return Singleton<ThreadManager>::Instance();
  }();
  return manager;
}

void BM_OnLocatorUpdateEmptyQueue(benchmark::State& state) {
  Manager();
  for (auto _ : state) OnLocatorUpdate();
}
BENCHMARK(BM_OnLocatorUpdateEmptyQueue);

void BM_PushTaskToMainThreadThenTick(benchmark::State& state) {
  ThreadManager& manager = Manager();
  int ran = 0;
  for (auto _ : state) {
    manager.PushTaskToMainThread([&ran] { ++ran; });
    OnLocatorUpdate();
  }
  if (ran != int(state.iterations())) state.SkipWithError("a task did not run");
}
BENCHMARK(BM_PushTaskToMainThreadThenTick);

void BM_CommitToIdleWorkerUntilRun(benchmark::State& state) {
  ThreadManager& manager = Manager();
  manager.Init(2);
  ThreadPool* pool = manager.workThreadPool;
  for (auto _ : state) {
    std::future<void> done = pool->Commit([] {});
    done.get();
  }
}
BENCHMARK(BM_CommitToIdleWorkerUntilRun)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
