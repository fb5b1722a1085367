// EglCore's exact EGL attribute lists, and which of them follow the display's
// extensions: a recording layer in EglCore's EGL seam sees every list. In
// "fake" mode it plays a display (Android-like or not) and answers itself; in
// forward mode it records and passes everything to Mesa, where the imager's
// lists must really make a context and a window surface.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "EglCore.h"
#include "HostDevice.h"
#include "JvmHost.h"
#include "LogCapture.h"
#include "RenderThread.h"
#include "X11Window.h"

namespace {

using Attribs = std::vector<EGLint>;

// One recorded EGL call. An empty attribs means the function takes no list or was given a null
// one; a list that holds nothing but its terminator is kept as {EGL_NONE}, so the two cases stay
// apart.
struct Call {
  std::string name;
  Attribs attribs;
  // Filled in for eglCreateContext. The other calls keep EGL_NO_CONTEXT, so comparing it there
  // proves nothing.
  EGLContext share = EGL_NO_CONTEXT;
};

// One fake configuration for FindEGLConfig: attribute -> value.
using FakeConfig = std::map<EGLint, EGLint>;

// The switches steer the fake display and calls collects what EglCore did. A test sets the
// switches before it constructs an EglCore, because the constructor already queries extensions,
// picks a configuration and makes a context.
struct Recorder {
  bool fake = true;
  std::string extensions;
  std::string clientExtensions;
  bool tracksReferences = false;
  // Makes eglChooseConfig return EGL_FALSE, and wins over noMatch when both are set. noMatch alone
  // is a successful call with a count of zero.
  bool chooseFails = false;
  bool noMatch = false;
  bool es3ContextFails = false;
  // Read through eglGetConfigs and eglGetConfigAttrib, the path FindEGLConfig takes. The fake
  // eglChooseConfig ignores it and offers handle 0 even while this is empty.
  std::vector<FakeConfig> configs;
  // Stands in for EGL's pending error: the fake context and surface creators set it, and the fake
  // eglGetError hands it out once.
  EGLint error = EGL_SUCCESS;
  std::vector<Call> calls;

  // Returns copies in call order, so a result held by a test stays valid when later calls are
  // recorded or calls is cleared.
  std::vector<Call> Named(const std::string& name) const {
    std::vector<Call> out;
    for (const Call& c : calls) {
      if (c.name == name) out.push_back(c);
    }
    return out;
  }
  // The order of the recorded functions without their arguments, for tests that check a whole
  // teardown sequence.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const Call& c : calls) out.push_back(c.name);
    return out;
  }
};

// The EGL functions below are plain function pointers and cannot capture the fixture, so they
// reach its recorder through this global. It must be set whenever kRecording is installed.
Recorder* rec = nullptr;
const EglApi& Real() { return PlatformEglApi(); }

// Made-up handles: distinct and non-null, so they differ from the EGL_NO_ values and a mix-up
// shows in a comparison. Nothing here dereferences them, and they must not be passed to the real
// EGL.
EGLDisplay const kDisplay = reinterpret_cast<EGLDisplay>(0x10);
EGLContext const kContext = reinterpret_cast<EGLContext>(0x20);
EGLSurface const kSurface = reinterpret_cast<EGLSurface>(0x30);
EGLContext const kShare = reinterpret_cast<EGLContext>(0x77);
// Encodes an index as a handle, 5 becoming 0x105. The offset keeps configuration 0 from being a
// null handle; the fake eglGetConfigAttrib subtracts it again.
EGLConfig ConfigHandle(size_t i) { return reinterpret_cast<EGLConfig>(0x100 + i); }

// Copies a list with its terminator, so a test also sees that the list is closed. EGL_NONE is
// looked for in key positions alone: {0x3098, 2, EGL_NONE} yields three entries. A null list
// yields none. An unterminated list would be read past its end.
Attribs List(const EGLint* a) {
  Attribs out;
  for (; a != nullptr; a += 2) {
    out.push_back(a[0]);
    if (a[0] == EGL_NONE) break;
    out.push_back(a[1]);
  }
  return out;
}

// The list is copied at the time of the call, since the caller's array may be gone when the test
// looks at it.
void Record(const char* name, const EGLint* attribs = nullptr, EGLContext share = EGL_NO_CONTEXT) {
  rec->calls.push_back({name, attribs ? List(attribs) : Attribs(), share});
}

