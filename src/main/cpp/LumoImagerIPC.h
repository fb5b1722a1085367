// The presentation imager: draws the host engine's two camera textures (back
// and front) side by side or stacked onto the presentation surface that the
// host's Java side hands over, at most 25 times a second, with an EGL context
// of its own that shares the host engine's objects.
//
// Threads:
// - The host's render thread only lends its context: render event 0 (Init)
//   records eglGetCurrentContext() in sharedContext_; nothing else happens there.
// - The host's script thread only records texture names and the colour-space
//   selector (SetCameraTexture).
// - The Java callback thread only records the window and asks the render loop
//   to stop (SetSurface), and commits a new loop for a new window.
// - The render loop and every EGL and GL object it makes (EglCore, window
//   surface, program, vertex array, buffers, fill texture) belong to one worker
//   of the pool, for as long as the loop runs. At most one loop runs at a time:
//   a loop for a newer surface waits until the previous one has released its
//   objects on its own thread. A loop whose EGL set-up fails (no context, no
//   window surface, or the context will not become current) logs it once,
//   releases what it made on its own thread and ends without a frame.
// Ownership: window_ holds one reference of the current native window; each
// committed loop holds a reference of its own until its window surface is
// destroyed. At process exit the destructor stops a running loop and waits for
// it to release what it holds before releasing anything itself.
#pragma once

#include <EGL/egl.h>
#include <GLES3/gl3.h>
#include <android/native_window.h>
#include <jni.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "EglCore.h"
#include "LumoMRCTool.h"
#include "LumoShader.h"
#include "RelaxedAtomic.h"
#include "Singleton.h"

class LumoImagerIPC : public Singleton<LumoImagerIPC> {
 public:
  LumoImagerIPC();
  ~LumoImagerIPC() override;

  // Host render thread.
  void Init();
  void UpdateFrame();
  // Host script thread.
  void SetCameraTexture(GLuint backTexture, GLuint frontTexture, int32_t colorSpace);
  // Java callback thread. Takes over one reference of `window` (null: no surface).
  void SetSurface(ANativeWindow* window);

  // Render loop's worker. eglCore_ stays null when no context, window surface
  // or current binding could be made.
  void InitEGL(ANativeWindow* window, EGLContext sharedContext);
  void CreateCombinePogram();
  void CreateGreenTexture();
  void DeleteGreenTexture();
  void RenderFrame(long);
  // Render loop's worker; the destructor's once no loop runs.
  void ReleaseEgl();

  RelaxedAtomic<GLuint> backTexture_{0};
  RelaxedAtomic<GLuint> frontTexture_{0};
  GLuint greenTexture_ = 0;
  RelaxedAtomic<int32_t> colorSpace_{0};
  RelaxedAtomic<EGLContext> sharedContext_{nullptr};
  std::unique_ptr<EglCore> eglCore_;
  EGLSurface windowSurface_ = EGL_NO_SURFACE;
  std::atomic<ANativeWindow*> window_{nullptr};
  std::unique_ptr<LumoShader> shader_;
  GLuint vao_ = 0;
  GLuint vbo_ = 0;
  GLuint ebo_ = 0;
  std::atomic<bool> running_{false};

  // Frames drawn and swapped since the process started (for measurements).
  RelaxedAtomic<uint64_t> framesRendered_{0};

 private:
  struct WindowRelease {
    void operator()(ANativeWindow* window) const { ANativeWindow_release(window); }
  };
  using WindowRef = std::unique_ptr<ANativeWindow, WindowRelease>;

  // Hand-over between loops and with the destructor. Shared with every
  // committed task, so that a task that only runs after the instance is gone
  // at exit still finds it.
  struct LoopControl {
    std::mutex mutex;
    std::condition_variable changed;  // a surface change, a loop's end, exit
    // Bumped (under mutex) by every SetSurface: a loop runs only while its own
    // is current, so a stop that comes before it sets running_ is not lost.
    std::atomic<uint64_t> generation{0};
    bool loopActive = false;  // a loop holds the EGL and GL fields; guarded by mutex
    bool exiting = false;     // the destructor has begun; guarded by mutex
  };
  enum class LoopStart { kRun, kSuperseded, kNoWindow };

  void RunRenderLoop(const std::shared_ptr<LoopControl>& control, uint64_t generation, WindowRef window);
  // Waits until no other loop holds the fields. Touches the instance only
  // while the destructor has not begun.
  LoopStart BeginLoop(LoopControl& control, uint64_t generation);
  void EndLoop(LoopControl& control);
  bool KeepRunning(const LoopControl& control, uint64_t generation) const;
  // The 40 ms between frames, cut short by a stop.
  void PauseBetweenFrames(LoopControl& control, uint64_t generation);

  const std::shared_ptr<LoopControl> loop_ = std::make_shared<LoopControl>();
};

// Loads an image file into a new RGBA texture of the current context (first
// row in memory is the picture's bottom row). A file that cannot be decoded is
// logged and leaves 0 in *texture.
void LoadTestTexutre(std::string path, unsigned int* texture);
