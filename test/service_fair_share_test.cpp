// Devices share the service fairly: no one peer address holds more than its
// share of the connections, one holding none always gets in, connections
// that cannot be served are closed at once, the bound on waiting commands is
// shared per address, a command whose companion has gone is not run, and a
// reply the peer does not take ends its connection. Other devices are other
// loopback addresses (127.0.0.2 and on).

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "MrcServiceHandler.h"
#include "ServicePeer.h"
#include "ServiceServer.h"
#include "ThreadNames.h"
#include "WireRequests.h"

namespace {

using std::chrono::seconds;

constexpr const char* kConnectionThread = "LumoMRC_Conn";
constexpr int32_t kState = 31;

std::mutex commandsMutex;
std::vector<int32_t> commands;
std::promise<void> blockingStarted;
std::shared_future<void> unblock;

void RecordCommand(int32_t id, float, float, float, float) {
  if (id == 1 && unblock.valid()) {
    blockingStarted.set_value();
    unblock.wait();
  }
  std::lock_guard<std::mutex> lock(commandsMutex);
  commands.push_back(id);
}

std::vector<int32_t> Commands() {
  std::lock_guard<std::mutex> lock(commandsMutex);
  return commands;
}

class FairShare : public service::ServerTest {
 protected:
  void SetUp() override {
    service::ServerTest::SetUp();
    if (HasFatalFailure()) return;
    SetAppPageState(kState);
    SetMrcCommandCallBack(RecordCommand);
  }

  // Asks for the page state on `connection`; whether the answer came.
  static bool Answered(peer::RawConnection& connection) {
    const std::string reply = wire::CheckStateReply(kState);
    return connection.Send(wire::CheckStateRequest()) && connection.Receive(reply.size(), seconds(20)) == reply;
  }

  bool AnsweredFrom(const char* source) {
    peer::RawConnection companion(port_, source);
    return Answered(companion);
  }

  // One command on a short connection of its own, retried while the
  // connection is refused; whether it was answered.
  bool SendCommandFrom(const char* source, int32_t id) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      peer::RawConnection connection(port_, source);
      const std::string reply = connection.Send(wire::SendCommandRequest(id)) ? connection.Receive(4, seconds(20)) : "";
      if (reply.size() == 4) return true;
    }
    return false;
  }

  using Connections = std::vector<std::unique_ptr<peer::RawConnection>>;
  void Hold(Connections* held, const char* source, int n, bool ask) {
    for (int i = 0; i < n; ++i) {
      held->push_back(std::make_unique<peer::RawConnection>(port_, source));
      ASSERT_TRUE(held->back()->ok());
      if (ask) {
        ASSERT_TRUE(Answered(*held->back()));
      }
    }
  }
};

TEST_F(FairShare, AnAddressHoldsAtMostItsShareAndOneMoreIsClosedAtOnce) {
  Connections held;
  Hold(&held, "127.0.0.2", mrcwire::kConnectionsPerAddress, false);
  ASSERT_TRUE(WaitForThreadsNamed(kConnectionThread, mrcwire::kConnectionsPerAddress));
  peer::RawConnection oneMore(port_, "127.0.0.2");
  EXPECT_TRUE(oneMore.WaitUntilClosed(seconds(20))) << "a fifth connection from one address is served or waits";
  EXPECT_TRUE(AnsweredFrom("127.0.0.1"));
  for (auto& connection : held) EXPECT_TRUE(Answered(*connection));
}

TEST_F(FairShare, WithEveryConnectionTakenAnAddressHoldingNoneGetsIn) {
  // 127.0.0.4 holds the longest idle connection but also the fewest; of the
  // two that hold the most, 127.0.0.2's first connection has been idle
  // longest (the others have asked since).
  Connections fewest;
  Connections most;
  Connections others;
  Hold(&fewest, "127.0.0.4", 1, false);
  Hold(&most, "127.0.0.2", 1, false);
  Hold(&most, "127.0.0.2", 3, true);
  Hold(&others, "127.0.0.3", 3, true);
  ASSERT_TRUE(WaitForThreadsNamed(kConnectionThread, mrcwire::kMaxConnections));

  peer::RawConnection companion(port_, "127.0.0.1");
  EXPECT_TRUE(Answered(companion)) << "a companion from a new address waits behind the others";
  EXPECT_TRUE(most[0]->WaitUntilClosed(seconds(20)));
  EXPECT_EQ(logcapture::Count("MrcServiceHandler connection from 127.0.0.2 closed: gives way to one from 127.0.0.1", 4),
            1)
      << logcapture::Dump();
  EXPECT_FALSE(fewest[0]->PeerGone());
  for (size_t i = 1; i < most.size(); ++i) EXPECT_TRUE(Answered(*most[i])) << i;
  for (auto& connection : others) EXPECT_TRUE(Answered(*connection));
  EXPECT_TRUE(Answered(*fewest[0]));
  // Every connection is taken again, and 127.0.0.3 holds some: closed at once.
  peer::RawConnection refused(port_, "127.0.0.3");
  EXPECT_TRUE(refused.WaitUntilClosed(seconds(20)));
  EXPECT_TRUE(Answered(companion));
}

