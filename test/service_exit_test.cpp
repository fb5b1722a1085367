// A normal exit while companions are connected and sending commands: the
// server and every connection thread are stopped and joined before the
// main-thread queue they feed is destroyed, and the process exits cleanly.

#include <android/log.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ServicePeer.h"
#include "ServiceServer.h"
#include "ThreadNames.h"

namespace {

void Quiet(const __android_logger_data*, const char*) {}

std::atomic<int> commandsRun{0};
// What the child leaves running at its exit (exit() skips the destructors of
// locals; the peers end once the server goes).
auto* const peers = new std::vector<std::unique_ptr<peer::PeerProcess>>;
auto* const connections = new std::vector<std::unique_ptr<peer::RawConnection>>;

void CountCommand(int32_t, float, float, float, float) { ++commandsRun; }

// The child's peers carry this in their environment, with the test's pid.
constexpr char kOwner[] = "LUMO_PEER_OWNER=";

// Processes (not yet ended) whose environment names `owner` as theirs.
int ProcessesOwnedBy(pid_t owner) {
  const std::string mark = kOwner + std::to_string(owner);
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    std::string variable;
    while (std::getline(in, variable, '\0')) {
      if (variable == mark) {
        ++count;
        break;
      }
    }
  }
  return count;
}

// Held by a task that never runs: destroyed with the main-thread queue, it
// says whether anything of the server was left at that moment.
struct ServerCheck {
  int port = -1;
  ServerCheck() = default;
  ServerCheck(ServerCheck&& other) noexcept : port(other.port) { other.port = -1; }
  ~ServerCheck() {
    if (port < 0) return;
    const bool stopped = !peer::IsListening(port) && CountThreadsNamed("LumoMRC_Conn") == 0;
    std::fprintf(stderr, stopped ? "server stopped before the queue\n" : "server still running with the queue gone\n");
  }
};

TEST(ServiceExit, PeersSendingCommandsWhileTheProcessExitsFindTheServerStoppedFirst) {
  // The child is a fresh process of its own: no threads forked mid-flight.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        __android_log_set_logger(Quiet);
        const int port = service::StartOnFreePort();
        if (port < 0) std::exit(3);
        setenv("LUMO_PEER_OWNER", std::to_string(getppid()).c_str(), 1);
        SetMrcCommandCallBack(CountCommand);
        // An idle one, connected and answered before the others flood in.
        peers->push_back(
            std::make_unique<peer::PeerProcess>(peer::ClientArgv("127.0.0.1", port, {"state", "hold:600"})));
        if (peers->back()->WaitForLine("state ").empty()) std::exit(5);
        for (int i = 0; i < 3; ++i) {
          peers->push_back(
              std::make_unique<peer::PeerProcess>(peer::ClientArgv("127.0.0.1", port, {"cmds:1:1000000"})));
        }
        connections->push_back(std::make_unique<peer::RawConnection>(port));  // silent
        // Commands flow on every connection before the exit.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (commandsRun < 100 && std::chrono::steady_clock::now() < deadline) {
          OnLocatorUpdate();
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (commandsRun < 100) std::exit(4);
        ServerCheck check;
        check.port = port;
        Singleton<ThreadManager>::Instance().PushTaskToMainThread([](ServerCheck&) {}, std::move(check));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "server stopped before the queue");
  // What the child started ends with it (an idle peer would otherwise hold
  // on for its ten minutes).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ProcessesOwnedBy(getpid()) > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(ProcessesOwnedBy(getpid()), 0) << "peers of the exited child still run";
}

}  // namespace
