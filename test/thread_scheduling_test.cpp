// The library's threads schedule themselves: started from an engine whose
// threads run raised (a niced main thread, a real-time render thread), every
// thread of the library runs on SCHED_OTHER at its own nice value, and the
// engine's threads keep theirs.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "ServicePeer.h"
#include "ThreadNames.h"
#include "compositor_fixture.h"

namespace {

constexpr int kEngineNice = 5;

struct Scheduling {
  int policy = -1;
  int nice = 99;
};

pid_t Tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Policy and nice of a thread of this process, from its stat line (the
// fields after the name: nice is the 19th field, policy the 41st).
Scheduling SchedulingOf(const std::string& tid) {
  std::ifstream in("/proc/self/task/" + tid + "/stat");
  std::string line;
  std::getline(in, line);
  Scheduling s;
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return s;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  for (int n = 3; fields >> field; ++n) {
    if (n == 19) s.nice = std::stoi(field);
    if (n == 41) s.policy = std::stoi(field);
  }
  return s;
}

// Every thread whose name starts with "LumoMRC_", by thread id.
std::map<std::string, std::pair<std::string, Scheduling>> LibraryThreads() {
  std::map<std::string, std::pair<std::string, Scheduling>> threads;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || name.rfind("LumoMRC_", 0) != 0) continue;
    const std::string tid = task.path().filename();
    threads[tid] = {name, SchedulingOf(tid)};
  }
  return threads;
}

// The calling thread at nice 5 and, where permitted, SCHED_FIFO.
bool Raise(bool realTime) {
  EXPECT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(Tid()), kEngineNice), 0);
  if (!realTime) return false;
  sched_param param{};
  param.sched_priority = 1;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

// Whether a thread here may lower its nice value again (a user namespace, as
// the emulated-CPU run uses, may raise it but never lower it).
bool MayLowerNice() {
  bool may = false;
  std::thread probe([&may] {
    const auto tid = static_cast<id_t>(Tid());
    may = setpriority(PRIO_PROCESS, tid, kEngineNice) == 0 && setpriority(PRIO_PROCESS, tid, 0) == 0;
  });
  probe.join();
  return may;
}

TEST(ThreadScheduling, LibraryThreadsSetTheirOwnAndLeaveTheEngines) {
  const bool mayLower = MayLowerNice();
  CompositorHost host;
  ASSERT_TRUE(host.Ready());
  X11Window window(120, 200);
  ASSERT_TRUE(window.ok()) << window.error();

  // The engine: its main thread (this one) niced, its render thread real-time.
  Raise(false);
  pid_t renderTid = 0;
  bool renderRealTime = false;
  host.render().Run([&] {
    renderTid = Tid();
    renderRealTime = Raise(true);
  });

  // Workers (and the compositor loop on one), the snapshot encoder started
  // from the render thread, the saver, the service and a connection thread.
  host.Setup();
  host.LendContext();
  SetCameraTexture(int(host.back()), int(host.front()), 0);
  host.ShowSurface(window);
  const std::vector<Probe> shown = SideBySide(kBackPicture, kFrontPicture);
  EXPECT_TRUE(Matches(window.WaitFor([&](const Picture& p) { return Matches(p, shown); }), shown));
  UpdateScreenSize(128, 128);
  SetLocatorCamera(reinterpret_cast<void*>(uintptr_t(host.back())));
  host.render().Run([] { TakeScreenShot(); });
  UpdatePosOffset(0.01f, 0.02f);
  const int port = peer::FreePort();
  HostDevice_SetProperty("persist.sys.mrc.port", std::to_string(port).c_str());
  StartService();
  ASSERT_TRUE(peer::WaitForListening(port));
  peer::RawConnection connection(port);
  ASSERT_TRUE(connection.ok());

  for (const char* name : {"LumoMRC_Save", "LumoMRC_Snap", "LumoMRC_Conn"}) {
    EXPECT_TRUE(WaitForThreadsNamed(name, 1)) << name;
  }
  ASSERT_TRUE(WaitForThreadsNamed("LumoMRC_Work", 2));
  // The snapshot's band helpers, one per further core the process may use (at
  // most 7), named once they have set their own scheduling.
  cpu_set_t cores;
  CPU_ZERO(&cores);
  ASSERT_EQ(sched_getaffinity(0, sizeof(cores), &cores), 0);
  const int helpers = std::clamp(CPU_COUNT(&cores), 1, 8) - 1;
  ASSERT_TRUE(WaitForThreadsNamed("LumoMRC_Png", helpers));

  const std::map<std::string, int> niceOf = {
      {"LumoMRC_Work", mayLower ? 0 : kEngineNice}, {"LumoMRC_Conn", mayLower ? 0 : kEngineNice}, {"LumoMRC_Save", 10}, {"LumoMRC_Snap", 10}, {"LumoMRC_Png", 10}};
  const auto threads = LibraryThreads();
  EXPECT_EQ(threads.size(), 5u + size_t(helpers));
  for (const auto& [tid, thread] : threads) {
    const auto& [name, s] = thread;
    ASSERT_TRUE(niceOf.count(name)) << "a library thread of unknown role: " << name;
    EXPECT_EQ(s.policy, SCHED_OTHER) << name << " " << tid;
    EXPECT_EQ(s.nice, niceOf.at(name)) << name << " " << tid;
  }

  if (!mayLower) {
    // Where the system refuses, the threads run on as they are, said once.
    std::printf("lowering a nice value is not permitted here: normal threads keep the engine's\n");
    EXPECT_EQ(logcapture::WithPrefix("Thread scheduling refused (nice)").size(), 1u) << logcapture::Dump();
  }

  // The engine's threads as they were.
  EXPECT_EQ(SchedulingOf(std::to_string(Tid())).nice, kEngineNice);
  EXPECT_EQ(SchedulingOf(std::to_string(Tid())).policy, SCHED_OTHER);
  const Scheduling render = SchedulingOf(std::to_string(renderTid));
  EXPECT_EQ(render.nice, kEngineNice);
  EXPECT_EQ(render.policy, renderRealTime ? SCHED_FIFO : SCHED_OTHER);
  if (!renderRealTime) std::printf("SCHED_FIFO not permitted here: the render thread ran niced only\n");

  // The host's teardown: the surface goes, the render thread back to normal.
  host.DestroySurface();
  host.render().Run([] {
    sched_param param{};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
  });
}

}  // namespace
