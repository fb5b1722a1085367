// The main-thread queue: tasks pushed from any thread run on the thread that
// calls OnLocatorUpdate, one per call, in push order; Tick only tries the lock
// and a push waits while a main-thread task runs. Remote commands are bounded.

#include <android/log.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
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

// Remote commands: bounded per connection and in all, the newest kept, in
// arrival order with the library's own tasks, which are never dropped.

namespace {

constexpr size_t kPerConnection = ThreadManager::kCommandsPerConnection;

int Warnings() {
  int n = 0;
  for (const LogLine& line : logcapture::Lines()) n += line.priority == ANDROID_LOG_WARN;
  return n;
}

}  // namespace

TEST(MainThreadQueue, AConnectionsFloodKeepsItsNewestCommandsAndTheLibrarysTasks) {
  logcapture::Install();
  std::vector<std::string> ran;
  auto command = [&](int id) { ran.push_back("c" + std::to_string(id)); };
  for (int i = 1; i <= 1000; ++i) {
    Manager().PushRemoteCommand({1, "1"}, command, i);
    if (i % 100 == 0) Manager().PushTaskToMainThread([&ran, i] { ran.push_back("lib" + std::to_string(i)); });
  }
  std::vector<std::string> expected;
  for (int i = 100; i <= 900; i += 100) expected.push_back("lib" + std::to_string(i));
  for (int i = 1001 - int(kPerConnection); i <= 1000; ++i) expected.push_back("c" + std::to_string(i));
  expected.push_back("lib1000");
  for (size_t call = 0; call < expected.size(); ++call) {
    OnLocatorUpdate();
    ASSERT_EQ(ran.size(), call + 1) << "one task per call";
  }
  OnLocatorUpdate();
  EXPECT_EQ(ran, expected);
  // One warning for the whole burst; its count once the connection caught up.
  EXPECT_EQ(Warnings(), 1) << logcapture::Dump();
  EXPECT_EQ(logcapture::Count("ThreadManager main-thread queue full: dropping the oldest commands of connection 1",
                              ANDROID_LOG_WARN),
            1);
  EXPECT_EQ(logcapture::Count("ThreadManager connection 1: 984 commands dropped", ANDROID_LOG_INFO), 1);

  // A later burst is a burst of its own.
  ran.clear();
  for (int i = 1; i <= int(kPerConnection) + 4; ++i) Manager().PushRemoteCommand({1, "1"}, command, i);
  for (size_t call = 0; call <= kPerConnection; ++call) OnLocatorUpdate();
  EXPECT_EQ(ran.size(), kPerConnection);
  EXPECT_EQ(ran.front(), "c5");
  EXPECT_EQ(Warnings(), 2);
  EXPECT_EQ(logcapture::Count("ThreadManager connection 1: 4 commands dropped", ANDROID_LOG_INFO), 1);
}

TEST(MainThreadQueue, AFloodHoldsUpAnotherConnectionsCommandByNoMoreThanItsBound) {
  auto nothing = [] {};
  for (int i = 0; i < 500; ++i) Manager().PushRemoteCommand({1, "1"}, nothing);
  int calls = 0;
  int otherRanAt = -1;
  Manager().PushRemoteCommand({2, "2"}, [&] { otherRanAt = calls; });
  while (otherRanAt < 0 && calls < 1000) {
    // The flood goes on between the frames.
    for (int i = 0; i < 10; ++i) Manager().PushRemoteCommand({1, "1"}, nothing);
    ++calls;
    OnLocatorUpdate();
  }
  EXPECT_GE(otherRanAt, 1);
  EXPECT_LE(otherRanAt, int(kPerConnection) + 1);
}

TEST(MainThreadQueue, CommandsLeftByManyConnectionsAreBoundedInAll) {
  // Connections that closed leave their commands behind; a connection with
  // few waiting keeps them when those with the most give way.
  int kept = 0;
  int others = 0;
  Manager().PushRemoteCommand({100, "100"}, [&] { ++kept; });
  for (uint64_t connection = 1; connection <= 20; ++connection) {
    for (size_t i = 0; i < kPerConnection; ++i)
      Manager().PushRemoteCommand({connection, std::to_string(connection)}, [&] { ++others; });
  }
  for (int i = 0; i < 1000; ++i) OnLocatorUpdate();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(size_t(kept + others), ThreadManager::kCommandsWaiting);
}

