// Render event 1, "this frame's cameras are complete": the engine's textures
// are copied on its render thread into the imager's ring, each copy presented
// once with its content time; without the event the loop samples the live
// textures at its deadlines. The copy leaves the engine's GL state as found.
// Presentation times are recorded through EglCore's seam (Mesa has no
// eglPresentationTimeANDROID).

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "EglCore.h"
#include "GlContext.h"
#include "LumoConfig.h"
#include "ThreadManager.h"
#include "TimeUtil.h"
#include "compositor_fixture.h"

namespace {

using std::chrono::milliseconds;

constexpr GLenum GL_FRAMEBUFFER_SRGB_EXT = 0x8DB9;  // GL_EXT_sRGB_write_control

// Every presentation time the imager set, in order.
std::mutex gTimesMutex;
std::vector<int64_t> gTimes;

EGLBoolean RecordPresentationTime(EGLDisplay, EGLSurface, int64_t ns) {
  std::lock_guard<std::mutex> lock(gTimesMutex);
  gTimes.push_back(ns);
  return EGL_TRUE;
}

std::vector<int64_t> Times() {
  std::lock_guard<std::mutex> lock(gTimesMutex);
  return gTimes;
}

EglApi RecordingApi() {
  EglApi api = PlatformEglApi();
  api.getProcAddress = [](const char* name) -> __eglMustCastToProperFunctionPointerType {
    if (std::string(name) == "eglPresentationTimeANDROID") {
      return reinterpret_cast<__eglMustCastToProperFunctionPointerType>(&RecordPresentationTime);
    }
    return PlatformEglApi().getProcAddress(name);
  };
  return api;
}
const EglApi kRecordingApi = RecordingApi();

int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Paints a whole texture of the render thread's context one colour, as an engine's next frame would.
void Paint(GLuint texture, Rgb c) {
  GLuint fb = 0;
  glGenFramebuffers(1, &fb);
  glBindFramebuffer(GL_FRAMEBUFFER, fb);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  glClearColor(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &fb);
  glFinish();
}

Quadrants Solid(Rgb c) { return {c, c, c, c}; }

class CompositorFrameEvent : public ::testing::Test {
 protected:
  void SetUp() override {
    logcapture::Install();
    HostDevice_SetStorageRoot(storage_.path().c_str());
    jvm::Start();
    Singleton<LumoConfig>::Instance().Init();  // 720 x 1280: side by side
    Singleton<ThreadManager>::Instance().Init(2);
    SetEglApiForTesting(&kRecordingApi);
    ASSERT_TRUE(render_.ok()) << render_.error();
    ASSERT_TRUE(window_.ok()) << window_.error();
    render_.Run([&] {
      back_ = MakeQuadrantTexture(64, kBackPicture.bottomLeft, kBackPicture.bottomRight, kBackPicture.topLeft,
                                  kBackPicture.topRight);
      front_ = MakeQuadrantTexture(64, kFrontPicture.bottomLeft, kFrontPicture.bottomRight, kFrontPicture.topLeft,
                                   kFrontPicture.topRight);
      GetRenderEventFunc()(0);
    });
    imager().SetCameraTexture(back_, front_, 0);
  }
  void TearDown() override {
    imager().SetSurface(nullptr);
    WaitUntil([] { return HostDevice_LiveWindowCount() == 0; });
    SetEglApiForTesting(nullptr);
  }

  static LumoImagerIPC& imager() { return Singleton<LumoImagerIPC>::Instance(); }
  static uint64_t Frames() { return imager().framesRendered_; }
  void Show() { imager().SetSurface(NewNativeWindow(jvm::Env(), window_.id())); }

  // Render event 1 on the engine's thread; the times just before and after it.
  std::pair<int64_t, int64_t> FrameComplete() {
    std::pair<int64_t, int64_t> at;
    render_.Run([&] {
      at.first = MonotonicNs();
      GetRenderEventFunc()(1);
      at.second = MonotonicNs();
    });
    return at;
  }

