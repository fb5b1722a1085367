// Stopping and restarting the render loop, whenever the stop comes: while it
// draws, while its task still waits in the pool's queue, while it sets up EGL,
// with surface changes in quick succession, and when EGL refuses a step of its
// set-up. The loop must end promptly in each case, free its worker, give its
// native window back, and never share the imager's fields with a second loop.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "EglCore.h"
#include "HostDevice.h"
#include "JvmHost.h"
#include "LogCapture.h"
#include "LumoConfig.h"
#include "LumoImagerIPC.h"
#include "LumoMRCTool.h"
#include "RenderThread.h"
#include "TempDir.h"
#include "ThreadManager.h"
#include "X11Window.h"

namespace {

using std::chrono::milliseconds;

// An upper bound for slow machines. The waits return as soon as their condition holds, so a
// passing test does not spend this time.
const milliseconds kPatience(60000);

template <typename Condition>
bool WaitUntil(Condition condition, milliseconds timeout = kPatience) {
  // The condition is tested before the deadline, so it runs at least once even with a timeout of
  // zero. It is called again every 5 ms or so and must therefore be free of side effects. The
  // steady clock keeps the deadline unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

size_t CountPrefix(const std::string& prefix) { return logcapture::WithPrefix(prefix).size(); }

// Both workers of the pool take a task and meet: no loop holds either of them.
bool BothWorkersFree() {
  struct Meeting {
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    int met = 0;
  };
  // The tasks share ownership of the meeting, because they may still run after this function has
  // given up and returned.
  auto meeting = std::make_shared<Meeting>();
  for (int i = 0; i < 2; ++i) {
    Singleton<ThreadManager>::Instance().CommitWork([meeting] {
      std::unique_lock<std::mutex> lock(meeting->mutex);
      ++meeting->arrived;
      meeting->changed.notify_all();
      // The first task waits here with arrived at 1, which releases the mutex and lets the second
      // in. The second raises arrived to 2, passes at once and makes met 1; the first then wakes
      // and makes it 2. If a loop holds one worker, the other task stays alone and met remains 0
      // until its wait times out.
      if (meeting->changed.wait_for(lock, kPatience, [&] { return meeting->arrived >= 2; })) ++meeting->met;
      // The caller waits on the same condition variable for met, so it has to be woken after the
      // increment too.
      meeting->changed.notify_all();
    });
  }
  std::unique_lock<std::mutex> lock(meeting->mutex);
  // Twice the patience, because a task that meets nobody already spends one full patience before
  // it ends.
  return meeting->changed.wait_for(lock, kPatience * 2, [&] { return meeting->met == 2; });
}

// Mesa, through EglCore's seam, refusing one step of the imager's set-up: Mesa
// itself refuses it (an attribute it does not know, surfaces without a
// context), so the error codes are its own. Counts what is made and destroyed.
enum class Refuse { kNothing, kContext, kWindowSurface, kMakeCurrent };
// The fields are atomic because the loop's thread writes them through the EGL calls while the
// test's thread reads them. A surface is counted as asked for before the outcome is known and as
// made only on success, which tells a refused surface from one never requested. A default thread
// id means that the call has not happened.
struct EglLedger {
  std::atomic<Refuse> refuse{Refuse::kNothing};
  std::atomic<int> contextsMade{0}, contextsDestroyed{0};
  std::atomic<int> surfacesAsked{0}, surfacesMade{0}, surfacesDestroyed{0};
  std::atomic<std::thread::id> setUpOn{}, releasedOn{};
};
EglLedger ledger;

// One name and value pair, then the EGL_NONE that ends an attribute list.
const EGLint kUnknownAttribute[] = {0x7FFF, 0, EGL_NONE};

EglApi RefusingApi() {
  // Starts from the platform's table, so every call not replaced below goes straight to Mesa.
  EglApi api = PlatformEglApi();
  api.getDisplay = [](EGLNativeDisplayType d) {
    ledger.setUpOn = std::this_thread::get_id();
    return PlatformEglApi().getDisplay(d);
  };
  api.createContext = [](EGLDisplay d, EGLConfig config, EGLContext share, const EGLint* attribs) {
    const bool refused = ledger.refuse == Refuse::kContext;
    EGLContext c = PlatformEglApi().createContext(d, config, share, refused ? kUnknownAttribute : attribs);
    if (c != EGL_NO_CONTEXT) ++ledger.contextsMade;
    return c;
  };
  api.destroyContext = [](EGLDisplay d, EGLContext c) {
    // Releasing nothing is not counted, so made and destroyed stay comparable when the set-up
    // failed before a context existed.
    if (c != EGL_NO_CONTEXT) ++ledger.contextsDestroyed;
    return PlatformEglApi().destroyContext(d, c);
  };
  api.createWindowSurface = [](EGLDisplay d, EGLConfig config, EGLNativeWindowType w, const EGLint* attribs) {
    ++ledger.surfacesAsked;
    const bool refused = ledger.refuse == Refuse::kWindowSurface;
    EGLSurface s = PlatformEglApi().createWindowSurface(d, config, w, refused ? kUnknownAttribute : attribs);
    if (s != EGL_NO_SURFACE) ++ledger.surfacesMade;
    return s;
  };
  api.destroySurface = [](EGLDisplay d, EGLSurface s) {
    if (s != EGL_NO_SURFACE) ++ledger.surfacesDestroyed;
    return PlatformEglApi().destroySurface(d, s);
  };
  api.makeCurrent = [](EGLDisplay d, EGLSurface draw, EGLSurface read, EGLContext c) {
    // Only calls that bind a context are refused. Calls with EGL_NO_CONTEXT unbind the current
    // one, which the release path needs, and pass unchanged.
    const bool refused = ledger.refuse == Refuse::kMakeCurrent && c != EGL_NO_CONTEXT;
    return PlatformEglApi().makeCurrent(d, draw, read, refused ? EGL_NO_CONTEXT : c);
  };
  api.releaseThread = [] {
    ledger.releasedOn = std::this_thread::get_id();
    return PlatformEglApi().releaseThread();
  };
  return api;
}
// SetEglApiForTesting is given the address of this table, so it has to outlive the loops that use
// it.
const EglApi kRefusingApi = RefusingApi();

// The library's classes linked in directly; the VM only makes Surface objects.
class CompositorStop : public ::testing::Test {
 protected:
  // The order matters: log capture comes first so that nothing later is missed, and the pool has
  // its two workers before a test hands over a surface. A failed assertion here keeps the test
  // body from running.
  void SetUp() override {
    logcapture::Install();
    HostDevice_SetStorageRoot(storage_.path().c_str());
    jvm::Start();
    Singleton<LumoConfig>::Instance().Init();  // 720 x 1280: side by side
    Singleton<ThreadManager>::Instance().Init(2);
    ASSERT_TRUE(render_.ok()) << render_.error();
    GLuint back = 0, front = 0;
    // The textures are made on the render thread, which owns the GL context they belong to. The
    // ids are captured by reference, so Run has to be finished before they are used below. All
    // four quadrants share one colour, so a single pixel is enough to recognise each picture.
    render_.Run([&] {
      back = MakeQuadrantTexture(64, {200, 0, 0}, {200, 0, 0}, {200, 0, 0}, {200, 0, 0});
      front = MakeQuadrantTexture(64, {0, 0, 200}, {0, 0, 200}, {0, 0, 200}, {0, 0, 200});
      GetRenderEventFunc()(0);
    });
    imager().SetCameraTexture(back, front, 0);
  }

  static LumoImagerIPC& imager() { return Singleton<LumoImagerIPC>::Instance(); }
  static ANativeWindow* NativeWindow(const X11Window& window) { return NewNativeWindow(jvm::Env(), window.id()); }
  static uint64_t Frames() { return imager().framesRendered_; }

  TempDir storage_;
  RenderThread render_;
};

TEST_F(CompositorStop, StopWhileDrawingEndsAfterAtMostOneMoreFrame) {
  X11Window window(96, 160);
  ASSERT_TRUE(window.ok()) << window.error();
  for (size_t round = 1; round <= 3; ++round) {
    // Read afresh in each round, so frames of earlier rounds do not count towards the three that
    // prove this loop draws.
    const uint64_t before = Frames();
    imager().SetSurface(NativeWindow(window));
    ASSERT_TRUE(WaitUntil([&] { return Frames() >= before + 3; })) << logcapture::Dump();

    imager().SetSurface(nullptr);
    // Taken after SetSurface has returned, so only a frame already under way may still be added:
    // with 41 here, 41 or 42 passes and 43 fails. The total is compared only once the surface is
    // released, when this loop can draw no more.
    const uint64_t atStop = Frames();
    ASSERT_TRUE(WaitUntil([&] { return CountPrefix("EglCore::releaseSurface 0x") == round; })) << logcapture::Dump();
    EXPECT_LE(Frames() - atStop, 1u) << "round " << round;
    EXPECT_FALSE(imager().running_.load());
    EXPECT_TRUE(WaitUntil([] { return HostDevice_LiveWindowCount() == 0; }));
  }
  EXPECT_EQ(CountPrefix("LumoImagerIPC::InitEGL Ok"), 3u);
}

TEST_F(CompositorStop, StopWhileTheTaskWaitsInTheQueueIsNotLost) {
  X11Window window(96, 160);
  ASSERT_TRUE(window.ok()) << window.error();
  // Both workers busy: the loop's task can only wait in the queue.
  std::promise<void> go;
  // Each of the two tasks holds a copy of the shared future and blocks its worker until the
  // promise is fulfilled.
  std::shared_future<void> started = go.get_future().share();
  for (int i = 0; i < 2; ++i) Singleton<ThreadManager>::Instance().CommitWork([started] { started.wait(); });

  imager().SetSurface(NativeWindow(window));
  // Neither SetSurface call may wait for the loop, because the workers are freed only by the next
  // statement on this same thread. When the queued task finally runs, it finds no window and must
  // leave before touching EGL.
  imager().SetSurface(nullptr);
  go.set_value();

  EXPECT_TRUE(logcapture::WaitFor("SurfaceWindow is null, Call initMediaCodec before InitEGL. ", 1, kPatience));
  EXPECT_EQ(logcapture::Count("SurfaceWindow is null, Call initMediaCodec before InitEGL. ", 6), 1);
  // Also serves as a barrier: once both workers have met, the loop's task has returned and the
  // values below are final.
  EXPECT_TRUE(BothWorkersFree()) << "a loop still holds a worker\n" << logcapture::Dump();
  EXPECT_EQ(CountPrefix("EglCore::EglCore"), 0u) << "no EGL for a surface that is already gone";
  EXPECT_EQ(Frames(), 0u);
  EXPECT_FALSE(imager().running_.load());
  EXPECT_TRUE(WaitUntil([] { return HostDevice_LiveWindowCount() == 0; }));
}

TEST_F(CompositorStop, StopDuringSetupIsNotLost) {
  X11Window window(96, 160);
  ASSERT_TRUE(window.ok()) << window.error();
  // The stop lands in the queue, in InitEGL, in CreateCombinePogram or in the
  // first frames, depending on the delay.
  for (int delay : {0, 1, 2, 4, 7, 11, 16, 25}) {
    imager().SetSurface(NativeWindow(window));
    std::this_thread::sleep_for(milliseconds(delay));
    imager().SetSurface(nullptr);
    // The next round starts only after this loop has left its worker, so the delays are tested
    // independently of each other.
    ASSERT_TRUE(BothWorkersFree()) << "delay " << delay << " ms: the loop did not end\n" << logcapture::Dump();
    EXPECT_FALSE(imager().running_.load());
  }
  // A stop that lands in the queue creates no EglCore, so the number may be below the eight
  // rounds. What must hold is that each one created was also released.
  EXPECT_EQ(int(CountPrefix("EglCore::EglCore 0x")), logcapture::Count("EglCore::release"));
  EXPECT_TRUE(WaitUntil([] { return HostDevice_LiveWindowCount() == 0; }));
}

TEST_F(CompositorStop, QuickSurfaceChangesNeverRunTwoLoops) {
  X11Window first(96, 160), second(96, 160), third(96, 160);
  ASSERT_TRUE(first.ok() && second.ok() && third.ok()) << first.error();
  // There is no wait between the calls, so the earlier loops may be stopped at any stage, even
  // before they reach EGL.
  imager().SetSurface(NativeWindow(first));
  imager().SetSurface(NativeWindow(second));
  imager().SetSurface(NativeWindow(third));

  const Rgb back = {200, 0, 0}, front = {0, 0, 200};
  const Picture frame =
      third.WaitFor([&](const Picture& p) { return Near(p.At(24, 80), back) && Near(p.At(72, 80), front); });
  ASSERT_TRUE(Near(frame.At(24, 80), back) && Near(frame.At(72, 80), front)) << logcapture::Dump();

  // Each loop's EGL objects are gone before the next loop makes its own.
  int open = 0;
  for (const LogLine& line : logcapture::Lines()) {
    // Creation is matched by prefix because its line may go on with an address. The release is
    // compared whole, since "EglCore::releaseSurface" begins the same way and would be counted as
    // well. A proper hand-over takes open from 1 to 0 and back to 1; a second loop that overlapped
    // would take it to 2.
    if (line.text.rfind("EglCore::EglCore", 0) == 0) ++open;
    if (line.text == "EglCore::release") --open;
    ASSERT_LE(open, 1) << logcapture::Dump();
  }
  // The third loop is still drawing, so exactly its objects remain.
  EXPECT_EQ(open, 1);
  EXPECT_TRUE(WaitUntil([] { return HostDevice_LiveWindowCount() == 1; })) << HostDevice_LiveWindowCount();

  imager().SetSurface(nullptr);
  EXPECT_TRUE(WaitUntil([] { return HostDevice_LiveWindowCount() == 0; }));
  EXPECT_TRUE(BothWorkersFree());
}

// Mesa's swap, held on request until let go: a loop stuck in EGL.
struct SwapHold {
  std::mutex mutex;
  std::condition_variable changed;
  bool hold = false;  // guarded by mutex, as the two below
  bool held = false;
  bool letGo = false;
};
SwapHold swapHold;

EglApi HoldingApi() {
  EglApi api = PlatformEglApi();
  api.swapBuffers = [](EGLDisplay d, EGLSurface s) {
    std::unique_lock<std::mutex> lock(swapHold.mutex);
    if (swapHold.hold) {
      swapHold.held = true;
      swapHold.changed.notify_all();
      swapHold.changed.wait_for(lock, kPatience, [] { return swapHold.letGo; });
    }
    lock.unlock();
    return PlatformEglApi().swapBuffers(d, s);
  };
  return api;
}
const EglApi kHoldingApi = HoldingApi();

TEST_F(CompositorStop, SurfaceDestroyedReturnsOnceTheLoopLetItGoOrAfterItsBound) {
  X11Window window(96, 160);
  ASSERT_TRUE(window.ok()) << window.error();
  imager().SetSurface(NativeWindow(window));
  ASSERT_TRUE(WaitUntil([] { return Frames() >= 2; })) << logcapture::Dump();
  // Read as it returns, no waiting: the window surface is already gone.
  Java_com_lumo_mrctool_MRCPresentation_OnMRCSurfaceDestroyed(jvm::Env(), nullptr);
  EXPECT_EQ(CountPrefix("EglCore::releaseSurface 0x"), 1u) << logcapture::Dump();
  EXPECT_EQ(HostDevice_LiveWindowCount(), 0);
  HostDevice_AbandonWindows(window.id());

  // A loop stuck in a swap: the Java thread gets its callback back all the
  // same, with an error line, and the loop lets go once EGL does.
  SetEglApiForTesting(&kHoldingApi);
  {
    std::lock_guard<std::mutex> lock(swapHold.mutex);
    swapHold.hold = true;
  }
  X11Window second(96, 160);
  ASSERT_TRUE(second.ok()) << second.error();
  imager().SetSurface(NativeWindow(second));
  {
    std::unique_lock<std::mutex> lock(swapHold.mutex);
    ASSERT_TRUE(swapHold.changed.wait_for(lock, kPatience, [] { return swapHold.held; })) << logcapture::Dump();
  }
  Java_com_lumo_mrctool_MRCPresentation_OnMRCSurfaceDestroyed(jvm::Env(), nullptr);
  EXPECT_EQ(CountPrefix("LumoImagerIPC: the render loop still holds the surface after 2000 ms"), 1u)
      << logcapture::Dump();
  EXPECT_EQ(CountPrefix("EglCore::releaseSurface 0x"), 1u) << "the stuck loop cannot have let go";
  {
    std::lock_guard<std::mutex> lock(swapHold.mutex);
    swapHold.letGo = true;
  }
  swapHold.changed.notify_all();
  EXPECT_TRUE(WaitUntil([] { return CountPrefix("EglCore::releaseSurface 0x") == 2; })) << logcapture::Dump();
  EXPECT_TRUE(BothWorkersFree());
  EXPECT_TRUE(WaitUntil([] { return HostDevice_LiveWindowCount() == 0; }));
  SetEglApiForTesting(nullptr);
}

struct RefusalCase {
  std::string name;
  Refuse refuse;
  std::string line;  // the one error line
  // Zero when the context is refused, since the set-up must stop before it asks for a surface; one
  // for the two later steps.
  int surfacesAsked;
  std::string eglError;  // the code Mesa gave for the refusal, by name
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class CompositorRefusedEgl : public CompositorStop, public ::testing::WithParamInterface<RefusalCase> {
 protected:
  // Runs even when an assertion ended the test early, so the refusing table does not stay
  // installed.
  void TearDown() override { SetEglApiForTesting(nullptr); }
};

TEST_P(CompositorRefusedEgl, EndsTheLoopAndTheNextSurfaceDraws) {
  const RefusalCase& c = GetParam();
  X11Window window(96, 160);
  ASSERT_TRUE(window.ok()) << window.error();
  // Chosen before the table is installed, so the first call through it already sees the refusal.
  ledger.refuse = c.refuse;
  SetEglApiForTesting(&kRefusingApi);

  imager().SetSurface(NativeWindow(window));
  ASSERT_TRUE(WaitUntil([] { return CountPrefix("LumoImagerIPC::ReleaseEgl") == 1; }))
      << "the loop goes on after a failed set-up\n"
      << logcapture::Dump();
  // The release line appears while the loop's task may still be running. The counters below are
  // read only after the task has left its worker.
  ASSERT_TRUE(BothWorkersFree()) << logcapture::Dump();
  EXPECT_EQ(Frames(), 0u);
  EXPECT_EQ(CountPrefix("LumoImagerIPC::InitEGL Ok"), 0u);
  EXPECT_EQ(logcapture::Count(c.line, 6), 1) << logcapture::Dump();
  EXPECT_EQ(CountPrefix("LumoImagerIPC::InitEGL failed"), 1u);
  EXPECT_EQ(logcapture::Count("LumoImagerIPC::InitEGL EGL error: " + c.eglError, 6), 1) << logcapture::Dump();
  EXPECT_FALSE(imager().running_.load());
  EXPECT_EQ(ledger.surfacesAsked.load(), c.surfacesAsked);
  // With the window surface refused, a context that was made must still be destroyed although no
  // surface was ever made; with makeCurrent refused, both kinds have to be given back.
  EXPECT_EQ(ledger.contextsDestroyed.load(), ledger.contextsMade.load());
  EXPECT_EQ(ledger.surfacesDestroyed.load(), ledger.surfacesMade.load());
  // Without this check the comparison of the two thread ids below would also pass if neither call
  // had ever happened, as both would still be default ids.
  EXPECT_NE(ledger.setUpOn.load(), std::thread::id());
  EXPECT_NE(ledger.setUpOn.load(), std::this_thread::get_id());
  EXPECT_EQ(ledger.releasedOn.load(), ledger.setUpOn.load()) << "released on the loop's own thread";
  EXPECT_EQ(HostDevice_LiveWindowCount(), 1) << "only the imager's recorded window is left";

  // The same surface again, now that EGL agrees: a new loop draws as usual.
  SetEglApiForTesting(nullptr);
  imager().SetSurface(NativeWindow(window));
  const Rgb back = {200, 0, 0}, front = {0, 0, 200};
  const Picture frame =
      window.WaitFor([&](const Picture& p) { return Near(p.At(24, 80), back) && Near(p.At(72, 80), front); });
  EXPECT_TRUE(Near(frame.At(24, 80), back) && Near(frame.At(72, 80), front)) << logcapture::Dump();
  EXPECT_EQ(CountPrefix("LumoImagerIPC::InitEGL Ok"), 1u);
  imager().SetSurface(nullptr);
  EXPECT_TRUE(BothWorkersFree());
  EXPECT_TRUE(WaitUntil([] { return HostDevice_LiveWindowCount() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, CompositorRefusedEgl,
    ::testing::Values(RefusalCase{"context", Refuse::kContext, "LumoImagerIPC::InitEGL failed: no EGL context", 0,
                                  "EGL_BAD_ATTRIBUTE"},
                      RefusalCase{"window_surface", Refuse::kWindowSurface,
                                  "LumoImagerIPC::InitEGL failed: no window surface", 1, "EGL_BAD_ATTRIBUTE"},
                      RefusalCase{"make_current", Refuse::kMakeCurrent,
                                  "LumoImagerIPC::InitEGL failed: the context cannot be made current", 1,
                                  "EGL_BAD_MATCH"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

}  // namespace
