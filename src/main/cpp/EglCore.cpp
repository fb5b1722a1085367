/*
 * Opens the default EGL display, makes a GLES context on it, and creates, binds, swaps and
 * destroys the surfaces drawn to with that context. Construction runs initEgl, which initialises
 * the display, records its extensions, then tries ES 3 if the flags ask for it and falls back to
 * ES 2. The recorded extensions and the chosen config then decide which attributes later surfaces
 * get. EGL is reached through a replaceable table of entry points, and failures are drained from
 * EGL into lastError_. An owner calls release before destruction, on the thread that has the
 * context current. FindEGLConfig stands apart and works on a display the caller supplies.
 */
#include "EglCore.h"

#include <atomic>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "Log.h"
#include "PlatformSeams.h"

namespace {

constexpr EGLint kRecordableAndroid = 0x3142;        // EGL_RECORDABLE_ANDROID
constexpr EGLint kContextPriorityLevelImg = 0x3100;  // EGL_CONTEXT_PRIORITY_LEVEL_IMG
constexpr EGLint kContextPriorityMediumImg = 0x3102;
constexpr EGLint kProtectedContentExt = 0x32C0;  // EGL_PROTECTED_CONTENT_EXT
constexpr EGLint kContextNoErrorKhr = 0x31B3;    // EGL_CONTEXT_OPENGL_NO_ERROR_KHR
constexpr EGLint kOpenGlEs3BitKhr = 0x40;        // EGL_OPENGL_ES3_BIT_KHR
constexpr EGLint kGlColorspace = 0x309D;         // EGL_GL_COLORSPACE_KHR (0x3087 is OpenVG's, which GL ignores)
constexpr EGLint kGlColorspaceSrgb = 0x3089;     // EGL_GL_COLORSPACE_SRGB_KHR
constexpr EGLint kGlColorspaceLinear = 0x308A;   // EGL_GL_COLORSPACE_LINEAR_KHR
constexpr EGLint kTrackReferencesKhr = 0x3352;   // EGL_TRACK_REFERENCES_KHR
constexpr EGLint kMaxConfigs = 512;
constexpr int32_t kSrgbSelector = 1;  // the colour-space selector that asks for sRGB

// Searched from the top by EglErrorName; a code without an entry here has no name there.
constexpr struct {
  EGLint code;
  const char* name;
} kEglErrors[] = {
    {EGL_SUCCESS, "EGL_SUCCESS"},
    {EGL_NOT_INITIALIZED, "EGL_NOT_INITIALIZED"},
    {EGL_BAD_ACCESS, "EGL_BAD_ACCESS"},
    {EGL_BAD_ALLOC, "EGL_BAD_ALLOC"},
    {EGL_BAD_ATTRIBUTE, "EGL_BAD_ATTRIBUTE"},
    {EGL_BAD_CONFIG, "EGL_BAD_CONFIG"},
    {EGL_BAD_CONTEXT, "EGL_BAD_CONTEXT"},
    {EGL_BAD_CURRENT_SURFACE, "EGL_BAD_CURRENT_SURFACE"},
    {EGL_BAD_DISPLAY, "EGL_BAD_DISPLAY"},
    {EGL_BAD_MATCH, "EGL_BAD_MATCH"},
    {EGL_BAD_NATIVE_PIXMAP, "EGL_BAD_NATIVE_PIXMAP"},
    {EGL_BAD_NATIVE_WINDOW, "EGL_BAD_NATIVE_WINDOW"},
    {EGL_BAD_PARAMETER, "EGL_BAD_PARAMETER"},
    {EGL_BAD_SURFACE, "EGL_BAD_SURFACE"},
    {EGL_CONTEXT_LOST, "EGL_CONTEXT_LOST"},
};

// The initialisers are matched by position, so their order must follow the member order of EglApi.
// Two entries with the same signature that are swapped would still compile.
const EglApi kPlatformApi = {
    eglGetDisplay,        eglInitialize,    eglQueryString,    eglChooseConfig,        eglGetConfigs,
    eglGetConfigAttrib,   eglCreateContext, eglDestroyContext, eglCreateWindowSurface, eglCreatePbufferSurface,
    eglDestroySurface,    eglQuerySurface,  eglMakeCurrent,    eglSwapBuffers,         eglGetError,
    eglGetProcAddress,    eglReleaseThread, eglTerminate,      eglGetCurrentContext,   eglGetCurrentSurface,
    eglGetCurrentDisplay,
};

// Points at the table in force and does not own it. The release store in SetEglApiForTesting pairs
// with the acquire load in Egl(), so a thread that sees a new pointer also sees the contents
// written to that table before.
std::atomic<const EglApi*> gApi{&kPlatformApi};

// A function that keeps the returned reference stays on one table until it returns, even if the
// pointer is replaced meanwhile.
const EglApi& Egl() { return *gApi.load(std::memory_order_acquire); }

// Whole-word match in a space-separated extension list.
bool HasExtension(const char* list, const char* name) {
  // eglQueryString returns null on failure; the extension then counts as not offered.
  if (list == nullptr) return false;
  const size_t length = std::strlen(name);
  // A hit inside a longer name must not end the search. For "EGL_KHR_gl_colorspace" in
  // "EGL_KHR_gl_colorspace_scrgb EGL_KHR_gl_colorspace", the first hit is followed by '_' and
  // rejected, the second ends at the terminator and is accepted.
  for (const char* p = list; (p = std::strstr(p, name)) != nullptr; p += length) {
    // The start of the list is tested first, because p[-1] would lie before the string there.
    const bool startsWord = p == list || p[-1] == ' ';
    const bool endsWord = p[length] == '\0' || p[length] == ' ';
    if (startsWord && endsWord) return true;
  }
  return false;
}

}  // namespace

