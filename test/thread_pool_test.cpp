// The worker pool: named workers, FIFO order, tasks that hold their worker,
// exceptions that stay in the task, pools with fewer workers than asked, and
// ThreadManager's one pool with its commit rule.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Emulated.h"
#include "LogCapture.h"
#include "ThreadManager.h"
#include "ThreadNames.h"
#include "ThreadPool.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kPatience = 20s;  // a loaded CI machine may be slow, never this slow

// A gate that tasks wait on until the test opens it.
class Gate {
 public:
  void Open() { promise_.set_value(); }
  void Wait() const { opened_.wait(); }

 private:
  std::promise<void> promise_;
  std::shared_future<void> opened_ = promise_.get_future().share();
};

bool Ready(const std::future<void>& f, std::chrono::milliseconds wait = kPatience) {
  return f.wait_for(wait) == std::future_status::ready;
}

}  // namespace

TEST(ThreadPool, WorkersCarryThePoolNameAndRunTasksInCommitOrder) {
  // What the tasks use outlives the pool, whose destructor joins the workers.
  Gate gate;
  std::mutex m;
  std::vector<int> order;
  ThreadPool pool(1, "LumoMRC_Work");
  ASSERT_TRUE(WaitForThreadsNamed("LumoMRC_Work", 1));
  pool.Commit([&gate] { gate.Wait(); });
  std::vector<std::future<int>> results;
  for (int i = 0; i < 10; ++i) {
    results.push_back(pool.Commit(
        [&](int n) {
          std::lock_guard<std::mutex> lock(m);
          order.push_back(n);
          return n * n;
        },
        i));
  }
  gate.Open();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(results[i].get(), i * i);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

  // The kernel keeps 15 characters of a longer name.
  ThreadPool longName(1, "ABCDEFGHIJKLMNOPQRST");
  EXPECT_TRUE(WaitForThreadsNamed("ABCDEFGHIJKLMNO", 1));
}

TEST(ThreadPool, ThrowingTaskLogsNothingAndItsWorkerGoesOn) {
  logcapture::Install();
  ThreadPool pool(1, "LumoMRC_Work");
  std::future<std::thread::id> first =
      pool.Commit([]() -> std::thread::id { throw std::runtime_error("task failed"); });
  std::future<std::thread::id> second = pool.Commit([] { return std::this_thread::get_id(); });
  ASSERT_EQ(second.wait_for(kPatience), std::future_status::ready);
  EXPECT_THROW(first.get(), std::runtime_error);  // only the future's holder sees it
  EXPECT_NE(second.get(), std::this_thread::get_id());
  EXPECT_TRUE(logcapture::WithPrefix("LumoXRPlatform Exception").empty()) << logcapture::Dump();
  EXPECT_TRUE(logcapture::Lines().empty()) << logcapture::Dump();
}

TEST(ThreadPool, ThirdTaskWaitsUntilOneOfTwoBusyWorkersIsFree) {
  Gate first, second;
  std::promise<void> firstStarted, secondStarted;
  ThreadPool pool(2, "LumoMRC_Work");
  pool.Commit([&] {
    firstStarted.set_value();
    first.Wait();
  });
  pool.Commit([&] {
    secondStarted.set_value();
    second.Wait();
  });
  ASSERT_TRUE(Ready(firstStarted.get_future()));
  ASSERT_TRUE(Ready(secondStarted.get_future()));

  std::future<void> third = pool.Commit([] {});
  EXPECT_FALSE(Ready(third, 300ms)) << "ran while both workers were held";
  first.Open();
  EXPECT_TRUE(Ready(third));
  second.Open();
}

TEST(ThreadPool, PoolWithoutWorkersTakesCommitsAndNeverRunsThem) {
  std::atomic<bool> ran{false};
  {
    ThreadPool pool(0, "LumoMRC_Work");
    EXPECT_EQ(pool.WorkerCount(), 0u);
    std::future<void> f = pool.Commit([&ran] { ran = true; });
    EXPECT_FALSE(Ready(f, 300ms));
  }  // destroying it does not wait for the queued task
  EXPECT_FALSE(ran);
  EXPECT_EQ(CountThreadsNamed("LumoMRC_Work"), 0);
}