// Handed out by the fake eglGetProcAddress, which is why it is a named function with EGL's calling
// convention. It succeeds for any attribute and answers EGL_FALSE unless the one it knows is asked
// for with tracksReferences set.
EGLBoolean EGLAPIENTRY QueryDisplayAttrib(EGLDisplay, EGLint name, EGLAttrib* value) {
  Record("eglQueryDisplayAttribKHR");
  *value = name == 0x3352 && rec->tracksReferences ? EGL_TRUE : EGL_FALSE;
  return EGL_TRUE;
}

// The initialisers are positional, so their order must follow the members of EglApi. Where an
// entry records, it does so before it looks at the mode, so forward mode fills calls as well.
// Queries such as eglInitialize, eglGetConfigs and eglGetError leave no entry, which keeps the
// expected sequences to calls that choose, create, bind, swap or tear down.
const EglApi kRecording = {
    [](EGLNativeDisplayType d) { return rec->fake ? kDisplay : Real().getDisplay(d); },
    [](EGLDisplay d, EGLint* major, EGLint* minor) -> EGLBoolean {
      if (!rec->fake) return Real().initialize(d, major, minor);
      *major = 1;
      *minor = 5;
      return EGL_TRUE;
    },
    [](EGLDisplay d, EGLint name) -> const char* {
      if (!rec->fake) return Real().queryString(d, name);
      // Without a display, EGL answers with its client extensions. The fake ignores which string
      // is asked for, so a version query would get an extension list too.
      return d == EGL_NO_DISPLAY ? rec->clientExtensions.c_str() : rec->extensions.c_str();
    },
    [](EGLDisplay d, const EGLint* attribs, EGLConfig* configs, EGLint size, EGLint* count) -> EGLBoolean {
      Record("eglChooseConfig", attribs);
      if (!rec->fake) return Real().chooseConfig(d, attribs, configs, size, count);
      // Leaves *count and the pending error untouched, so a caller has to go by the return value.
      if (rec->chooseFails) return EGL_FALSE;
      *count = rec->noMatch ? 0 : 1;
      if (!rec->noMatch) configs[0] = ConfigHandle(0);
      return EGL_TRUE;
    },
    [](EGLDisplay d, EGLConfig* configs, EGLint size, EGLint* count) -> EGLBoolean {
      if (!rec->fake) return Real().getConfigs(d, configs, size, count);
      *count = EGLint(rec->configs.size());  // a display that reports all it has, whatever the room
      // Writes no more than size handles although *count may be larger: with 600 configurations
      // and room for 512, the count says 600 and 512 handles are filled in. A null array just asks
      // for the count.
      for (EGLint i = 0; configs != nullptr && i < size && i < *count; ++i) configs[i] = ConfigHandle(size_t(i));
      return EGL_TRUE;
    },
    [](EGLDisplay d, EGLConfig config, EGLint attribute, EGLint* value) -> EGLBoolean {
      if (!rec->fake) return Real().getConfigAttrib(d, config, attribute, value);
      // Undoes ConfigHandle: 0x105 gives index 5.
      const size_t i = size_t(reinterpret_cast<uintptr_t>(config) - 0x100);
      // Enforces the limit of 512 from the side of the display. The failure is noted but the query
      // is still answered, so the test runs on to its own checks.
      if (i >= 512) ADD_FAILURE() << "configuration " << i << " examined";
      // An attribute missing from the map reads as 0 and is no error. A handle outside configs
      // makes at() throw.
      auto it = rec->configs.at(i).find(attribute);
      *value = it == rec->configs.at(i).end() ? 0 : it->second;
      return EGL_TRUE;
    },
    [](EGLDisplay d, EGLConfig config, EGLContext share, const EGLint* attribs) -> EGLContext {
      Record("eglCreateContext", attribs, share);
      if (!rec->fake) return Real().createContext(d, config, share, attribs);
      // Looks at the second entry, the version in the lists expected here: {0x3098, 3, ...} is
      // refused and {0x3098, 2, ...} goes through. That relies on the version pair coming first.
      const bool fails = rec->es3ContextFails && attribs[1] == 3;
      // A success overwrites an earlier failure, so the error of a refused ES 3 context is lost
      // unless it is fetched before the ES 2 attempt.
      rec->error = fails ? EGL_BAD_ATTRIBUTE : EGL_SUCCESS;
      return fails ? EGL_NO_CONTEXT : kContext;
    },
    [](EGLDisplay d, EGLContext c) -> EGLBoolean {
      Record("eglDestroyContext");
      return rec->fake ? EGL_TRUE : Real().destroyContext(d, c);
    },
    [](EGLDisplay d, EGLConfig config, EGLNativeWindowType window, const EGLint* attribs) -> EGLSurface {
      Record("eglCreateWindowSurface", attribs);
      if (!rec->fake) return Real().createWindowSurface(d, config, window, attribs);
      rec->error = EGL_SUCCESS;
      return kSurface;
    },
    [](EGLDisplay d, EGLConfig config, const EGLint* attribs) -> EGLSurface {
      Record("eglCreatePbufferSurface", attribs);
      if (!rec->fake) return Real().createPbufferSurface(d, config, attribs);
      rec->error = EGL_SUCCESS;
      return kSurface;
    },
    [](EGLDisplay d, EGLSurface s) -> EGLBoolean {
      Record("eglDestroySurface");
      return rec->fake ? EGL_TRUE : Real().destroySurface(d, s);
    },
    [](EGLDisplay d, EGLSurface s, EGLint a, EGLint* v) -> EGLBoolean {
      // Reports success without writing *v, so the value of a surface query means something in
      // forward mode alone.
      return rec->fake ? EGL_TRUE : Real().querySurface(d, s, a, v);
    },
    [](EGLDisplay d, EGLSurface draw, EGLSurface read, EGLContext c) -> EGLBoolean {
      // Two names, so that a sequence tells unbinding from binding.
      Record(c == EGL_NO_CONTEXT ? "eglMakeCurrent(none)" : "eglMakeCurrent");
      return rec->fake ? EGL_TRUE : Real().makeCurrent(d, draw, read, c);
    },
    [](EGLDisplay d, EGLSurface s) -> EGLBoolean {
      Record("eglSwapBuffers");
      return rec->fake ? EGL_TRUE : Real().swapBuffers(d, s);
    },
    []() -> EGLint {
      if (!rec->fake) return Real().getError();
      const EGLint error = rec->error;
      // Reading the error clears it, as eglGetError does.
      rec->error = EGL_SUCCESS;
      return error;
    },
    [](const char* name) -> __eglMustCastToProperFunctionPointerType {
      if (!rec->fake) return Real().getProcAddress(name);
      if (std::string(name) == "eglQueryDisplayAttribKHR") {
        return reinterpret_cast<__eglMustCastToProperFunctionPointerType>(&QueryDisplayAttrib);
      }
      // Other entry points are absent, even on a fake display whose extension string advertises
      // them.
      return nullptr;
    },
    []() -> EGLBoolean {
      Record("eglReleaseThread");
      return rec->fake ? EGL_TRUE : Real().releaseThread();
    },
    [](EGLDisplay d) -> EGLBoolean {
      Record("eglTerminate");
      return rec->fake ? EGL_TRUE : Real().terminate(d);
    },
    []() { return Real().getCurrentContext(); },
    [](EGLint which) { return Real().getCurrentSurface(which); },
    []() { return Real().getCurrentDisplay(); },
};