// Returns a string literal, so the caller frees nothing, or null for an unlisted code.
const char* EglErrorName(EGLint error) {
  for (const auto& e : kEglErrors) {
    if (e.code == error) return e.name;
  }
  return nullptr;
}

const EglApi& PlatformEglApi() { return kPlatformApi; }

// Null puts the platform's table back. The pointer is stored, not the contents, so the table must
// outlive its use.
void SetEglApiForTesting(const EglApi* api) { gApi.store(api ? api : &kPlatformApi, std::memory_order_release); }

// Flags of 0 skip the ES 3 attempt: this gives an ES 2 context that shares with no other and a
// config not asked to be recordable.
EglCore::EglCore() {
  LOGI("EglCore::EglCore 1");
  initEgl(nullptr, 0);
}

// The result of initEgl does not reach the caller. sharedContext matters to the ES 2 attempt
// alone.
EglCore::EglCore(void* sharedContext, int flags) {
  LOGI("EglCore::EglCore %p", sharedContext);
  initEgl(sharedContext, flags);
}

// release clears display_, so after an explicit release this does nothing.
EglCore::~EglCore() {
  if (display_ != EGL_NO_DISPLAY) {
    LOGI("WARNING: EglCore was not explicitly released -- state may be leaked");
    release();
  }
}

// Needs display_ initialised. The record is reset first, so nothing carries over from an earlier
// display.
void EglCore::DetectExtensions() {
  const EglApi& egl = Egl();
  const char* list = egl.queryString(display_, EGL_EXTENSIONS);
  extensions_ = Extensions();
  extensions_.androidRecordable = HasExtension(list, "EGL_ANDROID_recordable");
  extensions_.imgContextPriority = HasExtension(list, "EGL_IMG_context_priority");
  extensions_.extProtectedContent = HasExtension(list, "EGL_EXT_protected_content");
  extensions_.khrCreateContextNoError = HasExtension(list, "EGL_KHR_create_context_no_error");
  extensions_.khrGlColorspace = HasExtension(list, "EGL_KHR_gl_colorspace");
#ifdef __ANDROID__
  // Android counts eglInitialize and eglTerminate per display, so release can terminate its own
  // reference without closing the display for other users in the process.
  extensions_.displayCountsReferences = true;
#else
  // A client extension: asked of no display, which an EGL without client
  // extensions answers with an error that must not reach the checks below.
  if (HasExtension(egl.queryString(EGL_NO_DISPLAY, EGL_EXTENSIONS), "EGL_KHR_display_reference")) {
    // The flag becomes true only if the entry point exists, the query succeeds and the display
    // reports tracking; otherwise release leaves the display initialised.
    auto query = reinterpret_cast<PFNEGLQUERYDISPLAYATTRIBKHRPROC>(egl.getProcAddress("eglQueryDisplayAttribKHR"));
    EGLAttrib tracked = EGL_FALSE;
    extensions_.displayCountsReferences =
        query != nullptr && query(display_, kTrackReferencesKhr, &tracked) && tracked == EGL_TRUE;
  }
  // Reading the error also clears it, which is why the value is unused.
  egl.getError();
#endif

  // Names are joined with ", ". The colour-space extension is not in this list, since
  // createWindowSurface reports its absence when sRGB is asked for.
  std::string missing;
  const struct {
    bool offered;
    const char* name;
  } checked[] = {{extensions_.androidRecordable, "EGL_ANDROID_recordable"},
                 {extensions_.imgContextPriority, "EGL_IMG_context_priority"},
                 {extensions_.extProtectedContent, "EGL_EXT_protected_content"},
                 {extensions_.khrCreateContextNoError, "EGL_KHR_create_context_no_error"}};
  for (const auto& c : checked) {
    if (c.offered) continue;
    if (!missing.empty()) missing += ", ";
    missing += c.name;
  }
  if (!missing.empty()) LOGI("EglCore: the display lacks %s; their attributes are left out", missing.c_str());
}

