// The MrcService as a companion sees it: the Python peer against the
// library's server over loopback, answered from the locator's state; and
// the wire form of every method pinned in bytes written out by hand.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "LumoConfig.h"
#include "ServicePeer.h"
#include "ServiceServer.h"
#include "TempDir.h"

namespace {

using service::StoreSnapshot;

struct Command {
  int32_t id;
  float offsetX, offsetY, fov, pitch;
  std::thread::id thread;
};

std::mutex commandsMutex;
std::vector<Command> commands;

void RecordCommand(int32_t id, float offsetX, float offsetY, float fov, float pitch) {
  std::lock_guard<std::mutex> lock(commandsMutex);
  commands.push_back({id, offsetX, offsetY, fov, pitch, std::this_thread::get_id()});
}

std::vector<Command> Commands() {
  std::lock_guard<std::mutex> lock(commandsMutex);
  return commands;
}

class ServiceProtocol : public service::ServerTest {
 protected:
  void SetUp() override {
    service::ServerTest::SetUp();
    if (HasFatalFailure()) return;
  }

  peer::Result Peer(const std::vector<std::string>& actions) {
    peer::Result result = peer::RunClient(port_, actions);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return result;
  }
};

TEST_F(ServiceProtocol, PoseImageBeforeAnySnapshotIsEmptyWithZeros) {
  const std::string file = storage_.File("reply.bin");
  EXPECT_EQ(Peer({"pose:" + file}).output, "pose length=0 w=0 h=0 size=0\n");
  EXPECT_EQ(ReadFile(file), "");
  EXPECT_EQ(logcapture::Count("MrcServiceHandler Start", 4), 1);
  EXPECT_EQ(logcapture::Count("MrcServiceHandler GetPoseImage Not Ready!", 4), 1) << logcapture::Dump();
}

TEST_F(ServiceProtocol, PoseImageServesStoredBytesWithTheSizeOfTheirOwnPicture) {
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\xff\0", 19);
  UpdateScreenSize(1080, 1920);
  StoreSnapshot(png, 540, 960);
  const std::string first = storage_.File("first.bin");
  const std::string second = storage_.File("second.bin");
  EXPECT_EQ(Peer({"pose:" + first}).output, "pose length=19 w=540 h=960 size=19\n");
  // A later screen size belongs to the next snapshot, not to this one.
  UpdateScreenSize(721, 1281);
  EXPECT_EQ(Peer({"pose:" + second}).output, "pose length=19 w=540 h=960 size=19\n");
  EXPECT_EQ(ReadFile(first), png);
  EXPECT_EQ(ReadFile(second), png);
  EXPECT_EQ(logcapture::Count("MrcServiceHandler GetPoseImage:19 540 960", 4), 2) << logcapture::Dump();
}

TEST_F(ServiceProtocol, CommandsReachTheCallbackOnTheMainThreadOnePerUpdateInOrder) {
  SetMrcCommandCallBack(RecordCommand);
  EXPECT_EQ(Peer({"cmd:7:0.25:-0.5:60:10.1", "cmd:-3:1e39:-1e300:3.4028235e38:nan", "cmdid:5"}).output,
            "cmd ok\ncmd ok\ncmd ok\n");
  // Replies came before anything ran: commands wait for the main thread.
  EXPECT_TRUE(Commands().empty());
  for (size_t expected = 1; expected <= 3; ++expected) {
    OnLocatorUpdate();
    EXPECT_EQ(Commands().size(), expected);
  }
  OnLocatorUpdate();
  const std::vector<Command> got = Commands();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].id, 7);
  EXPECT_EQ(got[0].offsetX, 0.25f);
  EXPECT_EQ(got[0].offsetY, -0.5f);
  EXPECT_EQ(got[0].fov, 60.0f);
  EXPECT_EQ(got[0].pitch, 10.1f);  // rounded to the nearest float
  EXPECT_EQ(got[1].id, -3);
  EXPECT_EQ(got[1].offsetX, HUGE_VALF);
  EXPECT_EQ(got[1].offsetY, -HUGE_VALF);
  EXPECT_EQ(got[1].fov, 3.4028235e38f);
  EXPECT_TRUE(std::isnan(got[1].pitch));
  EXPECT_EQ(got[2].id, 5);
  EXPECT_EQ(got[2].offsetX, 0.0f);
  EXPECT_EQ(got[2].pitch, 0.0f);
  for (const Command& c : got) EXPECT_EQ(c.thread, std::this_thread::get_id());
  EXPECT_EQ(logcapture::Count("MrcServiceHandler sendCommand:7", 4), 1);
  EXPECT_EQ(logcapture::Count("MrcServiceHandler sendCommand:-3", 4), 1);
}