  // Waits until the loop has passed `deadlines` more of its deadlines (it
  // stamps the clock at each, presenting or not).
  static bool PassDeadlines(int deadlines) {
    const int64_t from = Singleton<TimeUtil>::Instance().currentTimeMs;
    return WaitUntil([&] { return Singleton<TimeUtil>::Instance().currentTimeMs >= from + 40 * deadlines + 1; });
  }

  // The engine's frames go on: one event 1 each until `probes` show. The
  // first GL error left in the engine's context, if any, in *error.
  bool EventsUntilShown(RenderThread& engine, const std::vector<Probe>& probes, GLenum* error) {
    return WaitUntil([&] {
      engine.Run([&] {
        GetRenderEventFunc()(1);
        if (const GLenum e = glGetError(); e != GL_NO_ERROR && *error == GL_NO_ERROR) *error = e;
      });
      return Matches(window_.Capture(), probes);
    });
  }

  Picture Await(const std::vector<Probe>& probes) {
    return window_.WaitFor([&](const Picture& p) { return Matches(p, probes); });
  }

  TempDir storage_;
  RenderThread render_;
  X11Window window_{96, 160};
  GLuint back_ = 0, front_ = 0;
};

// One item of the engine's state: set to something unusual before the event,
// read back after it.
struct StateItem {
  std::string name;
  std::function<void()> set;
  std::function<std::vector<int>()> get;
  std::vector<int> want;
};

// A program that links, for the engine's current program.
GLuint LinkedProgram() {
  const char* vertex = "#version 300 es\nvoid main() { gl_Position = vec4(0.0); }\n";
  const char* fragment = "#version 300 es\nprecision mediump float;\nout vec4 c;\nvoid main() { c = vec4(1.0); }\n";
  GLuint program = glCreateProgram();
  for (auto [type, source] :
       {std::pair<GLenum, const char*>{GL_VERTEX_SHADER, vertex}, {GL_FRAGMENT_SHADER, fragment}}) {
    GLuint shader = glCreateShader(type);
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    glAttachShader(program, shader);
    glDeleteShader(shader);
  }
  glLinkProgram(program);
  GLint linked = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &linked);
  return linked ? program : 0;
}

std::vector<int> Integers(GLenum what, int count) {
  std::vector<GLint> v(size_t(count), -1);
  glGetIntegerv(what, v.data());
  return std::vector<int>(v.begin(), v.end());
}

