// The process exits while the render loop is stuck in EGL (its window
// surface being made, or a buffer swap) for longer than the imager's
// destructor waits. The destructor then touches nothing the loop holds, and
// the loop, once EGL lets it go, makes nothing more (no program, no frame;
// what it had made it keeps in its own loop control, not in the instance),
// releases its own objects on its own thread and ends. A child process
// exits; a handler registered before the imager was made runs after its
// destructor, lets EGL go and checks what the loop did.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "EglCore.h"
#include "HostDevice.h"
#include "JvmHost.h"
#include "LogCapture.h"
#include "LumoConfig.h"
#include "LumoImagerIPC.h"
#include "TempDir.h"
#include "ThreadManager.h"
#include "X11Window.h"

namespace {

enum class Stuck { kMakingTheSurface, kSwapping };

std::atomic<Stuck> gWhere{Stuck::kSwapping};
std::mutex gMutex;
std::condition_variable gChanged;
bool gBlocked = false;  // guarded by gMutex
bool gLetGo = false;

void Block() {
  std::unique_lock<std::mutex> lock(gMutex);
  gBlocked = true;
  gChanged.notify_all();
  gChanged.wait_for(lock, std::chrono::seconds(120), [] { return gLetGo; });
}

EglApi BlockingApi() {
  EglApi api = PlatformEglApi();
  api.createWindowSurface = [](EGLDisplay d, EGLConfig c, EGLNativeWindowType w, const EGLint* attribs) {
    if (gWhere == Stuck::kMakingTheSurface) Block();
    return PlatformEglApi().createWindowSurface(d, c, w, attribs);
  };
  api.swapBuffers = [](EGLDisplay d, EGLSurface s) {
    if (gWhere == Stuck::kSwapping) Block();
    return PlatformEglApi().swapBuffers(d, s);
  };
  return api;
}
const EglApi kBlockingApi = BlockingApi();

// Index of the first line starting with `prefix` at or after `from`, or -1.
int Find(const std::vector<LogLine>& lines, const std::string& prefix, size_t from = 0) {
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i].text.compare(0, prefix.size(), prefix) == 0) return int(i);
  }
  return -1;
}

// Runs after the imager's destructor: EGL lets the loop go; what did it do?
void AfterTheImager() {
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gLetGo = true;
  }
  gChanged.notify_all();
  const std::string timedOut = "LumoImagerIPC: the render loop did not end at exit";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const std::vector<LogLine> lines = logcapture::Lines();
    const int at = Find(lines, timedOut);
    if (at < 0) std::_Exit(10);  // the destructor did not give up: nothing to check
    const bool released = Find(lines, "EglCore::release", size_t(at)) >= 0;
    if (Find(lines, "LumoImagerIPC::CreateCombinePogram", size_t(at)) >= 0) std::_Exit(12);
    if (released) std::_Exit(0);
    if (std::chrono::steady_clock::now() > deadline) std::_Exit(13);  // the loop kept what it made
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

[[noreturn]] void ExitWhileStuck(Stuck where) {
  setenv("LUMO_TEST_LOG", "1", 1);  // the child's lines go to stderr for the parent to read
  logcapture::Install();
  auto* storage = new TempDir();  // left to the process, as the window below
  HostDevice_SetStorageRoot(storage->path().c_str());
  jvm::Start();
  Singleton<LumoConfig>::Instance().Init();
  Singleton<ThreadManager>::Instance().Init(2);
  gWhere = where;
  SetEglApiForTesting(&kBlockingApi);
  std::atexit(AfterTheImager);  // before the imager exists: runs after its destructor
  LumoImagerIPC& imager = Singleton<LumoImagerIPC>::Instance();
  imager.exitWait_ = std::chrono::milliseconds(300);
  auto* window = new X11Window(96, 160);
  if (!window->ok()) std::_Exit(3);
  imager.SetSurface(NewNativeWindow(jvm::Env(), window->id()));
  std::unique_lock<std::mutex> lock(gMutex);
  if (!gChanged.wait_for(lock, std::chrono::seconds(60), [] { return gBlocked; })) std::_Exit(4);
  lock.unlock();
  std::exit(0);
}

struct StuckCase {
  std::string name;
  Stuck where;
};

void PrintTo(const StuckCase& c, std::ostream* os) { *os << c.name; }

class CompositorStuckAtExit : public ::testing::TestWithParam<StuckCase> {};

TEST_P(CompositorStuckAtExit, TheDestructorLeavesTheLoopItsObjectsAndTheLoopReleasesThem) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ExitWhileStuck(GetParam().where), ::testing::ExitedWithCode(0),
              "did not end at exit.*render loop ends at exit and releases its own objects.*EglCore::release");
}

INSTANTIATE_TEST_SUITE_P(Places, CompositorStuckAtExit,
                         ::testing::Values(StuckCase{"making_the_window_surface", Stuck::kMakingTheSurface},
                                           StuckCase{"swapping", Stuck::kSwapping}),
                         [](const ::testing::TestParamInfo<StuckCase>& info) { return info.param.name; });

}  // namespace