TEST_F(FairShare, AFloodOfShortConnectionsFromOneAddressDoesNotDropAnothersCommand) {
  ASSERT_TRUE(SendCommandFrom("127.0.0.1", 5000));
  // Each has one command waiting, as many as the other device's one.
  for (int32_t id = 1; id <= 300; ++id) ASSERT_TRUE(SendCommandFrom("127.0.0.2", 10000 + id)) << id;
  for (int i = 0; i < 400; ++i) OnLocatorUpdate();
  const std::vector<int32_t> ran = Commands();
  EXPECT_NE(std::find(ran.begin(), ran.end(), 5000), ran.end()) << "the other device's command was dropped";
  EXPECT_EQ(ran.size(), ThreadManager::kCommandsWaiting);
}

TEST_F(FairShare, ACommandWhoseCompanionHasGoneIsNotRun) {
  std::promise<void> release;
  unblock = release.get_future().share();
  std::atomic<bool> hosting{true};
  std::thread host([&] {
    while (hosting) {
      OnLocatorUpdate();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto companion = std::make_unique<peer::RawConnection>(port_);
  // The first command holds the main thread; the second one's push waits
  // for it, and meanwhile the companion gives up.
  ASSERT_TRUE(companion->Send(wire::SendCommandRequest(1)));
  ASSERT_EQ(companion->Receive(4, seconds(20)).size(), 4u);
  const bool started = blockingStarted.get_future().wait_for(seconds(30)) == std::future_status::ready;
  if (started) {
    EXPECT_TRUE(companion->Send(wire::SendCommandRequest(2)));
    EXPECT_TRUE(logcapture::WaitFor("MrcServiceHandler sendCommand:2", 1, seconds(20)));
    companion.reset();
  }
  release.set_value();
  ASSERT_TRUE(started);
  EXPECT_TRUE(
      logcapture::WaitFor("MrcServiceHandler command 2 not run: its companion closed the connection", 1, seconds(20)))
      << logcapture::Dump();
  // Whatever is queued runs meanwhile.
  ASSERT_TRUE(SendCommandFrom("127.0.0.1", 3));
  const auto deadline = std::chrono::steady_clock::now() + seconds(20);
  while (Commands().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  hosting = false;
  host.join();
  EXPECT_EQ(Commands(), (std::vector<int32_t>{1, 3}));
}

TEST_F(FairShare, AReplyThatIsNotTakenInTimeEndsItsConnection) {
  mrcwire::Deadlines deadlines;
  deadlines.reply = seconds(2);
  mrcwire::SetDeadlinesForTesting(deadlines);
  // Far more than the sockets' buffers hold.
  service::StoreSnapshot(std::string(16 << 20, 'x'), 8, 8);
  peer::RawConnection reader(port_, "127.0.0.2");
  ASSERT_TRUE(reader.Send(wire::GetPoseImageRequest()));
  // Takes 64 KiB a second: the reply makes progress, but not enough.
  size_t got = 0;
  const auto deadline = std::chrono::steady_clock::now() + seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    const size_t n = reader.Receive(64 * 1024, seconds(1)).size();
    got += n;
    if (n == 0 && reader.PeerGone()) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  EXPECT_TRUE(reader.PeerGone());
  EXPECT_LT(got, size_t(16 << 20));
  EXPECT_EQ(logcapture::Count("MrcServiceHandler connection closed: reply not taken within 2 s", 4), 1)
      << logcapture::Dump();
  EXPECT_TRUE(WaitForThreadsNamed(kConnectionThread, 0));
  EXPECT_TRUE(AnsweredFrom("127.0.0.2"));
}

}  // namespace
