// The test programs' view of EGL window surfaces: these EGL entry points,
// exported by each test program, come before libEGL's for the plugin too;
// each forwards to libEGL's and tells the window stand-in which window
// surfaces exist and which are current, so that a surface still in use when
// the host's surface is destroyed is caught (HostDevice_AbandonWindows).
//
// Threads: any; the stand-in keeps the state under its own lock.
#include <EGL/egl.h>
#include <dlfcn.h>

#include "HostDevice.h"

namespace {

template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) EGLSurface eglCreateWindowSurface(EGLDisplay display,
                                                                                    EGLConfig config,
                                                                                    EGLNativeWindowType window,
                                                                                    const EGLint* attributes) {
  using Fn = EGLSurface (*)(EGLDisplay, EGLConfig, EGLNativeWindowType, const EGLint*);
  static const Fn next = Next<Fn>("eglCreateWindowSurface");
  const EGLSurface surface = next(display, config, window, attributes);
  if (surface != EGL_NO_SURFACE) HostDevice_EglWindowSurfaceCreated(surface, static_cast<unsigned long>(window));
  return surface;
}

extern "C" __attribute__((visibility("default"))) EGLBoolean eglDestroySurface(EGLDisplay display, EGLSurface surface) {
  using Fn = EGLBoolean (*)(EGLDisplay, EGLSurface);
  static const Fn next = Next<Fn>("eglDestroySurface");
  const EGLBoolean ok = next(display, surface);
  if (ok == EGL_TRUE) HostDevice_EglSurfaceDestroyed(surface);
  return ok;
}

extern "C" __attribute__((visibility("default"))) EGLBoolean eglMakeCurrent(EGLDisplay display, EGLSurface draw,
                                                                            EGLSurface read, EGLContext context) {
  using Fn = EGLBoolean (*)(EGLDisplay, EGLSurface, EGLSurface, EGLContext);
  static const Fn next = Next<Fn>("eglMakeCurrent");
  const EGLBoolean ok = next(display, draw, read, context);
  if (ok == EGL_TRUE) HostDevice_EglMadeCurrent(draw, read);
  return ok;
}

extern "C" __attribute__((visibility("default"))) EGLBoolean eglReleaseThread(void) {
  using Fn = EGLBoolean (*)();
  static const Fn next = Next<Fn>("eglReleaseThread");
  const EGLBoolean ok = next();
  if (ok == EGL_TRUE) HostDevice_EglMadeCurrent(nullptr, nullptr);
  return ok;
}