// Ends on a key without its value; ConfigList supplies that value, so this is not a usable list by
// itself.
const Attribs kConfigBase = {0x3024, 8, 0x3023, 8, 0x3022, 8, 0x3021, 8, 0x3025, 16, 0x3026, 8, 0x3040};

// Builds the full list expected at eglChooseConfig. ConfigList(0x4, true) is the 13 entries of the
// base, then 0x4, the pair 0x3142, 1 and EGL_NONE, 17 in all. Position counts, because the tests
// compare whole vectors.
Attribs ConfigList(EGLint renderable, bool recordable) {
  Attribs a = kConfigBase;
  a.push_back(renderable);
  if (recordable) a.insert(a.end(), {0x3142, 1});
  a.push_back(EGL_NONE);
  return a;
}

class EglCoreAttributes : public ::testing::Test {
 protected:
  // The recorder is in place before the layer that uses it, and TearDown takes the layer out
  // before it clears the pointer. An EglCore local to a test body is destroyed before TearDown, so
  // calls from its destructor are still recorded.
  void SetUp() override {
    logcapture::Install();
    rec = &recorder_;
    SetEglApiForTesting(&kRecording);
  }
  void TearDown() override {
    SetEglApiForTesting(nullptr);
    rec = nullptr;
  }
  // The window number is passed along and never used by the fake display. The tests call
  // jvm::Start() first and give the result back with ANativeWindow_release.
  static ANativeWindow* Window() { return NewNativeWindow(jvm::Env(), 1234); }

