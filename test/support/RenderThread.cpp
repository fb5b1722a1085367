/*
 * Jobs go through one queue: Run appends a closure under mutex_, Main takes closures out in order
 * and runs them beside its GlContext, and Run sleeps until its own closure has finished. One
 * condition variable announces start-up, new work and stopping, so each wait tests its own
 * predicate. The context lives on Main's stack and is destroyed there when the loop returns.
 */
#include "RenderThread.h"

#include <vector>

#include "GlContext.h"

RenderThread::RenderThread() {
  thread_ = std::thread(&RenderThread::Main, this);
  std::unique_lock<std::mutex> lock(mutex_);
  // Waiting here lets ok(), error() and context() read their fields without the lock once
  // construction is over.
  changed_.wait(lock, [this] { return started_; });
}

RenderThread::~RenderThread() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void RenderThread::Main() {
  GlContext gl;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ok_ = gl.ok();
    error_ = gl.error();
    context_ = gl.context();
    display_ = gl.display();
    surface_ = gl.surface();
    started_ = true;
  }
  changed_.notify_all();
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      // Stopping takes effect only on an empty queue, so work queued earlier still runs.
      if (queue_.empty()) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs unlocked so that other threads can queue meanwhile; work that itself calls Run would
    // wait for its own thread forever.
    work();
  }
}

void RenderThread::Run(const std::function<void()>& work) {
  std::mutex doneMutex;
  std::condition_variable doneChanged;
  bool done = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back([&] {
      work();
      std::lock_guard<std::mutex> doneLock(doneMutex);
      done = true;
      // Notified under doneLock: Run cannot return and destroy these locals before the
      // notification is over.
      doneChanged.notify_all();
    });
  }
  changed_.notify_all();
  std::unique_lock<std::mutex> lock(doneMutex);
  doneChanged.wait(lock, [&] { return done; });
}

bool RenderThread::DrawAndSwap(Rgb colour) {
  bool worked = false;
  Run([&] {
    glClearColor(colour.r / 255.0f, colour.g / 255.0f, colour.b / 255.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    uint8_t pixel[4] = {0, 0, 0, 0};
    glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
    const bool drawn = Near({pixel[0], pixel[1], pixel[2]}, colour, 1) && glGetError() == GL_NO_ERROR;
    const bool swapped = eglSwapBuffers(display_, surface_) == EGL_TRUE && eglGetError() == EGL_SUCCESS;
    worked = drawn && swapped;
  });
  return worked;
}

GLuint MakeQuadrantTexture(int size, Rgb bottomLeft, Rgb bottomRight, Rgb topLeft, Rgb topRight,
                           GLenum internalFormat) {
  std::vector<uint8_t> pixels(static_cast<size_t>(size) * size * 4);
  const int half = size / 2;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      // Row 0 is the bottom in GL; with size 5, half is 2 and the top and right blocks get 3
      // texels.
      const Rgb& c = y < half ? (x < half ? bottomLeft : bottomRight) : (x < half ? topLeft : topRight);
      uint8_t* p = &pixels[(static_cast<size_t>(y) * size + x) * 4];
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
      p[3] = 255;
    }
  }
  GLuint texture = MakeTexture(size, size, pixels, internalFormat);
  glFinish();
  return texture;
}