TEST(MainThreadQueue, ManyShortConnectionsOfOneAddressGiveWayBeforeAnotherAddress) {
  // Each short connection has one command; the address with the most waiting
  // gives way, not the oldest command overall.
  bool otherRan = false;
  int flood = 0;
  Manager().PushRemoteCommand({1000, "companion"}, [&] { otherRan = true; });
  for (uint64_t connection = 1; connection <= 300; ++connection) {
    Manager().PushRemoteCommand({connection, "flood"}, [&] { ++flood; });
  }
  for (int i = 0; i < 1000; ++i) OnLocatorUpdate();
  EXPECT_TRUE(otherRan);
  EXPECT_EQ(size_t(flood + 1), ThreadManager::kCommandsWaiting);
}

TEST(MainThreadQueue, CommandsThatRanOrWereDroppedFreeTheirPlace) {
  // Rounds over the same connections and addresses: whatever ran or was
  // dropped before must no longer count against a bound.
  std::map<std::string, int> ran;
  auto push = [&](uint64_t connection, const std::string& address, int n) {
    for (int i = 0; i < n; ++i) Manager().PushRemoteCommand({connection, address}, [&ran, address] { ++ran[address]; });
  };
  auto drain = [&] {
    ran.clear();
    for (size_t i = 0; i <= 2 * ThreadManager::kCommandsWaiting; ++i) OnLocatorUpdate();
    return ran;
  };
  // The whole bound from one address, twice over the same connections.
  for (int round = 0; round < 2; ++round) {
    for (uint64_t connection = 1; connection <= 8; ++connection) push(connection, "a", int(kPerConnection));
    EXPECT_EQ(drain()["a"], int(ThreadManager::kCommandsWaiting)) << "round " << round;
  }
  // Per connection: what ran left room for as many again.
  push(1, "a", int(kPerConnection));
  EXPECT_EQ(drain()["a"], int(kPerConnection));
  // "c" had the most waiting once; now it has fewer than "d", which gives
  // way for the one command over the bound.
  for (uint64_t connection = 20; connection < 28; ++connection) push(connection, "c", int(kPerConnection) - 1);
  EXPECT_EQ(drain()["c"], 8 * (int(kPerConnection) - 1));
  push(30, "c", 8);
  for (uint64_t connection = 31; connection < 39; ++connection) push(connection, "d", 15);
  push(39, "d", 1);
  EXPECT_EQ(drain(), (std::map<std::string, int>{{"c", 8}, {"d", 120}}));
  // Drops free their place as well: "e" lost one, and later holds as many
  // as "f", whose oldest command gives way (it waited longer).
  for (uint64_t connection = 40; connection < 48; ++connection) push(connection, "e", int(kPerConnection));
  push(48, "f", 1);
  EXPECT_EQ(drain(), (std::map<std::string, int>{{"e", 127}, {"f", 1}}));
  for (uint64_t connection = 60; connection < 64; ++connection) push(connection, "f", int(kPerConnection));
  for (uint64_t connection = 50; connection < 54; ++connection) push(connection, "e", int(kPerConnection));
  push(54, "e", 1);
  EXPECT_EQ(drain(), (std::map<std::string, int>{{"e", 65}, {"f", 63}}));
}

TEST(MainThreadQueue, ClosedToRemoteCommandsAWaitingPushGivesUpAndTheLibraryStillQueues) {
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> remoteRan{false};
  bool libraryRan = false;
  Manager().PushTaskToMainThread([&] {
    started.set_value();
    released.wait();
  });
  std::thread host([] { OnLocatorUpdate(); });
  ASSERT_EQ(started.get_future().wait_for(kPatience), std::future_status::ready);
  // Waits for the running task, as any push does, until the queue closes.
  std::future<void> push = std::async(std::launch::async, [&] {
    Manager().PushRemoteCommand({1, "1"}, [&] { remoteRan = true; });
  });
  EXPECT_EQ(push.wait_for(200ms), std::future_status::timeout);
  Manager().CloseRemoteCommands();
  const bool gaveUp = push.wait_for(kPatience) == std::future_status::ready;
  release.set_value();
  host.join();
  ASSERT_TRUE(gaveUp) << "the push still waits for the running task";
  Manager().PushRemoteCommand({2, "2"}, [&] { remoteRan = true; });
  Manager().PushTaskToMainThread([&] { libraryRan = true; });
  OnLocatorUpdate();
  OnLocatorUpdate();
  EXPECT_FALSE(remoteRan);
  EXPECT_TRUE(libraryRan);
}
