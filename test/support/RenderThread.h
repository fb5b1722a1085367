// The host engine's render thread: a thread of its own with a GlContext (a
// small pbuffer on EGL's default display) current on it for its whole life.
// Camera textures are made there and render events issued from there, so an
// imager that captures the current context shares this context's objects.
//
// Threads: Run() may be called from any thread and waits for the work; the
// context and everything made with it live on the render thread.
#pragma once

#include <EGL/egl.h>
#include <GLES3/gl3.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "X11Window.h"

class RenderThread {
 public:
  RenderThread();
  // Ends the thread; the context is destroyed on it.
  ~RenderThread();
  RenderThread(const RenderThread&) = delete;
  RenderThread& operator=(const RenderThread&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  EGLContext context() const { return context_; }

  // Runs `work` on the render thread, with the context current, and waits for it.
  void Run(const std::function<void()>& work);

  // Clears the pbuffer to the colour, reads one pixel back and swaps: true
  // when all of it worked (the host engine's frame still renders).
  bool DrawAndSwap(Rgb colour);

 private:
  void Main();

  std::mutex mutex_;  // guards queue_, stop_ and started_
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  bool started_ = false;
  // Written by the render thread before started_ is set, read after.
  bool ok_ = false;
  std::string error_;
  EGLContext context_ = EGL_NO_CONTEXT;
  EGLDisplay display_ = EGL_NO_DISPLAY;
  EGLSurface surface_ = EGL_NO_SURFACE;
  std::thread thread_;
};

// A size x size texture of the current context in four blocks (bottom left,
// bottom right, top left, top right as the picture shows them), GL_RGBA8 or
// GL_SRGB8_ALPHA8 (the colours are then its encoded bytes, as a Linear-colour
// engine stores them); finished (glFinish) so that other contexts of the
// share group see it.
GLuint MakeQuadrantTexture(int size, Rgb bottomLeft, Rgb bottomRight, Rgb topLeft, Rgb topRight,
                           GLenum internalFormat = GL_RGBA8);