TEST_F(CompositorFrameEvent, TheCopyLeavesTheEnginesStateAsItFoundIt) {
  Show();
  GLuint framebuffers[2] = {0, 0}, textures[2] = {0, 0}, vertexArray = 0, sampler = 0, program = 0;
  render_.Run([&] {
    glGenFramebuffers(2, framebuffers);
    glGenTextures(2, textures);
    glGenVertexArrays(1, &vertexArray);
    glGenSamplers(1, &sampler);
    program = LinkedProgram();
  });
  ASSERT_NE(program, 0u);
  const int drawFb = int(framebuffers[0]), readFb = int(framebuffers[1]);
  const int unit0Texture = int(textures[0]), unit3Texture = int(textures[1]);
  const std::vector<StateItem> items = {
      {"draw framebuffer",
       [=] { glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(drawFb)); },
       [] { return Integers(GL_DRAW_FRAMEBUFFER_BINDING, 1); },
       {drawFb}},
      {"read framebuffer",
       [=] { glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(readFb)); },
       [] { return Integers(GL_READ_FRAMEBUFFER_BINDING, 1); },
       {readFb}},
      {"texture on unit 0",
       [=] {
         glActiveTexture(GL_TEXTURE0);
         glBindTexture(GL_TEXTURE_2D, GLuint(unit0Texture));
       },
       [] {
         GLint active = 0;
         glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
         glActiveTexture(GL_TEXTURE0);
         std::vector<int> v = Integers(GL_TEXTURE_BINDING_2D, 1);
         glActiveTexture(GLenum(active));
         return v;
       },
       {unit0Texture}},
      // Set last of the texture items: the unit left active.
      {"texture on the active unit 3",
       [=] {
         glActiveTexture(GL_TEXTURE3);
         glBindTexture(GL_TEXTURE_2D, GLuint(unit3Texture));
       },
       [] { return Integers(GL_TEXTURE_BINDING_2D, 1); },
       {unit3Texture}},
      {"active unit", [] {}, [] { return Integers(GL_ACTIVE_TEXTURE, 1); }, {GL_TEXTURE3}},
      {"sampler on the active unit",
       [=] { glBindSampler(3, sampler); },
       [] { return Integers(GL_SAMPLER_BINDING, 1); },
       {int(sampler)}},
      {"program", [=] { glUseProgram(program); }, [] { return Integers(GL_CURRENT_PROGRAM, 1); }, {int(program)}},
      {"vertex array",
       [=] { glBindVertexArray(vertexArray); },
       [] { return Integers(GL_VERTEX_ARRAY_BINDING, 1); },
       {int(vertexArray)}},
      {"blending", [] { glEnable(GL_BLEND); }, [] { return std::vector<int>{glIsEnabled(GL_BLEND)}; }, {GL_TRUE}},
      {"face culling (both faces)",
       [] {
         glEnable(GL_CULL_FACE);
         glCullFace(GL_FRONT_AND_BACK);
       },
       [] { return std::vector<int>{glIsEnabled(GL_CULL_FACE)}; },
       {GL_TRUE}},
      {"depth test",
       [] { glEnable(GL_DEPTH_TEST); },
       [] { return std::vector<int>{glIsEnabled(GL_DEPTH_TEST)}; },
       {GL_TRUE}},
      {"stencil test",
       [] { glEnable(GL_STENCIL_TEST); },
       [] { return std::vector<int>{glIsEnabled(GL_STENCIL_TEST)}; },
       {GL_TRUE}},
      {"dithering", [] { glDisable(GL_DITHER); }, [] { return std::vector<int>{glIsEnabled(GL_DITHER)}; }, {GL_FALSE}},
      {"scissor test",
       [] { glEnable(GL_SCISSOR_TEST); },
       [] { return std::vector<int>{glIsEnabled(GL_SCISSOR_TEST)}; },
       {GL_TRUE}},
      {"scissor box", [] { glScissor(1, 2, 3, 4); }, [] { return Integers(GL_SCISSOR_BOX, 4); }, {1, 2, 3, 4}},
      {"viewport", [] { glViewport(5, 6, 7, 8); }, [] { return Integers(GL_VIEWPORT, 4); }, {5, 6, 7, 8}},
      {"rasteriser discard",
       [] { glEnable(GL_RASTERIZER_DISCARD); },
       [] { return std::vector<int>{glIsEnabled(GL_RASTERIZER_DISCARD)}; },
       {GL_TRUE}},
      {"sRGB writes",
       [] { glDisable(GL_FRAMEBUFFER_SRGB_EXT); },
       [] { return std::vector<int>{glIsEnabled(GL_FRAMEBUFFER_SRGB_EXT)}; },
       {GL_FALSE}},
      {"colour mask",
       [] { glColorMask(GL_FALSE, GL_TRUE, GL_FALSE, GL_TRUE); },
       [] {
         GLboolean m[4] = {0, 0, 0, 0};
         glGetBooleanv(GL_COLOR_WRITEMASK, m);
         return std::vector<int>{m[0], m[1], m[2], m[3]};
       },
       {GL_FALSE, GL_TRUE, GL_FALSE, GL_TRUE}},
  };
  std::vector<std::vector<int>> before, after;
  GLenum error = GL_NO_ERROR;
  render_.Run([&] {
    for (const StateItem& item : items) item.set();
    for (const StateItem& item : items) before.push_back(item.get());
    GetRenderEventFunc()(1);
    error = glGetError();
    for (const StateItem& item : items) after.push_back(item.get());
  });
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(before[i], items[i].want) << items[i].name << " was not set up";
    EXPECT_EQ(after[i], items[i].want) << items[i].name;
  }
  EXPECT_EQ(error, GLenum(GL_NO_ERROR));
  // The copy itself ignored the engine's scissor, discard, mask, culling and
  // blending: the whole picture.
  const std::vector<Probe> probes = SideBySide(kBackPicture, kFrontPicture);
  EXPECT_TRUE(Matches(Await(probes), probes)) << Mismatches(window_.Capture(), probes) << logcapture::Dump();
  render_.Run([&] {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(2, framebuffers);
    glDeleteTextures(2, textures);
    glDeleteVertexArrays(1, &vertexArray);
    glDeleteSamplers(1, &sampler);
    glDeleteProgram(program);
  });
}

