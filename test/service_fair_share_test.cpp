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
#include <cstring>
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

  static void SetGrace(seconds grace) {
    mrcwire::Deadlines deadlines = mrcwire::CurrentDeadlines();
    deadlines.grace = grace;
    mrcwire::SetDeadlinesForTesting(deadlines);
  }

  template <class Condition>
  static bool WaitUntil(Condition condition, seconds timeout = seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Opens and closes connections from `source` far faster, and far more
  // of them, than an address may open; then one that is answered, so that
  // the server has taken them all.
  void Flood(const char* source) {
    for (int i = 0; i < 200; ++i) {
      peer::RawConnection connection(port_, source);
    }
    ASSERT_TRUE(SendCommandFrom(source, 77));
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
  // longest (the others have asked since). All of them were just accepted:
  // no grace here.
  SetGrace(seconds(0));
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

namespace {

constexpr const char* kGaveWayLine = "MrcServiceHandler connection from ";

int GaveWayLines() {
  int n = 0;
  for (const auto& line : logcapture::Lines()) {
    if (line.text.compare(0, std::strlen(kGaveWayLine), kGaveWayLine) == 0 &&
        line.text.find("closed: gives way to one from") != std::string::npos) {
      ++n;
    }
  }
  return n;
}

TEST_F(FairShare, PeersThatClosedTheirSideCountUntilTheirThreadsHaveEnded) {
  // Each asks for a large picture, shuts its sending side and reads nothing:
  // its reply waits for the (long) reply deadline.
  mrcwire::Deadlines deadlines = mrcwire::CurrentDeadlines();
  deadlines.reply = seconds(300);
  mrcwire::SetDeadlinesForTesting(deadlines);
  service::StoreSnapshot(std::string(4 << 20, 'x'), 8, 8);
  Connections peers;
  for (int i = 0; i < 6 * mrcwire::kConnectionsPerAddress; ++i) {
    peers.push_back(std::make_unique<peer::RawConnection>(port_, "127.0.0.2"));
    peer::RawConnection& p = *peers.back();
    ASSERT_TRUE(p.Send(wire::GetPoseImageRequest())) << i;
    p.ShutdownWrite();
    ASSERT_TRUE(WaitUntil([&p] { return p.Pending() > 0 || p.PeerGone(); })) << i;
  }
  // The server's side of each connection: a reset sent to a peer whose
  // window is full can be dropped by its system, so the peer's view may
  // show connections the server has let go of. The one that gave way to the
  // last peer is closed just after its thread released its place.
  const auto held = [&] {
    return std::count_if(peers.begin(), peers.end(),
                         [&](const auto& p) { return peer::ServerHolds(port_, p->LocalPort()); });
  };
  EXPECT_TRUE(WaitUntil([&] { return held() <= mrcwire::kConnectionsPerAddress; }))
      << held() << " connections from one address held";
  EXPECT_TRUE(WaitUntil([] { return CountThreadsNamed(kConnectionThread) <= mrcwire::kConnectionsPerAddress; }))
      << CountThreadsNamed(kConnectionThread) << " connection threads";
  EXPECT_TRUE(AnsweredFrom("127.0.0.1"));
}

TEST_F(FairShare, HalfARequestIsActivitySoAnIdlerConnectionGivesWay) {
  SetGrace(seconds(0));
  Connections most;
  Connections others;
  Hold(&most, "127.0.0.2", mrcwire::kConnectionsPerAddress, false);
  Hold(&others, "127.0.0.3", mrcwire::kConnectionsPerAddress, false);
  ASSERT_TRUE(WaitForThreadsNamed(kConnectionThread, mrcwire::kMaxConnections));
  // The oldest connection begins a request; the next oldest says nothing.
  const std::string request = wire::SendCommandRequest(9);
  ASSERT_TRUE(most[0]->Send(request.substr(0, request.size() / 2)));
  const int clientPort = most[0]->LocalPort();
  ASSERT_TRUE(WaitUntil([&] { return peer::ServerHasRead(port_, clientPort); }));

  peer::RawConnection companion(port_, "127.0.0.1");
  EXPECT_TRUE(Answered(companion));
  EXPECT_TRUE(most[1]->WaitUntilClosed(seconds(20)));
  EXPECT_FALSE(most[0]->PeerGone()) << "the connection halfway through its request gave way";
  ASSERT_TRUE(most[0]->Send(request.substr(request.size() / 2)));
  EXPECT_EQ(most[0]->Receive(4, seconds(20)).size(), 4u);
}

TEST_F(FairShare, AConnectionBeingServedNeverGivesWay) {
  SetGrace(seconds(0));
  mrcwire::Deadlines deadlines = mrcwire::CurrentDeadlines();
  deadlines.reply = seconds(300);
  mrcwire::SetDeadlinesForTesting(deadlines);
  // Far more than the sockets' buffers hold: its reply stays in writing.
  service::StoreSnapshot(std::string(16 << 20, 'x'), 8, 8);
  Connections most;
  Connections others;
  Hold(&most, "127.0.0.2", 1, false);
  ASSERT_TRUE(most[0]->Send(wire::GetPoseImageRequest()));
  ASSERT_TRUE(WaitUntil([&] { return most[0]->Pending() > 0; }));
  Hold(&most, "127.0.0.2", mrcwire::kConnectionsPerAddress - 1, false);
  Hold(&others, "127.0.0.3", mrcwire::kConnectionsPerAddress, false);
  ASSERT_TRUE(WaitForThreadsNamed(kConnectionThread, mrcwire::kMaxConnections));

  peer::RawConnection companion(port_, "127.0.0.1");
  EXPECT_TRUE(Answered(companion));
  EXPECT_TRUE(most[1]->WaitUntilClosed(seconds(20)));
  EXPECT_FALSE(most[0]->PeerGone()) << "the connection being served gave way";
}

TEST_F(FairShare, AJustAcceptedConnectionDoesNotGiveWay) {
  SetGrace(seconds(3600));
  Connections held;
  Hold(&held, "127.0.0.2", mrcwire::kConnectionsPerAddress, false);
  Hold(&held, "127.0.0.3", mrcwire::kConnectionsPerAddress, false);
  ASSERT_TRUE(WaitForThreadsNamed(kConnectionThread, mrcwire::kMaxConnections));
  peer::RawConnection early(port_, "127.0.0.1");
  EXPECT_TRUE(early.WaitUntilClosed(seconds(20)));
  for (auto& connection : held) EXPECT_FALSE(connection->PeerGone());
  EXPECT_EQ(GaveWayLines(), 0) << logcapture::Dump();
  // Once the grace is over, the newcomer gets in.
  SetGrace(seconds(0));
  EXPECT_TRUE(AnsweredFrom("127.0.0.1"));
}

TEST_F(FairShare, AJustAcceptedConnectionOfAnAddressThatFloodsHasNoGrace) {
  SetGrace(seconds(3600));
  // Far more openings than its bursts allow, then its share held.
  Flood("127.0.0.2");
  Connections flooding;
  Connections quiet;
  Hold(&flooding, "127.0.0.2", mrcwire::kConnectionsPerAddress, true);
  Hold(&quiet, "127.0.0.3", mrcwire::kConnectionsPerAddress, true);
  ASSERT_TRUE(WaitForThreadsNamed(kConnectionThread, mrcwire::kMaxConnections));
  EXPECT_TRUE(AnsweredFrom("127.0.0.1")) << "a flood's fresh connections kept a quiet device out";
  for (auto& connection : quiet) EXPECT_FALSE(connection->PeerGone());
  EXPECT_EQ(logcapture::Count("MrcServiceHandler connection from 127.0.0.2 closed: gives way to one from 127.0.0.1", 4),
            1)
      << logcapture::Dump();
}

TEST_F(FairShare, ConnectionsGivingWayToManyAddressesAreLoggedOnceASecondAtMost) {
  SetGrace(seconds(0));
  Connections held;
  Hold(&held, "127.0.0.2", mrcwire::kConnectionsPerAddress, false);
  Hold(&held, "127.0.0.3", mrcwire::kConnectionsPerAddress, false);
  ASSERT_TRUE(WaitForThreadsNamed(kConnectionThread, mrcwire::kMaxConnections));
  const auto start = std::chrono::steady_clock::now();
  Connections newcomers;
  constexpr int kNewcomers = 30;
  for (int i = 1; i <= kNewcomers; ++i) {
    const std::string source = "127.0.1." + std::to_string(i);
    newcomers.push_back(std::make_unique<peer::RawConnection>(port_, source.c_str()));
    ASSERT_TRUE(Answered(*newcomers.back())) << source;
  }
  const auto elapsed = std::chrono::duration_cast<seconds>(std::chrono::steady_clock::now() - start).count();
  const int lines = GaveWayLines();
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, 1 + elapsed) << logcapture::Dump();
}

TEST_F(FairShare, AnAddressThatOpensConnectionsFastTakesFreePlacesOnly) {
  SetGrace(seconds(0));
  Connections held;
  Hold(&held, "127.0.0.2", mrcwire::kConnectionsPerAddress, false);
  Hold(&held, "127.0.0.3", mrcwire::kConnectionsPerAddress, false);
  ASSERT_TRUE(WaitForThreadsNamed(kConnectionThread, mrcwire::kMaxConnections));
  // Far more openings than its bursts allow, while every place is taken.
  Flood("127.0.0.9");
  // Once its closed connections have ended, every place is taken again.
  const int live = int(std::count_if(held.begin(), held.end(), [](const auto& c) { return !c->PeerGone(); }));
  ASSERT_TRUE(WaitForThreadsNamed(kConnectionThread, live));
  for (int i = live; i < mrcwire::kMaxConnections; ++i) {
    Hold(&held, i % 2 == 0 ? "127.0.0.4" : "127.0.0.5", 1, true);
  }
  ASSERT_TRUE(WaitForThreadsNamed(kConnectionThread, mrcwire::kMaxConnections));
  peer::RawConnection fast(port_, "127.0.0.9");
  EXPECT_TRUE(fast.WaitUntilClosed(seconds(20))) << "an address opening connections fast took another's place";
  EXPECT_TRUE(AnsweredFrom("127.0.0.1"));
}

}  // namespace
