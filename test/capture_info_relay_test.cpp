// Capture-info changes from the host's Java side reach the host's receiver:
// a real Java method calls the native, which relays the seven floats.

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HostDevice.h"
#include "JvmHost.h"
#include "LogCapture.h"
#include "LumoMRCTool.h"
#include "TempDir.h"

namespace {

constexpr char kManager[] = "com/lumo/mrctool/MRCManager";

std::mutex gMutex;  // guards gReceived
std::vector<std::vector<float>> gReceived;
// Written and read under gMutex too, together with the values.
std::thread::id gReceiverThread;

void Receiver(float a, float b, float c, float d, float e, float f, float g) {
  std::lock_guard<std::mutex> lock(gMutex);
  gReceived.push_back({a, b, c, d, e, f, g});
  gReceiverThread = std::this_thread::get_id();
}

// The descriptor must keep naming exactly as many floats as are passed: the compiler does not
// check varargs against it.
std::string Report(float a, float b, float c, float d, float e, float f, float g) {
  // Varargs promote the floats to double, as JNI's va_list calls expect.
  return jvm::CallStaticVoid(kManager, "reportInfo", "(FFFFFFF)V", a, b, c, d, e, f, g);
}

// Nothing here clears gReceived or unregisters Receiver after a test, so each test counts on
// starting with no values received and no receiver set, as in a process of its own.
class CaptureInfoRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    logcapture::Install();
    HostDevice_SetStorageRoot(storage_.path().c_str());
    jvm::Start();
    // A fatal failure in SetUp makes gtest skip the test body, so no test calls into a plugin that
    // did not load.
    ASSERT_EQ(jvm::LoadPlugin(), "");
  }
  TempDir storage_;
};

TEST_F(CaptureInfoRelay, ValuesArriveInOrder) {
  SetMRCInfoChangedCallBack(Receiver);
  char registered[64];
  // The expected line is built at run time because the function's address can differ from run to
  // run.
  std::snprintf(registered, sizeof(registered), "SetMRCInfoChangedCallBack:%p", reinterpret_cast<void*>(Receiver));
  EXPECT_EQ(logcapture::Count(registered, 4), 1) << logcapture::Dump();

  ASSERT_EQ(Report(1.5f, -2.25f, 0, 3, 1e6f, 0.1f, -7), "");
  {
    std::lock_guard<std::mutex> lock(gMutex);
    ASSERT_EQ(gReceived.size(), 1u);
    // Exact comparison works even for 0.1f: float to double and back loses nothing. The seven
    // values all differ, so two swapped arguments would show.
    EXPECT_EQ(gReceived[0], (std::vector<float>{1.5f, -2.25f, 0, 3, 1e6f, 0.1f, -7}));
    // The relay is synchronous, which is why the values can be checked right after Report without
    // waiting.
    EXPECT_EQ(gReceiverThread, std::this_thread::get_id());  // the calling Java thread
  }
  EXPECT_EQ(logcapture::Count("onMRCInfoChanged:1.500000  -2.250000  0.000000  3.000000  1000000.000000  "
                              "0.100000  -7.000000",
                              4),
            1)
      << logcapture::Dump();
}

TEST_F(CaptureInfoRelay, WithoutReceiverNothingIsLogged) {
  ASSERT_EQ(Report(1, 2, 3, 4, 5, 6, 7), "");
  EXPECT_TRUE(logcapture::WithPrefix("onMRCInfoChanged").empty()) << logcapture::Dump();

  SetMRCInfoChangedCallBack(Receiver);
  SetMRCInfoChangedCallBack(nullptr);  // unregisters
  // "(nil)" is how glibc's %p prints a null pointer.
  EXPECT_EQ(logcapture::Count("SetMRCInfoChangedCallBack:(nil)", 4), 1) << logcapture::Dump();
  ASSERT_EQ(Report(1, 2, 3, 4, 5, 6, 7), "");
  EXPECT_TRUE(logcapture::WithPrefix("onMRCInfoChanged").empty()) << logcapture::Dump();
  std::lock_guard<std::mutex> lock(gMutex);
  EXPECT_TRUE(gReceived.empty());
}

}  // namespace