  Recorder recorder_;
};

struct ExtensionCase {
  std::string name;
  std::string extensions;
  bool recordable;  // EGL_RECORDABLE_ANDROID in the recordable configuration list
  // This and window are complete lists with their terminator, compared entry by entry.
  Attribs es3Context;
  Attribs window;
  std::string leftOut;  // the info line, "" when nothing is left out
};

// googletest finds this by its name and argument type, and prints the case's name in failure
// messages instead of its raw bytes.
void PrintTo(const ExtensionCase& c, std::ostream* os) { *os << c.name; }

class EglCoreExtensions : public EglCoreAttributes, public ::testing::WithParamInterface<ExtensionCase> {};

// Runs two cores on the same display: an ES 2 one with the recordable flag and a window surface,
// then an ES 3 one.
TEST_P(EglCoreExtensions, ListsCarryOnlyTheAttributesTheDisplayAdvertises) {
  const ExtensionCase& c = GetParam();
  recorder_.extensions = c.extensions;
  jvm::Start();
  ANativeWindow* window = Window();

  {
    // The imager's flags with the host's context, and bit 1 set as well: it means nothing.
    EglCore core(kShare, EglCore::kRecordable | 0x2);
    EXPECT_EQ(core.glVersion(), 2);
    EXPECT_TRUE(logcapture::Contains("Got GLES 2 config", 4));
    // Asserted, not just expected, because the next line indexes the result.
    ASSERT_EQ(recorder_.Named("eglChooseConfig").size(), 1u);
    EXPECT_EQ(recorder_.Named("eglChooseConfig")[0].attribs, ConfigList(0x4, c.recordable));
    ASSERT_EQ(recorder_.Named("eglCreateContext").size(), 1u);
    // The ES 2 list is the bare version pair on each display, even one that advertises all the
    // extensions.
    EXPECT_EQ(recorder_.Named("eglCreateContext")[0].attribs, (Attribs{0x3098, 2, EGL_NONE}));
    EXPECT_EQ(recorder_.Named("eglCreateContext")[0].share, kShare);

    EXPECT_EQ(core.createWindowSurface(window, 0), kSurface);
    ASSERT_EQ(recorder_.Named("eglCreateWindowSurface").size(), 1u);
    EXPECT_EQ(recorder_.Named("eglCreateWindowSurface")[0].attribs, c.window);
    core.releaseSurface(kSurface);
    core.release();
  }
  if (c.leftOut.empty()) {
    EXPECT_TRUE(logcapture::WithPrefix("EglCore: the display lacks").empty());
  } else {
    EXPECT_EQ(logcapture::Count(c.leftOut, 4), 1) << logcapture::Dump();
  }

  // Drops the first core's calls so that the counts below start from zero.
  recorder_.calls.clear();
  {
    // The ES 3 attempt: made, and made without the share context.
    EglCore core(kShare, EglCore::kTryGles3);
    EXPECT_EQ(core.glVersion(), 3);
    EXPECT_TRUE(logcapture::Contains("Got GLES 3 config", 4));
    ASSERT_EQ(recorder_.Named("eglChooseConfig").size(), 1u) << "no ES 2 attempt after a working ES 3 one";
    // The recordable pair is absent even where the display offers it, because this core was not
    // given kRecordable.
    EXPECT_EQ(recorder_.Named("eglChooseConfig")[0].attribs, ConfigList(0x44, false));
    ASSERT_EQ(recorder_.Named("eglCreateContext").size(), 1u);
    EXPECT_EQ(recorder_.Named("eglCreateContext")[0].attribs, c.es3Context);
    EXPECT_EQ(recorder_.Named("eglCreateContext")[0].share, EGL_NO_CONTEXT);
    core.release();
  }
  ANativeWindow_release(window);
}

// The four extensions that the info line can name as lacking. EGL_KHR_gl_colorspace is not among
// them, since it has a log line of its own.
const std::string kAll =
    "EGL_ANDROID_recordable EGL_IMG_context_priority EGL_EXT_protected_content EGL_KHR_create_context_no_error";

