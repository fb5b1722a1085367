// Several companions at once: a command flood on one connection neither
// grows the queue nor holds up another connection's command, and peers
// served side by side share the handler's state safely (run it under
// ThreadSanitizer: ./run sanitize thread -- -R ServiceManyPeers).

#include <android/log.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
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

namespace {

using std::chrono::seconds;

std::mutex commandsMutex;
std::vector<int32_t> commands;  // ids, in the order the callback got them

void RecordCommand(int32_t id, float, float, float, float) {
  std::lock_guard<std::mutex> lock(commandsMutex);
  commands.push_back(id);
}

std::vector<int32_t> Commands() {
  std::lock_guard<std::mutex> lock(commandsMutex);
  return commands;
}

class ServiceManyPeers : public service::ServerTest {
 protected:
  void SetUp() override {
    service::ServerTest::SetUp();
    if (HasFatalFailure()) return;
    SetMrcCommandCallBack(RecordCommand);
  }

  static void StoreSnapshot(char fill, size_t size, int32_t side) {
    service::StoreSnapshot(std::string(size, fill), side, side);
  }
};

TEST_F(ServiceManyPeers, AFloodKeepsItsNewestCommandsAndDoesNotHoldUpAnotherConnection) {
  EXPECT_EQ(peer::RunClient(port_, {"cmds:1:1000"}).output, "cmds 1000 ok\n");
  EXPECT_EQ(peer::RunClient(port_, {"cmd:5000:0:0:0:0"}).output, "cmd ok\n");
  int calls = 0;
  while (calls < 2000 && (Commands().empty() || Commands().back() != 5000)) {
    OnLocatorUpdate();
    ++calls;
  }
  std::vector<int32_t> expected;
  for (int32_t id = 1001 - int32_t(ThreadManager::kCommandsPerConnection); id <= 1000; ++id) expected.push_back(id);
  expected.push_back(5000);
  EXPECT_EQ(Commands(), expected);
  EXPECT_EQ(calls, int(expected.size()));
  int warnings = 0;
  for (const LogLine& line : logcapture::Lines()) warnings += line.priority == ANDROID_LOG_WARN;
  EXPECT_EQ(warnings, 1) << logcapture::Dump();
  // Every call was answered as usual.
  EXPECT_EQ(logcapture::WithPrefix("MrcServiceHandler sendCommand:").size(), 1001u);
}

TEST_F(ServiceManyPeers, PeersServedSideBySideShareTheHandlersStateSafely) {
  // Two snapshots the host keeps swapping: a reply holds one of them whole.
  const std::string a = "pose length=1000 w=10 h=10 size=1000";
  const std::string b = "pose length=2000 w=20 h=20 size=2000";
  StoreSnapshot('a', 1000, 10);
  std::atomic<bool> running{true};
  std::atomic<int> mostConnectionThreads{0};
  std::thread host([&] {
    for (int frame = 0; running; ++frame) {
      OnLocatorUpdate();
      if (frame % 5 == 0) {
        if (frame % 10 == 0) {
          StoreSnapshot('b', 2000, 20);
        } else {
          StoreSnapshot('a', 1000, 10);
        }
      }
      SetAppPageState(frame % 2 == 0 ? 4 : 8);
      if (frame % 20 == 0) {
        mostConnectionThreads = std::max(mostConnectionThreads.load(), CountThreadsNamed("LumoMRC_Conn"));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  constexpr int kPeers = 6;
  constexpr int kCommands = 200;
  std::vector<std::unique_ptr<peer::PeerProcess>> peers;
  for (int i = 0; i < kPeers; ++i) {
    const std::string first = std::to_string((i + 1) * 10000);
    // Three devices of two connections each: within what one address holds.
    const std::string device = "127.0.0." + std::to_string(1 + i % 3);
    peers.push_back(std::make_unique<peer::PeerProcess>(peer::ClientArgv(
        "127.0.0.1", port_,
        {"--source", device, "state", "hold:1", "repeat:200:state", "cmds:" + first + ":" + std::to_string(kCommands),
         "pose:" + storage_.File("pose" + std::to_string(i)), "state"})));
  }
  for (int i = 0; i < kPeers; ++i) {
    SCOPED_TRACE("peer " + std::to_string(i));
    EXPECT_NE(peers[i]->WaitForLine("state", seconds(120)), "");
    EXPECT_EQ(peers[i]->WaitForLine("repeat", seconds(120)), "repeat 200 ok");
    EXPECT_EQ(peers[i]->WaitForLine("cmds", seconds(120)), "cmds 200 ok");
    const std::string pose = peers[i]->WaitForLine("pose", seconds(120));
    EXPECT_TRUE(pose == a || pose == b) << pose;
    const std::string bytes = ReadFile(storage_.File("pose" + std::to_string(i)));
    EXPECT_EQ(bytes, pose == a ? std::string(1000, 'a') : std::string(2000, 'b'));
    const std::string state = peers[i]->WaitForLine("state", seconds(120));
    EXPECT_TRUE(state == "state 4" || state == "state 8") << state;
  }
  // What is still queued runs, then the host stops.
  for (int i = 0; i < 500; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  running = false;
  host.join();
  EXPECT_GE(mostConnectionThreads.load(), 2) << "the peers were not served at the same time";

  // Each connection's commands arrived once each, in the order sent.
  std::vector<int32_t> last(kPeers, 0);
  for (int32_t id : Commands()) {
    const int connection = id / 10000 - 1;
    ASSERT_TRUE(connection >= 0 && connection < kPeers) << id;
    EXPECT_GT(id, last[connection]);
    last[connection] = id;
  }
  for (int i = 0; i < kPeers; ++i) EXPECT_EQ(last[i], (i + 1) * 10000 + kCommands - 1) << "the newest always runs";
}

}  // namespace