// Returns -1 if a display is already held or none could be initialised. 0 says that the display is
// ready; whether a context came of it shows in context_.
int32_t EglCore::initEgl(void* sharedContext, int flags) {
  LOGI("EglCore::initEgl start");
  if (display_ != EGL_NO_DISPLAY) {
    LOGE("EGL already set up");
    return -1;
  }
  const EglApi& egl = Egl();
  display_ = egl.getDisplay(EGL_DEFAULT_DISPLAY);
  if (display_ == EGL_NO_DISPLAY) {
    LOGE("eglGetDisplay wrong");
    return -1;
  }
  EGLint major = 0, minor = 0;
  if (!egl.initialize(display_, &major, &minor)) {
    // Cleared so that release and the destructor do not act on a display that was not initialised.
    display_ = EGL_NO_DISPLAY;
    LOGE("unable to initialize");
    return -1;
  }
  LOGI("EGL version %d.%d", major, minor);
  // Must come before getConfig and the attribute lists below, which read extensions_.
  DetectExtensions();

  if (flags & kTryGles3) {
    EGLConfig config = getConfig(flags, 3);
    if (config != nullptr) {
      // Optional pairs go in only where the extension is offered, because EGL refuses an attribute
      // it does not know and the whole context with it. With context priority alone the list is
      // version, 3, 0x3100, 0x3102, EGL_NONE.
      std::vector<EGLint> attribs = {EGL_CONTEXT_CLIENT_VERSION, 3};
      if (extensions_.imgContextPriority) {
        attribs.insert(attribs.end(), {kContextPriorityLevelImg, kContextPriorityMediumImg});
      }
      if (extensions_.extProtectedContent) attribs.insert(attribs.end(), {kProtectedContentExt, EGL_FALSE});
      if (extensions_.khrCreateContextNoError) attribs.insert(attribs.end(), {kContextNoErrorKhr, EGL_FALSE});
      attribs.push_back(EGL_NONE);
      // The ES 3 context shares nothing; only the ES 2 attempt takes the share context.
      EGLContext context = egl.createContext(display_, config, EGL_NO_CONTEXT, attribs.data());
      TakeError();  // a refusal is kept in lastError_
      if (context != EGL_NO_CONTEXT) {
        LOGI("Got GLES 3 config");
        // Set together and only on success, so config_ is the one context_ was made with; surfaces
        // are created from it and must be compatible with the context.
        config_ = config;
        context_ = context;
        glVersion_ = 3;
      }
    }
  }
  // Reached with no context when ES 3 was not asked for, had no config or was refused. An ES 3
  // refusal stays in lastError_ even if ES 2 then succeeds.
  if (context_ == EGL_NO_CONTEXT) {
    EGLConfig config = getConfig(flags, 2);
    if (config != nullptr) {
      const EGLint attribs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
      EGLContext context = egl.createContext(display_, config, static_cast<EGLContext>(sharedContext), attribs);
      TakeError();
      if (context != EGL_NO_CONTEXT) {
        LOGI("Got GLES 2 config");
        config_ = config;
        context_ = context;
        glVersion_ = 2;
      }
    }
  }

  presentationTimeFn_ = reinterpret_cast<PresentationTimeFn>(egl.getProcAddress("eglPresentationTimeANDROID"));
  if (presentationTimeFn_ == nullptr) LOGE("eglPresentationTimeANDROID2 is not available!");
  LOGI("EglCore::initEgl ok");
  return 0;
}

