// The main-thread queue: tasks pushed from any thread run on the thread that
// calls OnLocatorUpdate, one per call, in push order; Tick only tries the lock
// and a push waits while a main-thread task runs.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "LumoMRCTool.h"
#include "ThreadManager.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kPatience = 20s;

ThreadManager& Manager() { return Singleton<ThreadManager>::Instance(); }

}  // namespace

TEST(MainThreadQueue, TasksFromAnotherThreadRunOnePerCallInPushOrder) {
  logcapture::Install();
  OnLocatorUpdate();  // an empty queue: nothing happens

  std::vector<std::string> ran;
  std::vector<std::thread::id> where;
  auto record = [&](const std::string& name) {
    ran.push_back(name);
    where.push_back(std::this_thread::get_id());
  };
  std::thread producer([&] {
    Manager().PushTaskToMainThread(record, std::string("first"));
    // A move-only argument travels with its task.
    Manager().PushTaskToMainThread([&](std::unique_ptr<std::string>& s) { record(*s); },
                                   std::make_unique<std::string>("second"));
    Manager().PushTaskToMainThread(record, "third");
  });
  producer.join();
  EXPECT_TRUE(ran.empty()) << "a push must not run anything";

  const std::vector<std::vector<std::string>> afterEachCall = {
      {"first"}, {"first", "second"}, {"first", "second", "third"}, {"first", "second", "third"}};
  for (const auto& expected : afterEachCall) {
    OnLocatorUpdate();
    EXPECT_EQ(ran, expected);
  }
  for (const auto& id : where) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_TRUE(logcapture::Lines().empty()) << logcapture::Dump();
}

TEST(MainThreadQueue, PushWhileATaskRunsWaitsAndItsTaskRunsAtALaterCall) {
  std::atomic<bool> pushed{false};
  std::atomic<bool> lateRan{false};
  std::thread producer;
  Manager().PushTaskToMainThread([&] {
    producer = std::thread([&] {
      Manager().PushTaskToMainThread([&] { lateRan = true; });
      pushed = true;
    });
    // The producer is blocked on the queue's lock for as long as this runs.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(pushed);
  });
  OnLocatorUpdate();
  producer.join();
  EXPECT_TRUE(pushed);
  EXPECT_FALSE(lateRan) << "ran in the same call as the task it waited for";
  OnLocatorUpdate();
  EXPECT_TRUE(lateRan);
}

TEST(MainThreadQueue, CallThatFindsTheLockHeldReturnsAtOnceAndRunsNothing) {
  std::promise<void> firstStarted;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> secondRan{false};
  Manager().PushTaskToMainThread([&] {
    firstStarted.set_value();
    released.wait();
  });
  Manager().PushTaskToMainThread([&] { secondRan = true; });

  std::thread host([] { OnLocatorUpdate(); });  // runs the first task and blocks in it
  ASSERT_EQ(firstStarted.get_future().wait_for(kPatience), std::future_status::ready);
  std::future<void> other = std::async(std::launch::async, [] { OnLocatorUpdate(); });
  const bool returned = other.wait_for(kPatience) == std::future_status::ready;
  release.set_value();
  host.join();
  ASSERT_TRUE(returned) << "OnLocatorUpdate waited for the lock";
  EXPECT_FALSE(secondRan);
  OnLocatorUpdate();
  EXPECT_TRUE(secondRan);
}

TEST(MainThreadQueue, ThrowingTaskIsDiscardedSilently) {
  logcapture::Install();
  bool nextRan = false;
  Manager().PushTaskToMainThread([] { throw std::runtime_error("lost"); });
  Manager().PushTaskToMainThread([&] { nextRan = true; });
  OnLocatorUpdate();
  OnLocatorUpdate();
  EXPECT_TRUE(nextRan);
  EXPECT_TRUE(logcapture::Lines().empty()) << logcapture::Dump();
}

namespace {
// Says on stderr when it is destroyed: a queued task that holds one is gone.
struct Witness {
  ~Witness() {
    if (armed) std::fprintf(stderr, "queued task destroyed\n");
  }
  Witness() = default;
  Witness(Witness&& other) noexcept : armed(other.armed) { other.armed = false; }
  bool armed = true;
};
}  // namespace

TEST(MainThreadQueue, TasksStillQueuedAtExitAreDestroyedUnrun) {
  EXPECT_EXIT(
      {
        Manager().PushTaskToMainThread([](Witness&) { std::fprintf(stderr, "queued task ran\n"); }, Witness());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^queued task destroyed\n$");
}
