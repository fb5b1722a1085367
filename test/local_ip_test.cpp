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

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// What the calling thread allocates and frees while it counts: the VM's own
// threads (its compilers warming up, slowly on a slow CPU) allocate at the
// same time and are not the library's. glibc's allocator does the work.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* old, size_t size);
void __libc_free(void* block);
}
namespace {
thread_local bool counting = false;
thread_local long long heldBytes = 0;
void Took(void* block) {
  if (counting && block != nullptr) heldBytes += static_cast<long long>(malloc_usable_size(block));
}
void Gives(void* block) {
  if (counting && block != nullptr) heldBytes -= static_cast<long long>(malloc_usable_size(block));
}
}  // namespace
extern "C" {
void* malloc(size_t size) noexcept {
  void* block = __libc_malloc(size);
  Took(block);
  return block;
}
void* calloc(size_t count, size_t size) noexcept {
  void* block = __libc_calloc(count, size);
  Took(block);
  return block;
}
void* realloc(void* old, size_t size) noexcept {
  Gives(old);
  void* block = __libc_realloc(old, size);
  Took(block != nullptr ? block : (size != 0 ? old : nullptr));
  return block;
}
void free(void* block) noexcept {
  Gives(block);
  __libc_free(block);
}
}
#define LUMO_COUNTS_THREAD_ALLOCATIONS 1
#endif

namespace {

// Bytes the calling thread holds more after `work` than before it.
template <typename Work>
long long BytesKeptBy(Work work) {
#ifdef LUMO_COUNTS_THREAD_ALLOCATIONS
  heldBytes = 0;
  counting = true;
  work();
  counting = false;
  return heldBytes;
#else
  // Under the sanitizers, their allocator's count for the whole process.
  const size_t before = mallinfo2().uordblks;
  work();
  return static_cast<long long>(mallinfo2().uordblks) - static_cast<long long>(before);
#endif
}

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
  bool same = true;
  const long long kept = BytesKeptBy([&] {
    for (int i = 0; i < 10000; ++i) same = same && first == GetLocalIp();
  });
  EXPECT_TRUE(same);
  // 32 bytes a call kept would be 320 KB.
  EXPECT_LT(kept, 64 * 1024);
}