// The sizes are minimums, and EGL's first match is taken. The renderable type is a mask whose bits
// must all be present: version 3 asks for 0x4 | 0x40 = 0x44, so such a config can serve ES 2 as
// well.
EGLConfig EglCore::getConfig(int flags, int version) {
  std::vector<EGLint> attribs = {
      EGL_RED_SIZE,        8,
      EGL_GREEN_SIZE,      8,
      EGL_BLUE_SIZE,       8,
      EGL_ALPHA_SIZE,      8,
      EGL_DEPTH_SIZE,      16,
      EGL_STENCIL_SIZE,    8,
      EGL_RENDERABLE_TYPE, version > 2 ? (EGL_OPENGL_ES2_BIT | kOpenGlEs3BitKhr) : EGL_OPENGL_ES2_BIT};
  // Without the extension the recordable request is dropped rather than failing the search.
  if ((flags & kRecordable) && extensions_.androidRecordable) attribs.insert(attribs.end(), {kRecordableAndroid, 1});
  attribs.push_back(EGL_NONE);
  // eglChooseConfig can succeed with no match; config then keeps this null, so both outcomes look
  // alike to initEgl.
  EGLConfig config = nullptr;
  EGLint count = 0;
  if (!Egl().chooseConfig(display_, attribs.data(), &config, 1, &count)) {
    LOGI("unable to find RGB8888 / %d EGLConfig", version);
    return nullptr;
  }
  return config;
}

// Unbinding comes first, since EGL defers destroying a context that is still current. Unbinding
// and eglReleaseThread affect the calling thread alone. Hand surfaces to releaseSurface
// beforehand, because display_ is cleared here. A second call finds no display and makes no EGL
// call.
void EglCore::release() {
  LOGI("EglCore::release");
  if (display_ != EGL_NO_DISPLAY) {
    const EglApi& egl = Egl();
    egl.makeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    egl.destroyContext(display_, context_);
    egl.releaseThread();
    if (extensions_.displayCountsReferences) egl.terminate(display_);
  }
  config_ = nullptr;
  display_ = EGL_NO_DISPLAY;
  context_ = EGL_NO_CONTEXT;
}

EGLSurface EglCore::createWindowSurface(ANativeWindow* window, int32_t colorSpace) {
  if (window == nullptr) {
    LOGE("ANativeWindow is NULL!");
    return EGL_NO_SURFACE;
  }
  std::vector<EGLint> attribs = {EGL_RENDER_BUFFER, EGL_BACK_BUFFER};
  if (extensions_.extProtectedContent) attribs.insert(attribs.end(), {kProtectedContentExt, EGL_FALSE});
  if (extensions_.khrGlColorspace) {
    // Any selector other than 1 gives a linear surface.
    attribs.insert(attribs.end(),
                   {kGlColorspace, colorSpace == kSrgbSelector ? kGlColorspaceSrgb : kGlColorspaceLinear});
  } else if (colorSpace == kSrgbSelector) {
    LOGI("EglCore: the display lacks EGL_KHR_gl_colorspace: the surface is linear");
  }
  attribs.push_back(EGL_NONE);
  const EglApi& egl = Egl();
  EGLSurface surface = egl.createWindowSurface(display_, config_, NativeWindowForEgl(window), attribs.data());
  const EGLint error = TakeError();
  // The code is printed in hex without a prefix: EGL_BAD_MATCH appears as 3009.
  if (error != EGL_SUCCESS) LOGE("%s: EGL error: %x", "eglCreateWindowSurface", error);
  if (surface == EGL_NO_SURFACE) LOGE("EGLSurface is NULL!");
  return surface;
}

EGLSurface EglCore::createOffscreenSurface(int32_t width, int32_t height) {
  const EGLint attribs[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
  const EglApi& egl = Egl();
  EGLSurface surface = egl.createPbufferSurface(display_, config_, attribs);
  const EGLint error = TakeError();
  if (error != EGL_SUCCESS) LOGE("%s: EGL error: %x", "createOffscreenSurface", error);
  if (surface == EGL_NO_SURFACE) LOGE("EGLSurface was null");
  return surface;
}

// A failed query leaves the initial 0, so the caller sees 0 for it.
int32_t EglCore::querySurface(EGLSurface surface, int32_t what) {
  EGLint value = 0;
  Egl().querySurface(display_, surface, what, &value);
  return value;
}

void EglCore::makeCurrent(EGLSurface surface) {
  if (display_ == EGL_NO_DISPLAY) LOGI("NOTE: makeCurrent w/o display");
  if (!Egl().makeCurrent(display_, surface, surface, context_)) {
    LOGE("NOTE: eglMakeCurrent failed");
    TakeError();
  }
}

void EglCore::makeCurrent(EGLSurface drawSurface, EGLSurface readSurface) {
  if (display_ == EGL_NO_DISPLAY) LOGI("NOTE: makeCurrent w/o display");
  Egl().makeCurrent(display_, drawSurface, readSurface, context_);
}

// The context stays alive; once unbound here, another thread may make it current.
void EglCore::makeNothingCurrent() { Egl().makeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT); }