// The last case has names that contain the wanted ones with something added in front or behind, so
// a plain substring search would wrongly accept them; it must give the same result as "none". In
// the Mesa-like case one name is a prefix of another, and just the no-error pair survives in the
// ES 3 list.
INSTANTIATE_TEST_SUITE_P(
    Displays, EglCoreExtensions,
    ::testing::Values(
        ExtensionCase{"android_like",
                      "EGL_KHR_image " + kAll + " EGL_ANDROID_presentation_time EGL_KHR_gl_colorspace",
                      true,
                      {0x3098, 3, 0x3100, 0x3102, 0x32C0, EGL_FALSE, 0x31B3, EGL_FALSE, EGL_NONE},
                      {0x3086, 0x3084, 0x32C0, EGL_FALSE, 0x309D, 0x308A, EGL_NONE},
                      ""},
        ExtensionCase{"mesa_like",
                      "EGL_KHR_create_context EGL_KHR_create_context_no_error EGL_KHR_gl_colorspace",
                      false,
                      {0x3098, 3, 0x31B3, EGL_FALSE, EGL_NONE},
                      {0x3086, 0x3084, 0x309D, 0x308A, EGL_NONE},
                      "EglCore: the display lacks EGL_ANDROID_recordable, EGL_IMG_context_priority, "
                      "EGL_EXT_protected_content; their attributes are left out"},
        ExtensionCase{"none",
                      "",
                      false,
                      {0x3098, 3, EGL_NONE},
                      {0x3086, 0x3084, EGL_NONE},
                      "EglCore: the display lacks EGL_ANDROID_recordable, EGL_IMG_context_priority, "
                      "EGL_EXT_protected_content, EGL_KHR_create_context_no_error; their attributes are left out"},
        ExtensionCase{"only_names_that_contain_them",
                      "EGL_ANDROID_recordable_x XEGL_IMG_context_priority EGL_EXT_protected_content2 "
                      "EGL_KHR_create_context_no_errorX EGL_KHR_gl_colorspace_x",
                      false,
                      {0x3098, 3, EGL_NONE},
                      {0x3086, 0x3084, EGL_NONE},
                      "EglCore: the display lacks EGL_ANDROID_recordable, EGL_IMG_context_priority, "
                      "EGL_EXT_protected_content, EGL_KHR_create_context_no_error; their attributes are left out"}),
    [](const ::testing::TestParamInfo<ExtensionCase>& info) { return info.param.name; });

// Two full attempts are expected in order: configuration and context for ES 3 without sharing,
// then both again for ES 2 with the share context. kRecordable applies to both configuration
// lists.
TEST_F(EglCoreAttributes, FailedEs3AttemptFallsBackToEs2WithTheShareContext) {
  recorder_.extensions = kAll;
  recorder_.es3ContextFails = true;
  EglCore core(kShare, EglCore::kTryGles3 | EglCore::kRecordable);
  EXPECT_EQ(core.glVersion(), 2);
  // The ES 2 success resets the fake's pending error, so this value must have been fetched and
  // kept before the second attempt.
  EXPECT_EQ(core.lastError(), EGL_BAD_ATTRIBUTE) << "the refused ES 3 context";
  EXPECT_FALSE(logcapture::Contains("Got GLES 3 config"));
  EXPECT_TRUE(logcapture::Contains("Got GLES 2 config", 4));
  const std::vector<Call> configs = recorder_.Named("eglChooseConfig");
  const std::vector<Call> contexts = recorder_.Named("eglCreateContext");
  ASSERT_EQ(configs.size(), 2u);
  EXPECT_EQ(configs[0].attribs, ConfigList(0x44, true));
  EXPECT_EQ(configs[1].attribs, ConfigList(0x4, true));
  ASSERT_EQ(contexts.size(), 2u);
  EXPECT_EQ(contexts[0].share, EGL_NO_CONTEXT);
  EXPECT_EQ(contexts[1].attribs, (Attribs{0x3098, 2, EGL_NONE}));
  EXPECT_EQ(contexts[1].share, kShare);
  core.release();
}

