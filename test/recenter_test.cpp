// Recentres reach the host: by polling the origin's w about once a second of
// frame time, or, when the tracking library is newer than version 140,
// through its boundary listener on the library's own thread.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HostDevice.h"
#include "LVRSim.h"
#include "LogCapture.h"
#include "LumoMRCTool.h"
#include "TempDir.h"

namespace {

constexpr int kInfo = 4;

std::mutex gMutex;  // guards the two lists
std::vector<std::thread::id> gCallsA, gCallsB;

void ReceiverA() {
  std::lock_guard<std::mutex> lock(gMutex);
  gCallsA.push_back(std::this_thread::get_id());
}

void ReceiverB() {
  std::lock_guard<std::mutex> lock(gMutex);
  gCallsB.push_back(std::this_thread::get_id());
}

std::vector<std::thread::id> CallsA() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gCallsA;
}

std::vector<std::thread::id> CallsB() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gCallsB;
}

// Frames of 0.4 s: a poll every third frame.
void Frames(int n) {
  for (int i = 0; i < n; ++i) OnMRCUpdate(0.4f);
}

int OriginReads() { return LVRSim_CallCount("LVR_GetOriginAxis"); }
int Registrations() { return LVRSim_CallCount("LVR_RegisterBoundaryChangedCallback"); }

void SetOriginW(float y, float w) {
  const float rot[4] = {0, y, 0, w};
  LVRSim_SetOriginAxis(rot);
}

std::string PointerLine(const char* format, RecenterCallback callback) {
  char line[128];
  std::snprintf(line, sizeof(line), format, reinterpret_cast<void*>(callback));
  return line;
}

class Recenter : public ::testing::Test {
 protected:
  void SetUp() override {
    logcapture::Install();
    HostDevice_SetStorageRoot(storage_.path().c_str());
  }
  TempDir storage_;
};

TEST_F(Recenter, PollingTakesItsReferenceOnTheThirdFrame) {
  SetOnRecenterCallBack(ReceiverA);  // the simulator starts at version 100
  EXPECT_EQ(logcapture::Count(PointerLine("SetOnRecenterCallBack:%p", ReceiverA), kInfo), 1) << logcapture::Dump();
  EXPECT_TRUE(logcapture::WithPrefix("SetOnRecenterCallBack useRecenterListener").empty());
  EXPECT_EQ(Registrations(), 0);

  Frames(2);
  EXPECT_EQ(OriginReads(), 0);
  Frames(1);  // 1.2 s: the first poll only takes the reference
  EXPECT_EQ(OriginReads(), 1);
  EXPECT_TRUE(CallsA().empty());

  LVRSim_Recenter(90);
  Frames(2);  // what exceeded 1.0 was dropped: no poll yet
  EXPECT_EQ(OriginReads(), 1);
  EXPECT_TRUE(CallsA().empty());
  Frames(1);
  EXPECT_EQ(OriginReads(), 2);
  ASSERT_EQ(CallsA().size(), 1u);
  EXPECT_EQ(CallsA()[0], std::this_thread::get_id());
  EXPECT_EQ(logcapture::Count("OnRecenter", kInfo), 1) << logcapture::Dump();

  Frames(3);  // no change since the report
  EXPECT_EQ(OriginReads(), 3);
  EXPECT_EQ(CallsA().size(), 1u);
  EXPECT_EQ(logcapture::Count("OnRecenter"), 1);
}

TEST_F(Recenter, ChangeWithoutReceiverIsReportedAfterRegistration) {
  SetOriginW(0, 1);
  Frames(3);  // reference
  SetOriginW(0.6f, 0.8f);
  Frames(6);  // seen twice, nobody to tell
  EXPECT_EQ(OriginReads(), 3);
  EXPECT_FALSE(logcapture::Contains("OnRecenter"));

  SetOnRecenterCallBack(ReceiverA);
  Frames(3);
  EXPECT_EQ(CallsA().size(), 1u);
  EXPECT_EQ(logcapture::Count("OnRecenter", kInfo), 1);
  Frames(3);
  EXPECT_EQ(CallsA().size(), 1u);
}

TEST_F(Recenter, PendingChangeThatWentBackIsNotReported) {
  SetOriginW(0, 1);
  Frames(3);  // reference w = 1
  SetOriginW(0.6f, 0.8f);
  Frames(3);  // pending, no receiver
  SetOriginW(0, 1);
  SetOnRecenterCallBack(ReceiverA);
  Frames(3);
  EXPECT_TRUE(CallsA().empty());
  SetOriginW(0.6f, 0.8f);
  Frames(3);
  EXPECT_EQ(CallsA().size(), 1u);
}

TEST_F(Recenter, NotANumberAlwaysCountsAsAChange) {
  SetOriginW(0, std::numeric_limits<float>::quiet_NaN());
  SetOnRecenterCallBack(ReceiverA);
  Frames(3);  // even the first poll
  EXPECT_EQ(CallsA().size(), 1u);
  Frames(3);
  EXPECT_EQ(CallsA().size(), 2u);
  EXPECT_EQ(logcapture::Count("OnRecenter", kInfo), 2);
}

TEST_F(Recenter, ListenerFromVersion141ReplacesPolling) {
  Frames(3);  // polling has started
  ASSERT_EQ(OriginReads(), 1);
  LVRSim_SetVersion(141);

  // Registered even while no receiver is set; a report then does nothing.
  SetOnRecenterCallBack(nullptr);
  EXPECT_EQ(Registrations(), 1);
  EXPECT_EQ(logcapture::Count("SetOnRecenterCallBack useRecenterListener:1", kInfo), 1) << logcapture::Dump();
  LVRSim_Recenter(90);
  EXPECT_FALSE(logcapture::Contains("OnRecenter"));

  SetOnRecenterCallBack(ReceiverA);
  SetOnRecenterCallBack(ReceiverB);  // only replaces the receiver
  EXPECT_EQ(Registrations(), 1);
  EXPECT_EQ(logcapture::Count("SetOnRecenterCallBack useRecenterListener:1"), 1);
  LVRSim_Recenter(90);
  EXPECT_TRUE(CallsA().empty());
  ASSERT_EQ(CallsB().size(), 1u);
  EXPECT_NE(CallsB()[0], std::this_thread::get_id());  // the simulator's thread
  EXPECT_EQ(logcapture::Count("OnRecenter", kInfo), 1);

  // Polling is off for good: the origin is not even read.
  LVRSim_SetVersion(100);
  SetOriginW(0.6f, 0.8f);
  Frames(9);
  EXPECT_EQ(OriginReads(), 1);
  EXPECT_EQ(CallsB().size(), 1u);
}

TEST_F(Recenter, Version140KeepsPolling) {
  LVRSim_SetVersion(140);
  SetOnRecenterCallBack(ReceiverA);
  EXPECT_EQ(Registrations(), 0);
  EXPECT_TRUE(logcapture::WithPrefix("SetOnRecenterCallBack useRecenterListener").empty());
  Frames(3);
  LVRSim_Recenter(90);  // no listener: only the origin turns
  EXPECT_TRUE(CallsA().empty());
  Frames(3);
  ASSERT_EQ(CallsA().size(), 1u);
  EXPECT_EQ(CallsA()[0], std::this_thread::get_id());
  EXPECT_EQ(OriginReads(), 2);
}

}  // namespace