bool EglCore::swapBuffers(EGLSurface surface) { return Egl().swapBuffers(display_, surface) != EGL_FALSE; }

// Compares the calling thread's context and draw surface; the read surface is not looked at.
bool EglCore::isCurrent(EGLSurface surface) {
  const EglApi& egl = Egl();
  return context_ == egl.getCurrentContext() && surface == egl.getCurrentSurface(EGL_DRAW);
}

// EGL puts off the destruction of a surface that is still current until it no longer is.
void EglCore::releaseSurface(EGLSurface surface) {
  LOGI("EglCore::releaseSurface %p", surface);
  Egl().destroySurface(display_, surface);
}

// The time applies to the frame the next swapBuffers posts, so call this before the swap.
void EglCore::setPresentationTime(EGLSurface surface, int64_t nsecs) {
  // The entry point looked up at initialisation; without it there is nothing to call.
  if (presentationTimeFn_ != nullptr) presentationTimeFn_(display_, surface, nsecs);
  checkEglError("eglPresentationTimeANDROID");
}

// eglGetError resets the error as it returns it, so a second call would report success. lastError_
// therefore keeps the latest real failure and is not overwritten by EGL_SUCCESS.
EGLint EglCore::TakeError() {
  const EGLint error = Egl().getError();
  if (error != EGL_SUCCESS) lastError_ = error;
  return error;
}

void EglCore::checkEglError(const char* msg) {
  const EGLint error = TakeError();
  if (error != EGL_SUCCESS) LOGE("%s: EGL error: %x", msg, error);
}

void EglCore::logCurrentEglState() {
  const EglApi& egl = Egl();
  LOGI("Current EGL state : display=%p, context=%p, draw_surface=%p", egl.getCurrentDisplay(), egl.getCurrentContext(),
       egl.getCurrentSurface(EGL_DRAW));
}

// Returns the first config, in the display's own order, that supports ES 3 and pbuffers and has
// exactly the sizes below, or null if none does. The display must already be initialised.
EGLConfig FindEGLConfig(EGLDisplay display) {
  const EglApi& egl = Egl();
  EGLint count = 0;
  egl.getConfigs(display, nullptr, 0, &count);
  std::vector<EGLConfig> configs(kMaxConfigs);
  // Zeroed again so that a failing second call leaves nothing to examine.
  count = 0;
  egl.getConfigs(display, configs.data(), kMaxConfigs, &count);
  LOGI("Found %d EGL configs...", count);

  // Attribute and required value, flat: a rejection names the attribute's position.
  const EGLint required[] = {EGL_BLUE_SIZE,  8, EGL_GREEN_SIZE, 8, EGL_RED_SIZE, 8,
                             EGL_ALPHA_SIZE, 8, EGL_DEPTH_SIZE, 0};
  // Keeps the index inside the array: on a display with 600 configs, the first 512 returned are
  // examined.
  const EGLint examined = count < kMaxConfigs ? count : kMaxConfigs;
  for (EGLint i = 0; i < examined; ++i) {
    EGLint value = 0;
    egl.getConfigAttrib(display, configs[i], EGL_RENDERABLE_TYPE, &value);
    if ((value & kOpenGlEs3BitKhr) == 0) {
      LOGI("    EGL config %d rejected: Not ES3 surface", i);
      continue;
    }
    value = 0;
    egl.getConfigAttrib(display, configs[i], EGL_SURFACE_TYPE, &value);
    if ((value & EGL_PBUFFER_BIT) == 0) {
      LOGI("    EGL config %d rejected: Not EGL Pbuffer", i);
      continue;
    }
    bool accepted = true;
    for (int position = 0; position < int(std::size(required)); position += 2) {
      value = 0;
      egl.getConfigAttrib(display, configs[i], required[position], &value);
      // An exact comparison, unlike the minimums in getConfig. A config with 8 bits per channel
      // and a 24-bit depth buffer fails at position 8 (need 0, got 24).
      if (value != required[position + 1]) {
        LOGI("    EGL config %d rejected: Attrib %d (Need %d, got %d)", i, position, required[position + 1], value);
        accepted = false;
        break;
      }
    }
    if (accepted) {
      LOGI("    EGL config %d Accepted!", i);
      return configs[i];
    }
  }
  return nullptr;
}
