// Anyone on the network can connect: hostile or broken input never makes the
// server (or the test client) allocate what a length field claims, never
// ends the server, and leaves memory and descriptors where they were.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "Emulated.h"
#include "LogCapture.h"
#include "ServicePeer.h"
#include "ServiceServer.h"
#include "TempDir.h"
#include "WireRequests.h"

namespace {

std::string I32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string I16(uint16_t v) { return {char(v >> 8), char(v)}; }
std::string Field(char type, uint16_t id) { return std::string(1, type) + I16(id); }

constexpr char kStop = 0, kI32 = 8, kString = 11, kStruct = 12, kList = 15;

std::string Call(const std::string& name) { return I32(0x80010001) + I32(uint32_t(name.size())) + name + I32(1); }

// The library's own limits allow 4 KiB strings; far past that.
constexpr uint32_t kHuge = 0x7fffffff;

struct Hostile {
  const char* name;
  std::string bytes;
  bool hangUp = false;  // the peer goes before the message is complete
};

std::vector<Hostile> HostileInputs() {
  std::mt19937 random(1234);
  std::string garbage(64 * 1024, '\0');
  for (char& c : garbage) c = char(random());
  std::string nestedStructs = Call("SendCommand") + Field(kStruct, 1);
  for (int i = 0; i < 300; ++i) nestedStructs += Field(kStruct, 99);
  nestedStructs += std::string(302, kStop);
  std::string nestedLists = Call("SendCommand") + Field(kStruct, 1) + Field(kList, 98);
  for (int i = 0; i < 300; ++i) nestedLists += std::string(1, kList) + I32(1);
  const std::string command = Call("SendCommand") + Field(kStruct, 1) + Field(kI32, 1) + I32(7) + kStop + kStop;
  return {
      {"garbage", garbage},
      {"versioned header with a 2 GB name", I32(0x80010001) + I32(kHuge) + "SendCommand"},
      {"unversioned header with a 2 GB name", I32(kHuge) + "SendCommand"},
      {"a skipped string field of 2 GB", Call("SendCommand") + Field(kStruct, 1) + Field(kString, 9) + I32(kHuge)},
      {"a skipped list of 2 G elements",
       Call("SendCommand") + Field(kStruct, 1) + Field(kList, 9) + std::string(1, kI32) + I32(kHuge)},
      {"structs nested past the depth limit", nestedStructs},
      {"lists nested past the depth limit", nestedLists},
      {"a bad version", I32(0x80020001) + I32(4) + "Ping" + I32(1)},
      {"half a command, then gone", command.substr(0, command.size() / 2), true},
  };
}

class HostileInput : public service::ServerTest {
 protected:
  void SetUp() override {
    service::ServerTest::SetUp();
    if (HasFatalFailure()) return;
    // A 2 MiB snapshot, so that a reply is still being written when a peer goes.
    service::StoreSnapshot(std::string(2 * 1024 * 1024, 'x'));
    SetAppPageState(11);
    ExpectServed();  // warm: the server's buffers exist before the baseline
  }

  void ExpectServed() {
    EXPECT_EQ(peer::RunClient(port_, {"state", "pose:" + storage_.File("pose.bin")}).output,
              "state 11\npose length=2097152 w=0 h=0 size=2097152\n");
  }