TEST_F(ServiceProtocol, TheCallbackIsTheOneRegisteredWhenTheCommandRuns) {
  SetMrcCommandCallBack(nullptr);
  Peer({"cmd:1:1:1:1:1"});
  OnLocatorUpdate();  // no callback: dropped
  Peer({"cmd:2:2:2:2:2"});
  SetMrcCommandCallBack(RecordCommand);  // after the command was queued
  OnLocatorUpdate();
  OnLocatorUpdate();
  const std::vector<Command> got = Commands();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 2);
  EXPECT_EQ(got[0].fov, 2.0f);
}

TEST_F(ServiceProtocol, CheckVRAppStateReportsThePageStateNegativeIncluded) {
  EXPECT_EQ(Peer({"state"}).output, "state 0\n");
  SetAppPageState(-42);
  EXPECT_EQ(Peer({"state"}).output, "state -42\n");
  EXPECT_EQ(logcapture::Count("MrcServiceHandler CheckVRAppState", 4), 2);
  EXPECT_EQ(logcapture::Count("GetPageState:-42", 4), 1) << logcapture::Dump();
}

TEST_F(ServiceProtocol, CalibrationIsTheConfigurationWithTheShiftThatGivesIt) {
  LumoConfig& config = LumoConfig::Instance();
  config.posX = 0.35f;
  config.posY = 1.45f;
  config.posZ = 2.6f;
  config.rotY = 0.5f;
  config.rotW = 0.75f;
  config.offsetX = 0.125f;
  config.offsetZ = -0.25f;
  config.width = 720;
  config.height = 1280;
  UpdateCameraInfo(60, 8);
  config.yaw = 10;
  // No screen size yet: no shift gives the yaw.
  EXPECT_EQ(Peer({"calibration"}).output,
            "calibration position=(0.349999994, 1.45000005, 2.5999999) rotation=(0, 0.5, 0, 0.75) "
            "offset=(0.125, 0, -0.25) fov=60 pitch=8 yaw=10 size=720x1280 shift=none\n");
  EXPECT_EQ(logcapture::Count("MrcServiceHandler GetCalibration:60.000000 8.000000 10.000000", 4), 1)
      << logcapture::Dump();

  // What a shift sets is reported as that shift, on the same connection as
  // the other calls.
  UpdateScreenSize(720, 1280);
  UpdatePosOffset(0.1f, -0.2f);
  const std::string out = Peer({"state", "calibration"}).output;
  double x = 0, y = 0;
  const size_t at = out.find("shift=(");
  ASSERT_NE(at, std::string::npos) << out;
  ASSERT_EQ(std::sscanf(out.c_str() + at, "shift=(%lf, %lf)", &x, &y), 2) << out;
  EXPECT_EQ(float(x), 0.1f) << out;
  EXPECT_EQ(float(y), -0.2f) << out;
  EXPECT_NE(out.find("offset=(0.125, 0.346410155, -0.25)"), std::string::npos) << out;
  EXPECT_NE(out.find("yaw=-3.71625018"), std::string::npos) << out;
}

// The reply to a command comes before the main thread runs it: the
// calibration says how many commands are still to run, so that a companion
// does not take the values from before them as the outcome.
TEST_F(ServiceProtocol, CalibrationCountsTheCommandsStillToRun) {
  SetMrcCommandCallBack(RecordCommand);
  UpdateCameraInfo(60, 8);
  UpdateScreenSize(720, 1280);
  EXPECT_EQ(Peer({"waiting"}).output, "waiting 0\n");
  EXPECT_EQ(Peer({"cmd:1:0.1:0:0:0", "move:1:0.1:0:0:0", "waiting"}).output, "cmd ok\nmove taken\nwaiting 2\n");
  OnLocatorUpdate();
  EXPECT_EQ(Peer({"waiting"}).output, "waiting 1\n");
  OnLocatorUpdate();
  EXPECT_EQ(Peer({"waiting"}).output, "waiting 0\n");
  EXPECT_EQ(Commands().size(), 2u);
}

// An engine script as the headset simulator's: code 1 shifts the picture,
// code 2 sets the lens.
void ApplyCalibration(int32_t id, float x, float y, float fov, float pitch) {
  RecordCommand(id, x, y, fov, pitch);
  if (id == 1) UpdatePosOffset(x, y);
  if (id == 2) UpdateCameraInfo(fov, pitch);
}