// A Linear-colour engine's cameras are sRGB textures, shown through an sRGB
// surface (selector 1): the window shows their bytes, whether the engine has
// its sRGB writes on or off when it issues the event.
TEST_F(CompositorFrameEvent, SrgbCamerasShowTheirBytesWhateverTheEnginesSrgbWrites) {
  GLuint back = 0, front = 0;
  render_.Run([&] {
    back = MakeQuadrantTexture(64, kBackPicture.bottomLeft, kBackPicture.bottomRight, kBackPicture.topLeft,
                               kBackPicture.topRight, GL_SRGB8_ALPHA8);
    front = MakeQuadrantTexture(64, kFrontPicture.bottomLeft, kFrontPicture.bottomRight, kFrontPicture.topLeft,
                                kFrontPicture.topRight, GL_SRGB8_ALPHA8);
  });
  // Each state gets the pictures the other way round, so that its own copy
  // shows; the first is completed before the surface comes, so that the
  // loop's first frame is that copy, never the live textures.
  for (const bool srgbWrites : {false, true}) {
    imager().SetCameraTexture(srgbWrites ? front : back, srgbWrites ? back : front, 1);
    GLenum error = GL_NO_ERROR;
    render_.Run([&] {
      if (srgbWrites) {
        glEnable(GL_FRAMEBUFFER_SRGB_EXT);
      } else {
        glDisable(GL_FRAMEBUFFER_SRGB_EXT);
      }
      GetRenderEventFunc()(1);
      error = glGetError();
      glEnable(GL_FRAMEBUFFER_SRGB_EXT);
    });
    if (!srgbWrites) Show();
    EXPECT_EQ(error, GLenum(GL_NO_ERROR));
    const std::vector<Probe> probes =
        srgbWrites ? SideBySide(kFrontPicture, kBackPicture) : SideBySide(kBackPicture, kFrontPicture);
    EXPECT_TRUE(Matches(Await(probes), probes)) << "engine's sRGB writes " << (srgbWrites ? "on" : "off") << "\n"
                                                << Mismatches(window_.Capture(), probes);
  }
  render_.Run([&] {
    glDeleteTextures(1, &back);
    glDeleteTextures(1, &front);
  });
}

TEST_F(CompositorFrameEvent, EachCopyIsPresentedOnceAtItsContentTime) {
  // Completed before the surface comes: the loop's first frame is that copy.
  const std::pair<int64_t, int64_t> first = FrameComplete();
  Show();
  const std::vector<Probe> firstProbes = SideBySide(kBackPicture, kFrontPicture);
  ASSERT_TRUE(Matches(Await(firstProbes), firstProbes)) << logcapture::Dump();
  // The engine draws its next frame but has not completed it: the loop keeps
  // to the copy and presents nothing new, however many deadlines pass.
  const uint64_t presented = Frames();
  const Rgb next = {30, 90, 220};
  render_.Run([&] { Paint(back_, next); });
  ASSERT_TRUE(PassDeadlines(5));
  EXPECT_EQ(Frames(), presented);
  EXPECT_TRUE(Matches(window_.Capture(), firstProbes)) << Mismatches(window_.Capture(), firstProbes);

  const std::pair<int64_t, int64_t> second = FrameComplete();
  std::vector<Probe> secondProbes = ProbesOf(Solid(next), 0, 0, 0.5f, 1, "left");
  const std::vector<Probe> right = ProbesOf(kFrontPicture, 0.5f, 0, 0.5f, 1, "right");
  secondProbes.insert(secondProbes.end(), right.begin(), right.end());
  ASSERT_TRUE(Matches(Await(secondProbes), secondProbes)) << Mismatches(window_.Capture(), secondProbes);
  ASSERT_TRUE(PassDeadlines(2));
  EXPECT_EQ(Frames(), presented + 1);

  // Two frames, each at its copy's content time (taken as the event began).
  const std::vector<int64_t> times = Times();
  ASSERT_EQ(times.size(), 2u);
  EXPECT_GE(times[0], first.first);
  EXPECT_LE(times[0], first.second);
  EXPECT_GE(times[1], second.first);
  EXPECT_LE(times[1], second.second);
  EXPECT_EQ(logcapture::Count("LumoImagerIPC: frames from the engine's completed cameras (render event 1), at their "
                              "content time",
                              4),
            1);
}

