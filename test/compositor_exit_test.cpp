// The process exits while the render loop draws: the imager's destructor runs
// at exit on the exiting thread while the loop's worker is never joined. The
// loop must be stopped and release its own objects on its own thread; nothing
// it still uses may be freed under it. A child process exits mid-frame and
// must end cleanly (a sanitizer build turns a use after free or a race into a
// failed exit).

#include <gtest/gtest.h>

#include <cstdlib>

#include "compositor_fixture.h"

namespace {

[[noreturn]] void RenderThenExit() {
  setenv("LUMO_TEST_LOG", "1", 1);  // the child's log lines go to stderr for the parent to read
  CompositorHost host;
  if (!host.Ready()) std::_Exit(2);
  // Leaked on purpose: the window must outlive the exit handlers that stop the loop.
  auto* window = new X11Window(120, 200);
  if (!window->ok()) std::_Exit(3);
  host.Setup();
  host.LendContext();
  SetCameraTexture(int(host.back()), int(host.front()), 0);
  host.ShowSurface(*window);
  const std::vector<Probe> probes = SideBySide(kBackPicture, kFrontPicture);
  if (!Matches(window->WaitFor([&](const Picture& p) { return Matches(p, probes); }), probes)) std::_Exit(4);
  std::exit(0);
}

TEST(CompositorExit, ExitWhileRenderingStopsTheLoopBeforeReleasing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The loop's own release (with its EglCore), then the destructor's, which finds nothing left.
  EXPECT_EXIT(RenderThenExit(), ::testing::ExitedWithCode(0),
              "LumoImagerIPC::ReleaseEgl 0x[0-9a-f]+.*EglCore::releaseSurface 0x[0-9a-f]+.*EglCore::release"
              ".*LumoImagerIPC::ReleaseEgl \\(nil\\)");
}

}  // namespace