TEST_F(EglCoreAttributes, MissingConfigurationLeavesADisplayWithoutContext) {
  recorder_.noMatch = true;
  EglCore silent(kShare, EglCore::kRecordable);
  EXPECT_EQ(silent.context(), EGL_NO_CONTEXT);
  EXPECT_EQ(silent.glVersion(), -1);
  EXPECT_EQ(silent.lastError(), EGL_SUCCESS) << "no match is no EGL error";
  EXPECT_TRUE(recorder_.Named("eglCreateContext").empty());
  EXPECT_FALSE(logcapture::WithPrefix("unable to find").size());
  EXPECT_EQ(logcapture::Count("EglCore::initEgl ok", 4), 1);
  // The display was kept although no context came out of it, so another initEgl is refused until
  // release.
  EXPECT_EQ(silent.initEgl(kShare, EglCore::kRecordable), -1);
  EXPECT_EQ(logcapture::Count("EGL already set up", 6), 1);
  silent.release();

  recorder_.chooseFails = true;
  // With kTryGles3 the missing configuration is met twice, once for each version.
  EglCore failing(kShare, EglCore::kTryGles3);
  EXPECT_EQ(logcapture::Count("unable to find RGB8888 / 3 EGLConfig", 4), 1);
  EXPECT_EQ(logcapture::Count("unable to find RGB8888 / 2 EGLConfig", 4), 1);
  EXPECT_EQ(failing.context(), EGL_NO_CONTEXT);
  EXPECT_EQ(failing.getConfig(EglCore::kRecordable, 2), nullptr);
  failing.release();
}

TEST_F(EglCoreAttributes, ColourSpaceSelectorAndNullWindow) {
  jvm::Start();
  ANativeWindow* window = Window();
  // EGL_GL_COLORSPACE_KHR where the display offers it; without it the surface
  // is linear whatever the selector, and asking for sRGB says so once.
  struct Case {
    bool glColorspace;
    int selector;
    Attribs colourSpace;  // what follows EGL_RENDER_BUFFER's pair
    int lines;            // "lacks EGL_KHR_gl_colorspace" lines
  };
  const std::vector<Case> cases = {
      {true, 1, {0x309D, 0x3089}, 0},
      {true, 0, {0x309D, 0x308A}, 0},
      {true, 2, {0x309D, 0x308A}, 0},
      {true, -1, {0x309D, 0x308A}, 0},
      {false, 1, {}, 1},
      {false, 0, {}, 0},
  };
  for (const Case& c : cases) {
    // The "without" case offers a longer name that begins with the wanted one, so the match has to
    // be on whole names.
    recorder_.extensions = c.glColorspace ? "EGL_KHR_gl_colorspace" : "EGL_KHR_gl_colorspace_srgb";
    EglCore core(kShare, EglCore::kRecordable);
    // Construction logs its own missing extensions and records its configuration and context
    // calls; both are cleared so that just the surface is judged.
    logcapture::Clear();
    recorder_.calls.clear();
    core.createWindowSurface(window, c.selector);
    ASSERT_EQ(recorder_.Named("eglCreateWindowSurface").size(), 1u);
    // Selector 1 with the extension gives {0x3086, 0x3084, 0x309D, 0x3089, EGL_NONE}; without it,
    // {0x3086, 0x3084, EGL_NONE}.
    Attribs want = {0x3086, 0x3084};
    want.insert(want.end(), c.colourSpace.begin(), c.colourSpace.end());
    want.push_back(EGL_NONE);
    EXPECT_EQ(recorder_.Named("eglCreateWindowSurface")[0].attribs, want)
        << "selector " << c.selector << (c.glColorspace ? " with" : " without") << " EGL_KHR_gl_colorspace";
    EXPECT_EQ(logcapture::Count("EglCore: the display lacks EGL_KHR_gl_colorspace: the surface is linear", 4), c.lines)
        << logcapture::Dump();
    core.release();
  }
  EglCore core(kShare, EglCore::kRecordable);
  recorder_.calls.clear();
  logcapture::Clear();
  EXPECT_EQ(core.createWindowSurface(nullptr, 0), EGL_NO_SURFACE);
  EXPECT_EQ(logcapture::Count("ANativeWindow is NULL!", 6), 1);
  // The null window is turned away before any recorded EGL call is made.
  EXPECT_TRUE(recorder_.calls.empty());

  core.createOffscreenSurface(32, 16);
  EXPECT_EQ(recorder_.Named("eglCreatePbufferSurface").at(0).attribs, (Attribs{0x3057, 32, 0x3056, 16, EGL_NONE}));
  core.release();
  ANativeWindow_release(window);
}