TEST_F(CompositorFrameEvent, WithoutTheEventTheLoopSamplesTheLiveTexturesAtItsDeadlines) {
  Show();
  const std::vector<Probe> probes = SideBySide(kBackPicture, kFrontPicture);
  ASSERT_TRUE(Matches(Await(probes), probes)) << logcapture::Dump();
  const Rgb next = {30, 90, 220};
  render_.Run([&] { Paint(back_, next); });
  std::vector<Probe> live = ProbesOf(Solid(next), 0, 0, 0.5f, 1, "left");
  EXPECT_TRUE(Matches(Await(live), live)) << Mismatches(window_.Capture(), live);
  ASSERT_TRUE(WaitUntil([] { return Frames() >= 4; }));

  // Deadlines are the loop's start plus whole frame periods: a late frame
  // skips to the next one and never comes early.
  const std::vector<int64_t> times = Times();
  ASSERT_GE(times.size(), 4u);
  for (size_t i = 1; i < times.size(); ++i) {
    const int64_t step = times[i] - times[i - 1];
    EXPECT_GT(step, 0) << "frame " << i;
    EXPECT_EQ(step % 40000000, 0) << "frame " << i << ": " << step << " ns after the one before";
  }
  EXPECT_EQ(logcapture::Count("LumoImagerIPC: frames from the live camera textures (no render event 1), at their "
                              "deadline",
                              4),
            1);
}

TEST_F(CompositorFrameEvent, AMissingFrontShowsTheFillAndANewSizeIsCopiedWhole) {
  Show();
  imager().SetCameraTexture(back_, 0, 0);
  FrameComplete();
  std::vector<Probe> probes = ProbesOf(kBackPicture, 0, 0, 0.5f, 1, "left");
  const std::vector<Probe> fill = FillProbes(0.5f, 0, 0.5f, 1);
  probes.insert(probes.end(), fill.begin(), fill.end());
  EXPECT_TRUE(Matches(Await(probes), probes)) << Mismatches(window_.Capture(), probes) << logcapture::Dump();

  // Larger textures of a new frame: the copies are made again at their size.
  const Quadrants bigBack = {{10, 120, 10}, {120, 10, 10}, {10, 10, 120}, {120, 120, 10}};
  GLuint bigger = 0;
  render_.Run([&] {
    bigger = MakeQuadrantTexture(128, bigBack.bottomLeft, bigBack.bottomRight, bigBack.topLeft, bigBack.topRight);
  });
  imager().SetCameraTexture(bigger, front_, 0);
  FrameComplete();
  const std::vector<Probe> both = SideBySide(bigBack, kFrontPicture);
  EXPECT_TRUE(Matches(Await(both), both)) << Mismatches(window_.Capture(), both);
  EXPECT_EQ(logcapture::Count("LumoImagerIPC: copies of camera 0: 128x128, format 0x8058", 4), 1) << logcapture::Dump();
}