// Becomes a user of its own (root is not held to RLIMIT_NPROC) that may start
// one more thread, then builds a pool of three: "" when the pool kept the
// worker it got, logged the one it could not start and runs tasks.
std::string PoolUnderThreadLimit() {
  if (setresgid(54321, 54321, 54321) != 0 || setresuid(54321, 54321, 54321) != 0) return "cannot drop root";
  // A first thread lets a sanitizer start its helper thread (it counts too).
  std::thread([] {}).join();
  const rlim_t threadsNow = ThreadNames().size();
  rlimit limit{threadsNow + 1, threadsNow + 1};
  if (setrlimit(RLIMIT_NPROC, &limit) != 0) return "setrlimit failed";
  ThreadPool pool(3, "LumoMRC_Work");
  if (pool.WorkerCount() != 1) return "workers: " + std::to_string(pool.WorkerCount());
  const auto lines = logcapture::WithPrefix("ThreadPool cannot start worker 1:");
  if (lines.size() != 1 || lines[0].priority != ANDROID_LOG_ERROR) return "log:\n" + logcapture::Dump();
  if (!Ready(pool.Commit([] {}))) return "task did not run";
  return "";
}

TEST(ThreadPool, WorkerThatCannotStartLeavesAPoolWithFewerWorkers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become a user under a thread limit";
  if (RunsEmulated()) {
    GTEST_SKIP() << "qemu-user applies setresuid to the calling thread only: its own threads stay root, so "
                    "the thread limit does not hold";
  }
  logcapture::Install();
  // In a child process: the uid and the limit must not outlive the case.
  EXPECT_EXIT(
      {
        const std::string error = PoolUnderThreadLimit();
        std::fprintf(stderr, "%s\n", error.empty() ? "pool ok" : error.c_str());
        std::_Exit(error.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "pool ok");
}

TEST(ThreadManager, InitCreatesTwoNamedWorkersOnceAndLaterCallsOnlyLog) {
  logcapture::Install();
  ThreadManager& manager = Singleton<ThreadManager>::Instance();
  manager.Init(2);
  ThreadPool* pool = manager.workThreadPool;
  ASSERT_NE(pool, nullptr);
  manager.Init(5);
  EXPECT_EQ(manager.workThreadPool.load(), pool);
  EXPECT_EQ(pool->WorkerCount(), 2u);
  EXPECT_TRUE(WaitForThreadsNamed("LumoMRC_Work", 2));
  EXPECT_TRUE(logcapture::Contains("ThreadManager Init:2", ANDROID_LOG_INFO));
  EXPECT_TRUE(logcapture::Contains("ThreadManager Init:5", ANDROID_LOG_INFO));
  // Give the workers every chance to show a third one.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(CountThreadsNamed("LumoMRC_Work"), 2);
}

TEST(ThreadManager, CommitBeforeInitIsDroppedWithAnErrorAndWorksAfterInit) {
  logcapture::Install();
  ThreadManager& manager = Singleton<ThreadManager>::Instance();
  std::atomic<bool> early{false};
  EXPECT_FALSE(manager.CommitWork([&early] { early = true; }));
  EXPECT_EQ(logcapture::Count("ThreadManager workThreadPool is null!", ANDROID_LOG_ERROR), 1);

  manager.Init(2);
  std::promise<void> ran;
  EXPECT_TRUE(manager.CommitWork([&ran] { ran.set_value(); }));
  EXPECT_TRUE(Ready(ran.get_future()));
  EXPECT_FALSE(early);
  EXPECT_EQ(logcapture::Count("ThreadManager workThreadPool is null!"), 1);
}

TEST(ThreadManager, TaskThrowingOnTheLibraryPoolIsLostWithoutALine) {
  logcapture::Install();
  ThreadManager& manager = Singleton<ThreadManager>::Instance();
  manager.Init(1);
  logcapture::Clear();
  manager.CommitWork([] { throw std::logic_error("lost"); });
  std::promise<void> next;
  manager.CommitWork([&next] { next.set_value(); });
  EXPECT_TRUE(Ready(next.get_future()));
  EXPECT_TRUE(logcapture::Lines().empty()) << logcapture::Dump();
}
