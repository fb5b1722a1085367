// A companion that vanishes without closing its connection (Wi-Fi lost,
// phone asleep) must not hold one of the server's connections for good: TCP
// keepalive (or, for a reply left unread, the user time-out) frees it, and
// the next companion is served. The vanishing peer runs in a network
// namespace of the test's own whose link is then cut.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "LogCapture.h"
#include "ServicePeer.h"
#include "ServiceServer.h"
#include "TempDir.h"
#include "ThreadNames.h"

namespace {

using std::chrono::seconds;

// A namespace with one veth pair: the host side keeps `hostAddress`, the
// namespace side has `peerAddress`. Removed with everything in it.
class NetworkNamespace {
 public:
  NetworkNamespace() {
    const int pid = int(getpid());
    name_ = "lumo-svc-" + std::to_string(pid);
    hostLink_ = "lsv" + std::to_string(pid) + "h";
    peerLink_ = "lsv" + std::to_string(pid) + "p";
    const std::string subnet = "10." + std::to_string(200 + pid % 50) + "." + std::to_string(pid / 50 % 250) + ".";
    hostAddress_ = subnet + "1";
    peerAddress_ = subnet + "2";
    ok_ = Ip({"netns", "add", name_}) &&
          Ip({"link", "add", hostLink_, "type", "veth", "peer", "name", peerLink_, "netns", name_}) &&
          Ip({"addr", "add", hostAddress_ + "/30", "dev", hostLink_}) && Ip({"link", "set", hostLink_, "up"}) &&
          Ip({"-n", name_, "addr", "add", peerAddress_ + "/30", "dev", peerLink_}) &&
          Ip({"-n", name_, "link", "set", peerLink_, "up"}) && Ip({"-n", name_, "link", "set", "lo", "up"});
  }
  ~NetworkNamespace() {
    Ip({"link", "del", hostLink_});
    Ip({"netns", "del", name_});
  }
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& hostAddress() const { return hostAddress_; }

  // The argv that runs `argv` inside the namespace.
  std::vector<std::string> Inside(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"/usr/sbin/ip", "netns", "exec", name_});
    return argv;
  }
  // From now on nothing the peer sends arrives, and nothing reaches it.
  bool CutLink() { return Ip({"-n", name_, "link", "set", peerLink_, "down"}); }

 private:
  bool Ip(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/sbin/ip");
    const peer::Result result = peer::Run(args, seconds(30));
    if (result.exitCode == 0) return true;
    if (error_.empty()) {
      for (const auto& a : args) error_ += a + " ";
      error_ += "failed";
    }
    return false;
  }

  std::string name_, hostLink_, peerLink_, hostAddress_, peerAddress_, error_;
  bool ok_ = false;
};

class VanishedPeer : public service::ServerTest {
 protected:
  void SetUp() override {
    service::ServerTest::SetUp();
    if (HasFatalFailure()) return;
    SetAppPageState(21);
  }

  // Why no namespace could be made, or "".
  std::string MakeNamespace() {
    if (geteuid() != 0) return "making a network namespace needs root; not run";
    net_ = std::make_unique<NetworkNamespace>();
    if (!net_->ok()) return "cannot make a network namespace here (" + net_->error() + "); not run";
    return "";
  }

  // The server gives up on the vanished one (keepalive or the user
  // time-out: about 25 s), its connection thread ends, and the next
  // companion, from the host's own namespace, is served.
  void ExpectNextCompanionServed() {
    EXPECT_TRUE(WaitForThreadsNamed("LumoMRC_Conn", 0, seconds(200))) << CountThreadsNamed("LumoMRC_Conn");
    const peer::Result next = peer::RunClient(port_, {"state"}, seconds(200));
    EXPECT_EQ(next.output, "state 21\n");
  }

  std::unique_ptr<NetworkNamespace> net_;
};

#define REQUIRE_NAMESPACE()                  \
  do {                                       \
    const std::string why = MakeNamespace(); \
    if (!why.empty()) GTEST_SKIP() << why;   \
  } while (0)

TEST_F(VanishedPeer, AnIdleConnectionIsFreedByKeepalive) {
  REQUIRE_NAMESPACE();
  peer::PeerProcess companion(net_->Inside(peer::ClientArgv(net_->hostAddress(), port_, {"state", "hold:600"})));
  ASSERT_EQ(companion.WaitForLine("state", seconds(60)), "state 21") << logcapture::Dump();
  ASSERT_TRUE(net_->CutLink()) << net_->error();
  ExpectNextCompanionServed();
}

TEST_F(VanishedPeer, AReplyLeftUnreadIsFreedByTheUserTimeout) {
  REQUIRE_NAMESPACE();
  // A snapshot far larger than the socket buffers: the server is still
  // writing it when the peer goes, so keepalive (idle only) cannot help.
  const size_t size = 16 * 1024 * 1024;
  service::StoreSnapshot(std::string(size, '\0'));
  peer::PeerProcess companion(net_->Inside(peer::ClientArgv(
      net_->hostAddress(), port_, {"--small-receive-buffer", "state", "ask:GetPoseImage", "hold:600"})));
  ASSERT_EQ(companion.WaitForLine("asked", seconds(60)), "asked") << logcapture::Dump();
  ASSERT_TRUE(logcapture::WaitFor("MrcServiceHandler GetPoseImage:16777216 0 0", 1, seconds(60)));
  ASSERT_TRUE(net_->CutLink()) << net_->error();
  ExpectNextCompanionServed();
}

TEST_F(VanishedPeer, ALivePeerThatIdlesIsNotCutOff) {
  // Idle past the whole keepalive time (25 s): the probes are answered. Not
  // past the server's idle time-out (30 s), which would close it.
  peer::PeerProcess companion(peer::ClientArgv("127.0.0.1", port_, {"state", "hold:27", "state"}));
  EXPECT_EQ(companion.WaitForLine("state", seconds(60)), "state 21");
  EXPECT_EQ(companion.WaitForLine("held", seconds(120)), "held");
  EXPECT_EQ(companion.WaitForLine("state", seconds(60)), "state 21");
}

}  // namespace
