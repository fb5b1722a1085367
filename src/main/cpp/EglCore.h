// One EGL display connection, one OpenGL ES rendering context and the
// configuration it was made with; creates, binds, presents and destroys the
// surfaces drawn with that context.
//
// Threads: no lock. The whole life of an EglCore (construction, surfaces,
// makeCurrent, swapBuffers, release, destruction) belongs to the one thread
// that makes its context current: release() gives that thread's EGL state back
// with eglReleaseThread. The presentation imager keeps it on its render
// loop's worker.
// Ownership: the object owns its eglInitialize of the display and the context
// until release(). Surfaces belong to the caller, who gives each one back
// through releaseSurface before release().
#pragma once

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <android/native_window.h>

#include <cstdint>

// The EGL entry points EglCore and FindEGLConfig go through: the platform's,
// unless a unit test installs a table of its own to see the exact lists.
struct EglApi {
  decltype(&eglGetDisplay) getDisplay;
  decltype(&eglInitialize) initialize;
  decltype(&eglQueryString) queryString;
  decltype(&eglChooseConfig) chooseConfig;
  decltype(&eglGetConfigs) getConfigs;
  decltype(&eglGetConfigAttrib) getConfigAttrib;
  decltype(&eglCreateContext) createContext;
  decltype(&eglDestroyContext) destroyContext;
  decltype(&eglCreateWindowSurface) createWindowSurface;
  decltype(&eglCreatePbufferSurface) createPbufferSurface;
  decltype(&eglDestroySurface) destroySurface;
  decltype(&eglQuerySurface) querySurface;
  decltype(&eglMakeCurrent) makeCurrent;
  decltype(&eglSwapBuffers) swapBuffers;
  decltype(&eglGetError) getError;
  decltype(&eglGetProcAddress) getProcAddress;
  decltype(&eglReleaseThread) releaseThread;
  decltype(&eglTerminate) terminate;
  decltype(&eglGetCurrentContext) getCurrentContext;
  decltype(&eglGetCurrentSurface) getCurrentSurface;
  decltype(&eglGetCurrentDisplay) getCurrentDisplay;
};

const EglApi& PlatformEglApi();
// Unit tests only, while no EglCore is in use; null puts the platform's back.
void SetEglApiForTesting(const EglApi* api);

class EglCore {
 public:
  // Bits of the flags argument; any other bit has no effect.
  static constexpr int kRecordable = 0x1;  // the configuration is recordable (EGL_RECORDABLE_ANDROID)
  static constexpr int kTryGles3 = 0x4;    // an ES 3 context is tried before the ES 2 one

  EglCore();
  EglCore(void* sharedContext, int flags);
  ~EglCore();
  EglCore(const EglCore&) = delete;
  EglCore& operator=(const EglCore&) = delete;

  // 0, or -1 when there is no display; a display without a context also gives 0.
  int32_t initEgl(void* sharedContext, int flags);
  void release();

  // One eglChooseConfig for `version`; null on failure (logged) or no match.
  EGLConfig getConfig(int flags, int version);
  EGLSurface createWindowSurface(ANativeWindow* window, int32_t colorSpace);
  EGLSurface createOffscreenSurface(int32_t width, int32_t height);
  int32_t querySurface(EGLSurface surface, int32_t what);
  void makeCurrent(EGLSurface surface);
  void makeCurrent(EGLSurface drawSurface, EGLSurface readSurface);
  void makeNothingCurrent();
  bool swapBuffers(EGLSurface surface);
  bool isCurrent(EGLSurface surface);
  void releaseSurface(EGLSurface surface);
  void setPresentationTime(EGLSurface surface, int64_t nsecs);
  void checkEglError(const char* msg);
  void logCurrentEglState();

  EGLDisplay display() const { return display_; }
  EGLContext context() const { return context_; }
  // 3 or 2 once a context was made; -1 before. Kept through release().
  int32_t glVersion() const { return glVersion_; }
  // The last failure code EglCore read from eglGetError (context creation,
  // surface creation, a refused eglMakeCurrent, checkEglError); EGL_SUCCESS if none.
  EGLint lastError() const { return lastError_; }

 private:
  using PresentationTimeFn = EGLBoolean (*)(EGLDisplay, EGLSurface, int64_t);

  // What the display offers, read once when the object initialises it. The
  // attributes of an extension the display does not advertise are left out of
  // the lists: EGL refuses unknown attributes with EGL_BAD_ATTRIBUTE.
  struct Extensions {
    bool androidRecordable = false;        // EGL_ANDROID_recordable: EGL_RECORDABLE_ANDROID
    bool imgContextPriority = false;       // EGL_IMG_context_priority: EGL_CONTEXT_PRIORITY_LEVEL_IMG
    bool extProtectedContent = false;      // EGL_EXT_protected_content: EGL_PROTECTED_CONTENT_EXT
    bool khrCreateContextNoError = false;  // EGL_KHR_create_context_no_error: EGL_CONTEXT_OPENGL_NO_ERROR_KHR
    bool khrGlColorspace = false;          // EGL_KHR_gl_colorspace: EGL_GL_COLORSPACE_KHR (linear without it)
    // eglTerminate only balances this object's eglInitialize (Android's display,
    // or EGL_KHR_display_reference with tracking on). Elsewhere it would end the
    // display for every context of the process, the host engine's included.
    bool displayCountsReferences = false;
  };

  void DetectExtensions();
  // Reads eglGetError once, keeping a failure in lastError_.
  EGLint TakeError();

  EGLDisplay display_ = EGL_NO_DISPLAY;
  EGLContext context_ = EGL_NO_CONTEXT;
  int32_t glVersion_ = -1;
  EGLConfig config_ = nullptr;
  PresentationTimeFn presentationTimeFn_ = nullptr;
  Extensions extensions_;
  EGLint lastError_ = EGL_SUCCESS;
};

// The name of an EGL error code ("EGL_BAD_MATCH"), or null for a code EGL does not define.
const char* EglErrorName(EGLint error);

// The first configuration of `display` that is ES 3 and pbuffer capable, RGBA
// 8888 and without depth; each other one is logged with why it was rejected.
EGLConfig FindEGLConfig(EGLDisplay display);