TEST_F(CompositorFrameEvent, ANewEngineContextGetsCopiesOfItsOwn) {
  for (int slot = 0; slot < 3; ++slot) FrameComplete();  // every slot of the ring holds a copy
  Show();
  const std::vector<Probe> probes = SideBySide(kBackPicture, kFrontPicture);
  ASSERT_TRUE(Matches(Await(probes), probes)) << logcapture::Dump();
  imager().SetSurface(nullptr);
  ASSERT_TRUE(WaitUntil([] { return HostDevice_LiveWindowCount() == 0; }));

  // The engine's context is made again (as after losing it): new textures,
  // render event 0 lends the new context, and the next surface's loop shares it.
  RenderThread again;
  ASSERT_TRUE(again.ok()) << again.error();
  const Quadrants newBack = {{10, 120, 10}, {120, 10, 10}, {10, 10, 120}, {120, 120, 10}};
  GLuint back = 0, front = 0;
  again.Run([&] {
    back = MakeQuadrantTexture(64, newBack.bottomLeft, newBack.bottomRight, newBack.topLeft, newBack.topRight);
    front = MakeQuadrantTexture(64, kBackPicture.bottomLeft, kBackPicture.bottomRight, kBackPicture.topLeft,
                                kBackPicture.topRight);
    GetRenderEventFunc()(0);
  });
  imager().SetCameraTexture(back, front, 0);
  GLenum error = GL_NO_ERROR;
  again.Run([&] {
    GetRenderEventFunc()(1);
    error = glGetError();
  });
  EXPECT_EQ(error, GLenum(GL_NO_ERROR));
  Show();
  const std::vector<Probe> fresh = SideBySide(newBack, kBackPicture);
  EXPECT_TRUE(Matches(Await(fresh), fresh)) << Mismatches(window_.Capture(), fresh) << logcapture::Dump();
}

// A second engine context with its own share group on the same surface, as
// after a pause and resume, while the loop keeps running: the loop restarts
// sharing the new context and shows its pictures; neither context is left
// with a GL error, and the new group's textures are not touched by objects
// of the old one (the new front has the name the old group's fill had).
class SecondEngineContext : public CompositorFrameEvent, public ::testing::WithParamInterface<bool> {};

TEST_P(SecondEngineContext, RestartsTheLoopSharingIt) {
  const bool lendsWithEvent0 = GetParam();
  Show();
  FrameComplete();
  const std::vector<Probe> probes = SideBySide(kBackPicture, kFrontPicture);
  ASSERT_TRUE(Matches(Await(probes), probes)) << logcapture::Dump();
  const std::string made = "LumoMRCRender::GenGreenTexutre:";
  ASSERT_EQ(logcapture::WithPrefix(made).size(), 1u);
  const GLuint fill = GLuint(std::stoul(logcapture::WithPrefix(made)[0].text.substr(made.size())));

  RenderThread again;
  ASSERT_TRUE(again.ok()) << again.error();
  const Quadrants newBack = {{10, 120, 10}, {120, 10, 10}, {10, 10, 120}, {120, 120, 10}};
  GLuint back = 0, front = 0;
  again.Run([&] {
    back = MakeQuadrantTexture(64, newBack.bottomLeft, newBack.bottomRight, newBack.topLeft, newBack.topRight);
    do {
      front = MakeQuadrantTexture(64, kBackPicture.bottomLeft, kBackPicture.bottomRight, kBackPicture.topLeft,
                                  kBackPicture.topRight);
    } while (front < fill && front != 0);
    if (lendsWithEvent0) GetRenderEventFunc()(0);
  });
  ASSERT_EQ(front, fill);
  imager().SetCameraTexture(back, front, 0);
  const std::vector<Probe> fresh = SideBySide(newBack, kBackPicture);
  GLenum error = GL_NO_ERROR;
  EXPECT_TRUE(EventsUntilShown(again, fresh, &error)) << Mismatches(window_.Capture(), fresh) << logcapture::Dump();
  EXPECT_EQ(error, GLenum(GL_NO_ERROR)) << "in the new engine context";
  std::vector<uint8_t> frontPixels;
  again.Run([&] { frontPixels = ReadTexture(front, 64, 64); });
  ASSERT_EQ(frontPixels.size(), 64u * 64 * 4);
  EXPECT_TRUE(Near({frontPixels[0], frontPixels[1], frontPixels[2]}, kBackPicture.bottomLeft))
      << "the engine's texture " << front << " was deleted by the new loop";
  render_.Run([&] { error = glGetError(); });
  EXPECT_EQ(error, GLenum(GL_NO_ERROR)) << "in the old engine context";

  const std::vector<LogLine> inits = logcapture::WithPrefix("LumoImagerIPC::InitEGL window:");
  ASSERT_EQ(inits.size(), 2u) << logcapture::Dump();
  EXPECT_NE(inits[1].text.find("sharedContext:" + PointerText(again.context())), std::string::npos) << inits[1].text;
  EXPECT_EQ(logcapture::Count("LumoImagerIPC: the copies made in the previous engine context are dropped", 4), 1)
      << logcapture::Dump();
  EXPECT_TRUE(logcapture::WithPrefix("glError").empty()) << logcapture::Dump();
  imager().SetSurface(nullptr);
  ASSERT_TRUE(WaitUntil([] { return HostDevice_LiveWindowCount() == 0; }));
}

