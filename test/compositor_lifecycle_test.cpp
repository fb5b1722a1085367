// The presentation imager's life as the host drives it through the VM: render
// events, surfaces that come, change and go, and what each leaves behind (the
// native windows, the host engine's own context, the fill texture).

#include <gtest/gtest.h>

#include "compositor_fixture.h"

namespace {

// Both probe lists fit a portrait window and differ only in which camera is on the left. A loop
// that still draws after the textures are exchanged can therefore be told from a window that
// merely keeps its last picture.
const std::vector<Probe> kPortrait = SideBySide(kBackPicture, kFrontPicture);
const std::vector<Probe> kPortraitSwapped = SideBySide(kFrontPicture, kBackPicture);

// Waits until the window shows the expected picture; saves what it showed.
::testing::AssertionResult Shows(const X11Window& window, const std::vector<Probe>& probes, const std::string& name) {
  // The wait hands back a picture and no verdict, so the match is evaluated again below. The PNG
  // is written before that check, so a failed comparison leaves its frame on disk too.
  const Picture frame = window.WaitFor([&](const Picture& p) { return Matches(p, probes); });
  frame.SavePng(FramePath(name));
  if (Matches(frame, probes)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << Mismatches(frame, probes) << logcapture::Dump();
}

::testing::AssertionResult LiveWindowsBecome(int count) {
  // Polled because a window may be given back on another thread a little after the log line a test
  // waited for. On failure the count is read afresh, so the message can show a later value than
  // the last poll saw.
  if (WaitUntil([count] { return HostDevice_LiveWindowCount() == count; })) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << HostDevice_LiveWindowCount() << " native windows live, want " << count;
}

TEST(CompositorLifecycle, RenderEventZeroCreatesTheImagerOnceAndLendsTheContext) {
  CompositorHost host;
  ASSERT_TRUE(host.Ready());
  host.Setup();
  // Takes away whatever Setup recorded, so the empty string expected below speaks for event 7
  // alone.
  jvm::TakeManagerCalls();

  host.render().Run([] { GetRenderEventFunc()(7); });
  EXPECT_EQ(logcapture::Count("Event with id:7 not supported!", 4), 1);
  EXPECT_EQ(jvm::TakeManagerCalls(), "") << "an unsupported event must not create the imager";

  host.LendContext();
  host.render().Run([] { GetRenderEventFunc()(1); });
  host.LendContext();
  EXPECT_EQ(jvm::TakeManagerCalls(), "enableRecord(unity,true)\n");
  EXPECT_EQ(logcapture::Count("LumoJavaPlugin::EnableMRC 1", 4), 1);
  // Two LendContext calls give two Init lines but, as checked above, a single enableRecord call:
  // lending again repeats the initialisation without creating a second imager.
  EXPECT_EQ(logcapture::Count("LumoImagerIPC::Init", 4), 2);

  // No surface has been shown, so the 5 is only followed through the log. Three different values
  // make an exchanged argument visible in the line "5   0   1".
  SetCameraTexture(5, 0, 1);
  EXPECT_EQ(logcapture::Count("SetCameraTexture 5   0   1", 4), 1);
  EXPECT_EQ(logcapture::Count("LumoImagerIPC::SetCameraTexture: back:5 front:0", 4), 1);
}

TEST(CompositorLifecycle, DestroyedSurfaceIsReleasedAndANewSurfaceDrawsAgain) {
  CompositorHost host;
  ASSERT_TRUE(host.Ready());
  X11Window first(120, 200), second(120, 200);
  ASSERT_TRUE(first.ok() && second.ok()) << first.error();
  host.Setup();
  host.LendContext();
  SetCameraTexture(int(host.back()), int(host.front()), 0);

  host.ShowSurface(first);
  ASSERT_TRUE(Shows(first, kPortrait, "lifecycle_first"));
  EXPECT_EQ(HostDevice_LiveWindowCount(), 1);

  // Marks the end of the log so far, so that the order check below cannot be met by lines from the
  // loop's start.
  const size_t stop = logcapture::Lines().size();
  host.DestroySurface();
  // This is the last of the five lines checked next; waiting for it first means the order is read
  // from a finished shutdown.
  ASSERT_TRUE(logcapture::WaitFor("EglCore::release", 1, std::chrono::milliseconds(60000))) << logcapture::Dump();
  EXPECT_TRUE(InOrder(stop, {"LumoImagerIPC OnMRCSurfaceDestroyed", "LumoImagerIPC::SetSurface (nil)",
                             "LumoImagerIPC::ReleaseEgl 0x", "EglCore::releaseSurface 0x", "EglCore::release"}))
      << logcapture::Dump();
  EXPECT_TRUE(LiveWindowsBecome(0)) << "the native window must be given back once its surface is gone";
  // The imager's release must leave the shared display usable for the host.
  EXPECT_TRUE(host.render().DrawAndSwap({10, 20, 30}));

  host.ShowSurface(second);
  ASSERT_TRUE(Shows(second, kPortrait, "lifecycle_second"));
  EXPECT_TRUE(host.render().DrawAndSwap({40, 50, 60}));
  const std::string made = "LumoMRCRender::GenGreenTexutre:", deleted = "LumoMRCRender::DeleteGreenTexture:";
  // Two textures made and one deleted while the second loop is still drawing: a fill texture
  // outlives its loop and goes when the next loop starts.
  ASSERT_EQ(logcapture::WithPrefix(made).size(), 2u);
  ASSERT_EQ(logcapture::WithPrefix(deleted).size(), 1u);
  // What follows each prefix is the texture's identity, so equal remainders mean the deleted
  // texture is the first one made.
  EXPECT_EQ(logcapture::WithPrefix(deleted)[0].text.substr(deleted.size()),
            logcapture::WithPrefix(made)[0].text.substr(made.size()))
      << "the second loop deletes the first loop's fill texture";

  host.DestroySurface();
  // The log keeps the first loop's line, so the second release brings the total to 2.
  ASSERT_TRUE(WaitForPrefixCount("EglCore::releaseSurface 0x", 2)) << logcapture::Dump();
  EXPECT_TRUE(LiveWindowsBecome(0));
  EXPECT_TRUE(host.render().DrawAndSwap({70, 80, 90}));
  EXPECT_TRUE(logcapture::WithPrefix("glError").empty()) << logcapture::Dump();
}

// No DestroySurface comes between the two surfaces, so the change itself has to end the first
// loop.
TEST(CompositorLifecycle, SurfaceChangeWhileRenderingMovesTheOneLoopToTheNewWindow) {
  CompositorHost host;
  ASSERT_TRUE(host.Ready());
  X11Window first(120, 200), second(120, 200);
  ASSERT_TRUE(first.ok() && second.ok()) << first.error();
  host.Setup();
  host.LendContext();
  SetCameraTexture(int(host.back()), int(host.front()), 0);

  host.ShowSurface(first);
  ASSERT_TRUE(Shows(first, kPortrait, "change_first"));
  host.ShowSurface(second);
  ASSERT_TRUE(Shows(second, kPortrait, "change_second"));

  // The first loop released everything before the second made its EGL objects.
  const int released = logcapture::IndexOf("EglCore::release");
  // The index counts from zero: 1 picks the second loop's line.
  const int secondInit = IndexOfPrefix("LumoImagerIPC::InitEGL Ok", 1);
  // A missing release line would give a negative index and pass the comparison below, so it is
  // ruled out first.
  ASSERT_GE(released, 0) << logcapture::Dump();
  EXPECT_LT(released, secondInit) << logcapture::Dump();
  EXPECT_TRUE(LiveWindowsBecome(1));

  // Only the loop on the new window still draws.
  SetCameraTexture(int(host.front()), int(host.back()), 0);
  // Seeing the exchanged picture here proves the new textures have reached the loop. Only then
  // does an unchanged first window show that nothing draws there, rather than that it was captured
  // too early.
  ASSERT_TRUE(Shows(second, kPortraitSwapped, "change_second_swapped"));
  EXPECT_TRUE(Matches(first.Capture(), kPortrait)) << "the first window must no longer be drawn";

  host.DestroySurface();
  // One release comes from the surface change and one from this destruction.
  ASSERT_TRUE(WaitForPrefixCount("EglCore::releaseSurface 0x", 2)) << logcapture::Dump();
  EXPECT_TRUE(LiveWindowsBecome(0));
  EXPECT_EQ(logcapture::WithPrefix("LumoImagerIPC::InitEGL Ok").size(), 2u);
}

TEST(CompositorLifecycle, SurfaceWithoutNativeWindowStopsTheLoopLikeADestroyedOne) {
  CompositorHost host;
  ASSERT_TRUE(host.Ready());
  X11Window window(120, 200);
  ASSERT_TRUE(window.ok()) << window.error();
  host.Setup();
  host.LendContext();
  SetCameraTexture(int(host.back()), int(host.front()), 0);
  // A Surface that yields no window, and a null Surface (the platform aborts
  // on one: the library must not pass it on).
  const struct {
    const char* method;
    // JNI descriptors: (II)V takes two ints, (JII)V a long before them, and both return void.
    const char* signature;
  } kNoWindow[] = {{"surfaceChangedWithoutWindow", "(II)V"}, {"surfaceChanged", "(JII)V"}};
  // The round serves both as the index into the table, less one, and as the running total expected
  // in the log: after round 2 there must be two starts, two releases and two null SetSurface
  // lines.
  for (size_t round = 1; round <= 2; ++round) {
    host.ShowSurface(window);
    // The window still shows the last round's picture: wait for this round's
    // loop itself, or the surface may go before its task has run.
    ASSERT_TRUE(WaitForPrefixCount("LumoImagerIPC::InitEGL Ok", round)) << logcapture::Dump();
    ASSERT_TRUE(Shows(window, kPortrait, "no_window_before"));
    const auto& c = kNoWindow[round - 1];
    // The calls are separate because their argument lists differ; jlong(0) supplies the 64-bit
    // value that J demands, and stands for the null Surface.
    const std::string error =
        round == 1 ? jvm::CallStaticVoid("com/lumo/mrctool/MRCPresentation", c.method, c.signature, 120, 200)
                   : jvm::CallStaticVoid("com/lumo/mrctool/MRCPresentation", c.method, c.signature, jlong(0), 120, 200);
    EXPECT_EQ(error, "") << c.method;
    ASSERT_TRUE(WaitForPrefixCount("EglCore::releaseSurface 0x", round)) << logcapture::Dump();
    EXPECT_EQ(logcapture::Count("LumoImagerIPC::SetSurface (nil)", 4), int(round));
    EXPECT_TRUE(LiveWindowsBecome(0));
  }
  // Only one of the two rounds logs this line, though both end the loop in the same way.
  EXPECT_EQ(logcapture::Count("LumoImagerIPC OnMRCSurfaceChanged: no Surface, as if it were destroyed", 4), 1)
      << logcapture::Dump();
}

TEST(CompositorLifecycle, SurfaceBeforeSetupStartsNoLoopUntilThePoolRuns) {
  CompositorHost host;
  ASSERT_TRUE(host.Ready());
  X11Window window(120, 200);
  ASSERT_TRUE(window.ok()) << window.error();
  host.LendContext();
  SetCameraTexture(int(host.back()), int(host.front()), 0);

  host.ShowSurface(window);
  // Without Setup there is no pool to take the loop's task, so the attempt ends in this one error
  // line and EGL is not touched.
  EXPECT_EQ(logcapture::Count("ThreadManager workThreadPool is null!", 6), 1);
  EXPECT_TRUE(logcapture::WithPrefix("LumoImagerIPC::InitEGL").empty());
  EXPECT_EQ(HostDevice_LiveWindowCount(), 1) << "the window stays recorded";

  host.Setup();
  // The surface is shown again because the first task was refused for want of a pool, not kept for
  // later.
  host.ShowSurface(window);
  ASSERT_TRUE(Shows(window, kPortrait, "after_setup"));
  // Two shows with one window live: 2 here would mean that the recorded window had leaked.
  EXPECT_EQ(HostDevice_LiveWindowCount(), 1) << "the recorded window is given back when replaced";

  host.DestroySurface();
  // One release in all, since only the second show started a loop.
  ASSERT_TRUE(WaitForPrefixCount("EglCore::releaseSurface 0x", 1)) << logcapture::Dump();
  EXPECT_TRUE(LiveWindowsBecome(0));
}

}  // namespace