TEST_F(EglCoreAttributes, TerminateOnlyWhereTheDisplayCountsReferences) {
  struct Case {
    std::string clientExtensions;
    bool tracks;
    size_t terminates;
  };
  // The second case has the client extension but a display that answers false, which shows that
  // the extension alone is not enough to terminate.
  for (const Case& c : {Case{"", false, 0}, Case{"EGL_EXT_platform_base EGL_KHR_display_reference", false, 0},
                        Case{"EGL_EXT_platform_base EGL_KHR_display_reference", true, 1}}) {
    recorder_.clientExtensions = c.clientExtensions;
    recorder_.tracksReferences = c.tracks;
    EglCore core(kShare, EglCore::kRecordable);
    // The reference query is recorded too, yet it is missing from the expected sequences, so it
    // has to happen during construction and not in release.
    recorder_.calls.clear();
    core.release();
    // The context is unbound before it is destroyed, and termination comes last, when nothing of
    // the display is needed any more.
    std::vector<std::string> expected = {"eglMakeCurrent(none)", "eglDestroyContext", "eglReleaseThread"};
    if (c.terminates) expected.push_back("eglTerminate");
    EXPECT_EQ(recorder_.Names(), expected) << c.clientExtensions << " tracks " << c.tracks;
    EXPECT_EQ(core.display(), EGL_NO_DISPLAY);
    EXPECT_EQ(core.context(), EGL_NO_CONTEXT);
    EXPECT_EQ(core.glVersion(), 2) << "the version outlives the release";
  }
}

TEST_F(EglCoreAttributes, ForgottenReleaseIsReportedThenDone) {
  {
    EglCore forgotten(kShare, EglCore::kRecordable);
    // Cleared inside the scope, so that what remains afterwards comes from the destructor at the
    // closing brace.
    logcapture::Clear();
    recorder_.calls.clear();
  }
  const int warning = logcapture::IndexOf("WARNING: EglCore was not explicitly released -- state may be leaked");
  ASSERT_GE(warning, 0) << logcapture::Dump();
  EXPECT_EQ(logcapture::Lines()[warning].priority, 4);
  // Searches from the warning onwards, which proves the order: the warning first, then the
  // release.
  EXPECT_GT(logcapture::IndexOf("EglCore::release", warning), warning);
  EXPECT_EQ(recorder_.Names(),
            (std::vector<std::string>{"eglMakeCurrent(none)", "eglDestroyContext", "eglReleaseThread"}));

  {
    EglCore released(kShare, EglCore::kRecordable);
    released.release();
    logcapture::Clear();
    recorder_.calls.clear();
    released.release();
  }
  EXPECT_EQ(logcapture::Dump(), "4 EglCore::release\n") << "a second release only logs; destruction after it is silent";
  EXPECT_TRUE(recorder_.calls.empty());
}

TEST_F(EglCoreAttributes, FindEglConfigLogsEachRejectionAndExaminesAtMost512) {
  const FakeConfig good = {{EGL_RENDERABLE_TYPE, 0x44}, {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT | EGL_WINDOW_BIT},
                           {EGL_BLUE_SIZE, 8},          {EGL_GREEN_SIZE, 8},
                           {EGL_RED_SIZE, 8},           {EGL_ALPHA_SIZE, 8},
                           {EGL_DEPTH_SIZE, 0}};
  // Changes one attribute of the acceptable configuration, so each rejection has a single possible
  // cause.
  auto with = [&good](EGLint attribute, EGLint value) {
    FakeConfig c = good;
    c[attribute] = value;
    return c;
  };
  const std::vector<FakeConfig> rejected = {with(EGL_RENDERABLE_TYPE, 0x4), with(EGL_SURFACE_TYPE, EGL_WINDOW_BIT),
                                            with(EGL_DEPTH_SIZE, 24), with(EGL_BLUE_SIZE, 5), with(EGL_ALPHA_SIZE, 0)};
  recorder_.configs = rejected;
  // Placed after the five rejected ones, so its index is 5 and the search has to pass over the
  // others to reach it.
  recorder_.configs.push_back(good);
  EXPECT_EQ(FindEGLConfig(kDisplay), ConfigHandle(5));
  EXPECT_EQ(logcapture::Dump(),
            "4 Found 6 EGL configs...\n"
            "4     EGL config 0 rejected: Not ES3 surface\n"
            "4     EGL config 1 rejected: Not EGL Pbuffer\n"
            "4     EGL config 2 rejected: Attrib 8 (Need 0, got 24)\n"
            "4     EGL config 3 rejected: Attrib 0 (Need 8, got 5)\n"
            "4     EGL config 4 rejected: Attrib 6 (Need 8, got 0)\n"
            "4     EGL config 5 Accepted!\n");

  // The only acceptable one lies beyond the first 512.
  logcapture::Clear();
  recorder_.configs.assign(600, with(EGL_RENDERABLE_TYPE, 0x4));
  // Index 550 is past the last one examined, 511, so the search must come back with nothing
  // although a match exists.
  recorder_.configs[550] = good;
  EXPECT_EQ(FindEGLConfig(kDisplay), nullptr);
  EXPECT_EQ(logcapture::Count("Found 600 EGL configs..."), 1);
  EXPECT_EQ(logcapture::WithPrefix("    EGL config").size(), 512u);
  EXPECT_EQ(logcapture::Lines().back().text, "    EGL config 511 rejected: Not ES3 surface");
}