// The engine's context is destroyed and made again on a new render thread,
// as after a pause and resume, until the new one gets the old one's address
// (glibc hands a new thread the heap of the one that ended): it is still a
// new context with a share group of its own, and the loop restarts sharing it.
TEST_P(SecondEngineContext, AtTheOldOnesAddressRestartsTheLoopSharingIt) {
  const bool lendsWithEvent0 = GetParam();
  const Quadrants backs[2] = {kBackPicture, {{10, 120, 10}, {120, 10, 10}, {10, 10, 120}, {120, 120, 10}}};
  // The engine's k-th context shows backs[k % 2] next to the front picture.
  auto lend = [&](RenderThread& engine, int k, GLenum* error) {
    const Quadrants& b = backs[k % 2];
    GLuint back = 0, front = 0;
    engine.Run([&] {
      back = MakeQuadrantTexture(64, b.bottomLeft, b.bottomRight, b.topLeft, b.topRight);
      front = MakeQuadrantTexture(64, kFrontPicture.bottomLeft, kFrontPicture.bottomRight, kFrontPicture.topLeft,
                                  kFrontPicture.topRight);
      if (lendsWithEvent0) GetRenderEventFunc()(0);
    });
    imager().SetCameraTexture(back, front, 0);
    const std::vector<Probe> probes = SideBySide(b, kFrontPicture);
    return EventsUntilShown(engine, probes, error);
  };
  Show();
  auto engine = std::make_unique<RenderThread>();
  ASSERT_TRUE(engine->ok()) << engine->error();
  GLenum error = GL_NO_ERROR;
  ASSERT_TRUE(lend(*engine, 0, &error)) << logcapture::Dump();
  constexpr int kTries = 60;
  int k = 1;
  for (;; ++k) {
    const EGLContext old = engine->context();
    engine.reset();
    engine = std::make_unique<RenderThread>();
    ASSERT_TRUE(engine->ok()) << engine->error();
    if (engine->context() == old) break;
    if (k == kTries) GTEST_SKIP() << "EGL gave " << kTries << " new engine contexts new addresses";
    ASSERT_TRUE(lend(*engine, k, &error)) << logcapture::Dump();
  }
  ASSERT_EQ(error, GLenum(GL_NO_ERROR));

  const std::string init = "LumoImagerIPC::InitEGL window:";
  const std::string dropped = "LumoImagerIPC: the copies made in the previous engine context are dropped";
  const size_t inits = logcapture::WithPrefix(init).size();
  const int drops = logcapture::Count(dropped, 4);
  EXPECT_TRUE(lend(*engine, k, &error)) << Mismatches(window_.Capture(), SideBySide(backs[k % 2], kFrontPicture))
                                        << logcapture::Dump();
  EXPECT_EQ(error, GLenum(GL_NO_ERROR)) << "in the new engine context";
  EXPECT_EQ(logcapture::WithPrefix(init).size(), inits + 1) << logcapture::Dump();
  EXPECT_EQ(logcapture::Count(dropped, 4), drops + 1) << logcapture::Dump();
  EXPECT_TRUE(logcapture::WithPrefix("glError").empty()) << logcapture::Dump();
  imager().SetSurface(nullptr);
  ASSERT_TRUE(WaitUntil([] { return HostDevice_LiveWindowCount() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Events, SecondEngineContext, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "lent_by_event_0" : "by_event_1_alone";
                         });

}  // namespace