// Mended: two companions nudging within a moment of each other each sent
// the absolute value they had computed from what they last saw, and the
// later one wiped out the other's move. Moves are added to what the headset
// holds when each runs, so both count; an old companion's absolute command
// still works beside them.
TEST_F(ServiceProtocol, MovesOfTwoCompanionsBothCount) {
  SetMrcCommandCallBack(ApplyCalibration);
  UpdateCameraInfo(60, 8);
  // No texture size yet: no shift to move from, nothing queued.
  EXPECT_EQ(Peer({"move:1:0.1:0:0:0"}).output, "move refused\n");
  UpdateScreenSize(720, 1280);
  UpdatePosOffset(0.2f, 0.1f);

  // Both companions' moves are queued before the main thread runs either.
  auto both = [this](const std::string& moveA, const std::string& moveB) {
    peer::Result a, b;
    std::thread first([&] { a = peer::RunClient(port_, {moveA}); });
    std::thread second([&] { b = peer::RunClient(port_, {moveB}); });
    first.join();
    second.join();
    EXPECT_EQ(a.output + b.output, "move taken\nmove taken\n");
    for (int i = 0; i < 3; ++i) OnLocatorUpdate();
    return Peer({"calibration"}).output;
  };
  std::string out = both("move:1:0.05:0:0:0", "move:1:0:-0.25:0:0");
  double x = 0, y = 0;
  ASSERT_NE(out.find("shift=("), std::string::npos) << out;
  ASSERT_EQ(std::sscanf(out.c_str() + out.find("shift=("), "shift=(%lf, %lf)", &x, &y), 2) << out;
  EXPECT_NEAR(x, 0.25, 1e-6) << out;
  EXPECT_NEAR(y, -0.15, 1e-6) << out;
  out = both("move:2:0:0:2:-1", "move:2:0:0:1:0.5");
  EXPECT_NE(out.find("fov=63 pitch=7.5"), std::string::npos) << out;

  // The absolute command of a companion from before moves still applies as it did.
  Peer({"cmd:1:0.5:0.5:0:0"});
  OnLocatorUpdate();
  ASSERT_FALSE(Commands().empty());
  EXPECT_EQ(Commands().back().offsetX, 0.5f);
  EXPECT_EQ(Commands().back().offsetY, 0.5f);
}

TEST_F(ServiceProtocol, UnknownMethodsAreAnsweredAndTheConnectionGoesOn) {
  SetAppPageState(3);
  EXPECT_EQ(Peer({"unknown:GetPoseImag", "unknown:checkvrappstate", "state"}).output,
            "exception type=1 message=Invalid method name: 'GetPoseImag'\n"
            "exception type=1 message=Invalid method name: 'checkvrappstate'\n"
            "state 3\n");
}

TEST_F(ServiceProtocol, UnversionedRequestIsServedWithAVersionedReply) {
  SetAppPageState(5);
  EXPECT_EQ(Peer({"unversioned:CheckVRAppState", "state"}).output, "unversioned header=0x80010002 result=5\nstate 5\n");
}

TEST_F(ServiceProtocol, ALongConnectionOutlivesTheServersMessageLimit) {
  // Each request's method name counts against the server's small maximum
  // message size; the count must start afresh per request, or a companion
  // that stays connected would be cut off after a few thousand requests.
  EXPECT_EQ(Peer({"repeat:6000:state", "state"}).output, "repeat 6000 ok\nstate 0\n");
}

// Bytes from hex pairs (blanks between them are ignored) and plain text.
std::string Hex(const std::string& pairs) {
  std::string bytes;
  for (size_t i = 0; i < pairs.size();) {
    if (pairs[i] == ' ') {
      ++i;
      continue;
    }
    bytes += char(std::stoi(pairs.substr(i, 2), nullptr, 16));
    i += 2;
  }
  return bytes;
}

// One method on the wire: binary protocol, strict header, sequence id 5.
// Field ids and types as the interface definition gives them, so that a
// renumbered or retyped field changes what the server reads or writes.
struct Pinned {
  const char* method;
  std::string request;
  std::string reply;
};

void PrintTo(const Pinned& p, std::ostream* out) { *out << p.method; }