// Forward mode: the lists on Mesa, with the host's context to share and a real window.
TEST_F(EglCoreAttributes, OnThisDisplayTheImagersListsMakeAContextAndAWindowSurface) {
  // Has to precede the EglCore below, or its constructor would receive fake handles that the real
  // EGL cannot use.
  recorder_.fake = false;
  jvm::Start();
  RenderThread host;
  ASSERT_TRUE(host.ok()) << host.error();
  X11Window x11(64, 32);
  ASSERT_TRUE(x11.ok()) << x11.error();
  ANativeWindow* window = NewNativeWindow(jvm::Env(), x11.id());

  EglCore core(host.context(), EglCore::kRecordable);
  ASSERT_NE(core.context(), EGL_NO_CONTEXT) << logcapture::Dump();
  EXPECT_EQ(core.glVersion(), 2);
  EXPECT_EQ(recorder_.Named("eglCreateContext").at(0).share, host.context());
  EXPECT_EQ(logcapture::WithPrefix("EglCore: the display lacks").size(), 1u);
  EXPECT_EQ(logcapture::Count("eglPresentationTimeANDROID2 is not available!", 6), 1);

  EGLSurface surface = core.createWindowSurface(window, 1);
  ASSERT_NE(surface, EGL_NO_SURFACE) << logcapture::Dump();
  EXPECT_TRUE(logcapture::WithPrefix("eglCreateWindowSurface").empty()) << logcapture::Dump();
  EXPECT_EQ(core.querySurface(surface, EGL_GL_COLORSPACE_KHR), EGL_GL_COLORSPACE_SRGB_KHR) << "selector 1";
  // The GL queries that follow act on the context current on this thread, so they depend on this
  // call.
  core.makeCurrent(surface);
  EXPECT_TRUE(core.isCurrent(surface));
  GLint encoding = 0;
  glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_BACK, GL_FRAMEBUFFER_ATTACHMENT_COLOR_ENCODING, &encoding);
  EXPECT_EQ(encoding, GL_SRGB) << "the surface's GL framebuffer";
  EXPECT_EQ(core.querySurface(surface, EGL_WIDTH), 64);
  // The context was requested as version 2, and glVersion() says so, but the driver may return a
  // later compatible version. The shaders depend on that.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(glGetString(GL_VERSION))).rfind("OpenGL ES 3", 0), 0u)
      << "the combine shaders need GLSL ES 3.00";
  EXPECT_TRUE(core.swapBuffers(surface));
  // Starts as true so that the check passes only if the other thread really wrote false; join
  // makes that write visible here.
  bool elsewhere = true;
  std::thread([&] { elsewhere = core.isCurrent(surface); }).join();
  EXPECT_FALSE(elsewhere) << "no context is current on a fresh thread";

  core.releaseSurface(surface);
  core.release();
  EXPECT_TRUE(recorder_.Named("eglTerminate").empty()) << "Mesa's display does not count references";
  // The host shares the display and the context group, so drawing after the release shows that
  // neither was torn down with the core.
  EXPECT_TRUE(host.DrawAndSwap({1, 2, 3})) << "the host's context must survive the release";
  EXPECT_NE(FindEGLConfig(eglGetDisplay(EGL_DEFAULT_DISPLAY)), nullptr);
  ANativeWindow_release(window);
}

}  // namespace
