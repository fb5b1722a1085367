// GetLocalIp reports the IPv4 address of the interface named exactly "wlan0",
// or an empty text (never null, never another interface's address). The case
// runs in a network namespace of its own, where it makes the interfaces.

#include <gtest/gtest.h>
#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "HostDevice.h"
#include "JvmHost.h"
#include "LogCapture.h"
#include "LumoMRCTool.h"
#include "TempDir.h"

namespace {

std::string IpTool() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "";
}

}  // namespace

TEST(LocalIp, OnlyAnIpv4AddressOfWlan0IsReported) {
  const std::string ip = IpTool();
  if (ip.empty()) GTEST_SKIP() << "iproute2's ip is not installed";
  // The namespace belongs to this thread; the commands below inherit it.
  if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace of our own (needs root)";
  auto run = [&ip](const std::string& args) { return std::system((ip + " " + args).c_str()) == 0; };

  logcapture::Install();
  TempDir storage;
  HostDevice_SetStorageRoot(storage.path().c_str());
  jvm::Start();
  ASSERT_EQ(jvm::LoadPlugin(), "");

  const struct {
    const char* change;  // ip arguments applied before the call
    const char* expected;
  } steps[] = {
      {"link set lo up", ""},                                  // only the loopback has IPv4
      {"link add eth9 type bridge", ""},                       // another interface...
      {"addr add 198.51.100.4/24 dev eth9", ""},               // ...with an address
      {"link add wlan0 type bridge", ""},                      // wlan0 without an address
      {"addr add 2001:db8::7/64 dev wlan0", ""},               // only IPv6 on it
      {"addr add 198.18.0.7/24 dev wlan0 label wlan0:1", ""},  // an alias is not wlan0
      {"addr add 192.0.2.8/24 dev wlan0", "192.0.2.8"},        // there it is
      {"addr add 203.0.113.9/24 dev wlan0", "192.0.2.8"},      // the first one counts
  };
  int reports = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.change);
    ASSERT_TRUE(run(step.change));
    logcapture::Clear();
    const char* text = GetLocalIp();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), step.expected);
    EXPECT_EQ(logcapture::Count("GetLocalIp Start", 4), 1);
    if (*step.expected) {
      EXPECT_EQ(logcapture::Count(std::string("wlan0 IP Address ") + step.expected + "\n", 4), 1) << logcapture::Dump();
      ++reports;
    }
    EXPECT_EQ(int(logcapture::Lines().size()), *step.expected ? 2 : 1) << logcapture::Dump();
  }
  EXPECT_EQ(reports, 2);
}

TEST(LocalIp, ManyCallsWithTheVmLoadedLeaveNothingBehind) {
  // The host calls it from C# or C, which cannot give JNI's characters back.
  TempDir storage;
  HostDevice_SetStorageRoot(storage.path().c_str());
  jvm::Start();
  ASSERT_EQ(jvm::LoadPlugin(), "");
  const std::string first = GetLocalIp();
  const size_t before = mallinfo2().uordblks;
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(std::string(GetLocalIp()), first);
  const size_t after = mallinfo2().uordblks;
  // 32 bytes a call kept would be 320 KB.
  EXPECT_LT(after > before ? after - before : 0, size_t(64 * 1024)) << before << " -> " << after;
}