std::vector<Pinned> PinnedMethods() {
  const std::string call = Hex("80 01 00 01");
  const std::string reply = Hex("80 01 00 02");
  const std::string seq = Hex("00 00 00 05");
  return {
      {"SendCommand",
       call + Hex("00 00 00 0b") + "SendCommand" + seq +
           Hex("0c 0001"                            // 1: CommandData data
               "   08 0001 00000007"                //   1: i32 id = 7
               "   0c 0002"                         //   2: iVec2 offset
               "      04 0001 3fe0000000000000"     //     1: double x = 0.5
               "      04 0002 c000000000000000 00"  //     2: double y = -2
               "   0c 0003"                         //   3: CameraInfo camera
               "      04 0001 404e000000000000"     //     1: double fov = 60
               "      04 0002 4024000000000000 00"  //     2: double pitch = 10
               "   00"
               "00"),
       reply + Hex("00 00 00 0b") + "SendCommand" + seq + Hex("00")},
      {"GetPoseImage", call + Hex("00 00 00 0c") + "GetPoseImage" + seq + Hex("00"),
       reply + Hex("00 00 00 0c") + "GetPoseImage" + seq +
           Hex("0c 0000"                           // 0: PoseImage success
               "   0b 0001 00000006 89504e470a00"  //   1: binary buffer
               "   08 0002 00000006"               //   2: i32 length
               "   08 0003 00000003"               //   3: i32 w
               "   08 0004 00000002"               //   4: i32 h
               "   00"
               "00")},
      {"CheckVRAppState", call + Hex("00 00 00 0f") + "CheckVRAppState" + seq + Hex("00"),
       reply + Hex("00 00 00 0f") + "CheckVRAppState" + seq + Hex("08 0000 fffffffe 00")},  // 0: i32 = -2
      {"GetCalibration", call + Hex("00 00 00 0e") + "GetCalibration" + seq + Hex("00"),
       reply + Hex("00 00 00 0e") + "GetCalibration" + seq +
           Hex("0c 0000"                            // 0: Calibration success
               "   0c 0001"                         //   1: iVec3 position
               "      04 0001 3fe0000000000000"     //     x = 0.5
               "      04 0002 3ff8000000000000"     //     y = 1.5
               "      04 0003 c000000000000000 00"  //     z = -2
               "   0c 0002"                         //   2: iVec4 rotation
               "      04 0001 0000000000000000"     //     x = 0
               "      04 0002 0000000000000000"     //     y = 0
               "      04 0003 0000000000000000"     //     z = 0
               "      04 0004 3ff0000000000000 00"  //     w = 1
               "   0c 0003"                         //   3: iVec3 offset
               "      04 0001 3fd0000000000000"     //     x = 0.25
               "      04 0002 bff8000000000000"     //     y = -1.5
               "      04 0003 0000000000000000 00"  //     z = 0
               "   04 0004 4056800000000000"        //   4: double fov = 90
               "   04 0005 4020000000000000"        //   5: double pitch = 8
               "   04 0006 0000000000000000"        //   6: double yaw = 0
               "   08 0007 000002d0"                //   7: i32 width = 720
               "   08 0008 00000500"                //   8: i32 height = 1280
               "   0c 0009"                         //   9: iVec2 shift (the 360 x 640 texture's)
               "      04 0001 0000000000000000"     //     x = 0
               "      04 0002 3fe0000000000000 00"  //     y = 0.5
               "   08 000a 00000000"                //  10: i32 commandsWaiting = 0
               "   00"
               "00")},
  };
}

class PinnedWire : public ServiceProtocol, public ::testing::WithParamInterface<Pinned> {};

TEST_P(PinnedWire, TheServerReadsAndAnswersTheseExactBytes) {
  const Pinned& pinned = GetParam();
  SetAppPageState(-2);
  StoreSnapshot(Hex("89504e470a00"), 3, 2);
  UpdateScreenSize(720, 1280);
  LumoConfig& config = LumoConfig::Instance();
  config.posX = 0.5f;
  config.posY = 1.5f;
  config.posZ = -2;
  config.rotW = 1;
  config.offsetX = 0.25f;
  config.offsetY = -1.5f;  // half a picture height at 90 degrees: h is 3
  config.fov = 90;
  config.pitch = 8;
  SetMrcCommandCallBack(RecordCommand);
  peer::RawConnection connection(port_);
  ASSERT_TRUE(connection.Send(pinned.request));
  EXPECT_EQ(connection.Receive(pinned.reply.size(), std::chrono::seconds(30)), pinned.reply);
  if (std::string(pinned.method) == "SendCommand") {
    OnLocatorUpdate();
    const std::vector<Command> got = Commands();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, 7);
    EXPECT_EQ(got[0].offsetX, 0.5f);
    EXPECT_EQ(got[0].offsetY, -2.0f);
    EXPECT_EQ(got[0].fov, 60.0f);
    EXPECT_EQ(got[0].pitch, 10.0f);
  }
  // Nothing more follows the reply.
  EXPECT_EQ(connection.Receive(1, std::chrono::seconds(1)), "");
}

INSTANTIATE_TEST_SUITE_P(Methods, PinnedWire, ::testing::ValuesIn(PinnedMethods()),
                         [](const ::testing::TestParamInfo<Pinned>& info) { return std::string(info.param.method); });

}  // namespace
