// Peers that hold connections: the server serves up to eight at once, each
// on its own thread, so a silent peer or one that sends a byte a second
// never locks the others out; a connection without a complete request for
// 30 s is closed, and a request must arrive whole within 10 s of its first
// byte. These wait for the real time-outs.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "ServicePeer.h"
#include "ServiceServer.h"
#include "TempDir.h"
#include "ThreadNames.h"
#include "WireRequests.h"

namespace {

using std::chrono::seconds;

constexpr const char* kConnectionThread = "LumoMRC_Conn";
constexpr int kMaxConnections = 8;

std::string CheckStateRequest() { return wire::CheckStateRequest(); }
std::string CheckStateReply() { return wire::CheckStateReply(31); }

std::atomic<int> commandsRun{0};
void CountCommand(int32_t, float, float, float, float) { ++commandsRun; }

// Sends `bytes` one a second from a thread of its own until they are all out
// or the server closed the connection; says how many went.
class TrickleSender {
 public:
  TrickleSender(peer::RawConnection* connection, std::string bytes)
      : thread_([this, connection, bytes = std::move(bytes)] {
          for (char byte : bytes) {
            if (stop_ || !connection->Send(std::string(1, byte))) return;
            ++sent_;
            if (connection->WaitUntilClosed(seconds(1))) {
              closed_ = true;
              return;
            }
          }
        }) {}
  ~TrickleSender() {
    stop_ = true;
    Join();
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  bool closed() const { return closed_; }
  int sent() const { return sent_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> closed_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

class HeldConnections : public service::ServerTest {
 protected:
  void SetUp() override {
    service::ServerTest::SetUp();
    if (HasFatalFailure()) return;
    SetAppPageState(31);
    SetMrcCommandCallBack(CountCommand);
  }

  void ExpectServed() { EXPECT_EQ(peer::RunClient(port_, {"state"}, seconds(60)).output, "state 31\n"); }
};

TEST_F(HeldConnections, ANewClientIsServedBesideASilentAndASlowPeer) {
  peer::RawConnection silent(port_);
  peer::RawConnection slow(port_);
  ASSERT_TRUE(silent.ok() && slow.ok());
  TrickleSender trickle(&slow, wire::SendCommandRequest());
  ASSERT_TRUE(WaitForThreadsNamed(kConnectionThread, 2)) << "both held connections are being served";
  // Long before either is given up on.
  for (int i = 0; i < 5; ++i) {
    const peer::Result next = peer::RunClient(port_, {"state"}, seconds(15));
    EXPECT_EQ(next.output, "state 31\n");
  }
  EXPECT_FALSE(trickle.closed());
}

TEST_F(HeldConnections, ASilentPeerIsDroppedAndOneThatKeepsAskingIsNot) {
  peer::RawConnection silent(port_);
  ASSERT_TRUE(silent.ok());
  // Asks every 5 s for 40 s: never 30 s without a complete request.
  std::vector<std::string> actions = {"state"};
  for (int i = 0; i < 8; ++i) actions.insert(actions.end(), {"hold:5", "state"});
  peer::PeerProcess asking(peer::ClientArgv("127.0.0.1", port_, actions));
  ASSERT_TRUE(asking.started());
  EXPECT_TRUE(silent.WaitUntilClosed(seconds(90)));
  EXPECT_EQ(logcapture::Count("MrcServiceHandler connection closed: no request for 30 s", 4), 1) << logcapture::Dump();
  for (int i = 0; i < 9; ++i) EXPECT_EQ(asking.WaitForLine("state", seconds(60)), "state 31") << i;
}

TEST_F(HeldConnections, ARequestThatDoesNotArriveWholeIsCutAndNeverRuns) {
  peer::RawConnection slow(port_);
  ASSERT_TRUE(slow.ok());
  const std::string request = wire::SendCommandRequest();
  {
    TrickleSender trickle(&slow, request);
    trickle.Join();
    EXPECT_TRUE(trickle.closed()) << "the server waited for all of it";
    EXPECT_LT(trickle.sent(), int(request.size()));
  }
  EXPECT_EQ(logcapture::Count("MrcServiceHandler connection closed: request not whole within 10 s", 4), 1)
      << logcapture::Dump();
  EXPECT_TRUE(logcapture::WithPrefix("MrcServiceHandler sendCommand").empty());
  OnLocatorUpdate();
  EXPECT_EQ(commandsRun, 0);
  ExpectServed();
}

TEST_F(HeldConnections, AtMostEightAreServedAtOnceAndAFurtherOneIsClosedAtOnce) {
  // Two devices of four each take every connection.
  std::vector<std::unique_ptr<peer::RawConnection>> held;
  for (int i = 0; i < kMaxConnections; ++i) {
    held.push_back(std::make_unique<peer::RawConnection>(port_, i % 2 == 0 ? "127.0.0.1" : "127.0.0.2"));
    ASSERT_TRUE(held.back()->ok());
  }
  ASSERT_TRUE(WaitForThreadsNamed(kConnectionThread, kMaxConnections));
  // A ninth asks at once, many more connect after it: none is left waiting.
  peer::RawConnection ninth(port_);
  ASSERT_TRUE(ninth.Send(CheckStateRequest()));
  EXPECT_TRUE(ninth.WaitUntilClosed(seconds(20))) << "a ninth connection waits";
  for (int i = 0; i < 40; ++i) {
    peer::RawConnection more(port_, "127.0.0.2");
    EXPECT_TRUE(more.WaitUntilClosed(seconds(20))) << i;
  }
  EXPECT_EQ(CountThreadsNamed(kConnectionThread), kMaxConnections) << "a thread for a refused connection";
  // One goes: the next one is served.
  held.pop_back();
  const std::string reply = CheckStateReply();
  std::string got;
  for (int attempt = 0; attempt < 200 && got != reply; ++attempt) {
    peer::RawConnection next(port_, "127.0.0.2");
    if (next.Send(CheckStateRequest())) got = next.Receive(reply.size(), seconds(20));
  }
  EXPECT_EQ(got, reply);
}

}  // namespace