  // Descriptors go back to where they were once the server closed its side.
  void ExpectDescriptorsBackTo(int baseline) {
    for (int i = 0; i < 500 && peer::OpenDescriptorCount() > baseline; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_LE(peer::OpenDescriptorCount(), baseline);
  }
};

// The bound on growth: far below what any claimed length would take.
constexpr long kFlatKb = 64 * 1024;

TEST_F(HostileInput, EachIsDroppedAndTheNextClientIsServed) {
  const long peakBefore = peer::StatusKb("VmHWM");
  const int descriptors = peer::OpenDescriptorCount();
  for (const Hostile& input : HostileInputs()) {
    SCOPED_TRACE(input.name);
    {
      peer::RawConnection connection(port_);
      ASSERT_TRUE(connection.ok());
      connection.Send(input.bytes);
      // Otherwise the server gives up on the connection by itself.
      if (!input.hangUp) {
        EXPECT_TRUE(connection.WaitUntilClosed(std::chrono::seconds(60)));
      }
    }
    ExpectServed();
  }
  const long growth = peer::StatusKb("VmHWM") - peakBefore;
  EXPECT_LT(growth, kFlatKb) << "peak memory grew by " << growth << " kB";
  ExpectDescriptorsBackTo(descriptors);
}

int commandsRun = 0;
void CountCommand(int32_t, float, float, float, float) { ++commandsRun; }

TEST_F(HostileInput, ARequestOverTheMessageLimitClosesTheConnectionAndRunsNothing) {
  // Fields the server does not know are read and skipped, but they count.
  SetMrcCommandCallBack(CountCommand);
  struct Case {
    int32_t id;
    size_t padding;
    bool runs;
  };
  for (const Case& c : {Case{60, 60 * 1024, true}, Case{100, 100 * 1024, false}, Case{1024, 1024 * 1024, false}}) {
    SCOPED_TRACE(std::to_string(c.padding / 1024) + " KiB of unknown fields");
    const int before = commandsRun;
    peer::RawConnection connection(port_);
    ASSERT_TRUE(connection.ok());
    connection.Send(wire::SendCommandRequest(c.id, c.padding));
    if (c.runs) {
      EXPECT_EQ(connection.Receive(4).size(), 4u);
    } else {
      EXPECT_TRUE(connection.WaitUntilClosed(std::chrono::seconds(60)));
    }
    OnLocatorUpdate();
    EXPECT_EQ(commandsRun - before, c.runs ? 1 : 0);
    EXPECT_EQ(logcapture::Count("MrcServiceHandler sendCommand:" + std::to_string(c.id)), c.runs ? 1 : 0);
  }
  EXPECT_EQ(logcapture::Count("MrcServiceHandler connection closed: request over 65536 bytes"), 2)
      << logcapture::Dump();
  ExpectServed();
}

TEST_F(HostileInput, APeerThatLeavesDuringTheReplyDoesNotEndTheServer) {
  // Ask for the 2 MiB image and vanish without reading it: the server's
  // writes meet a reset connection (no SIGPIPE may end the process).
  for (int i = 0; i < 20; ++i) {
    peer::RawConnection connection(port_);
    ASSERT_TRUE(connection.ok());
    connection.Send(Call("GetPoseImage") + kStop);
  }
  ExpectServed();
}

TEST_F(HostileInput, AThousandConnectCloseCyclesLeaveNothingBehind) {
  const long peakBefore = peer::StatusKb("VmHWM");
  const int descriptors = peer::OpenDescriptorCount();
  for (int i = 0; i < 1000; ++i) {
    peer::RawConnection connection(port_);
    ASSERT_TRUE(connection.ok()) << "cycle " << i;
  }
  ExpectServed();
  if (RunsEmulated()) {
    std::printf("peak memory not checked: qemu-user keeps about 280 KB for every thread that has ended\n");
  } else {
    EXPECT_LT(peer::StatusKb("VmHWM") - peakBefore, kFlatKb);
  }
  ExpectDescriptorsBackTo(descriptors);
}

TEST_F(HostileInput, TheTestClientRefusesAReplyThatClaimsA2GBImage) {
  const int port = peer::FreePort();
  peer::PeerProcess server(peer::ClientArgv("127.0.0.1", port, {"--serve-huge"}));
  ASSERT_EQ(server.WaitForLine("listening"), "listening");
  const long peakBefore = peer::StatusKb("VmHWM");
  StartTestClient("127.0.0.1", port);
  ASSERT_TRUE(logcapture::WaitFor("test client Error!", 1, std::chrono::seconds(60))) << logcapture::Dump();
  EXPECT_LT(peer::StatusKb("VmHWM") - peakBefore, kFlatKb);
  EXPECT_FALSE(FileExists(storage_.File("came_locator_test2.png")));
}

}  // namespace
