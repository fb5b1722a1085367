// The presentation imager: draws the host engine's two camera textures (back
// and front) side by side or stacked onto the presentation surface that the
// host's Java side hands over, at most 25 times a second, with an EGL context
// of its own that shares the host engine's objects.
//
// Two modes, chosen per frame and named in one info line whenever a loop
// starts in one or changes to the other:
// - Completed frames: an engine that issues render event 1 once a frame's
//   cameras are drawn gets them copied, on its render thread, into a ring of
//   three slots of the library's own textures; each frame presents the newest
//   slot not yet presented (after a GPU-side wait on its fence) with the
//   slot's content time as presentation time, and nothing when there is none.
// - Live textures: without event 1, each frame samples the engine's textures
//   as they are, with the frame's deadline as presentation time.
// Frame k of a loop is due at its start + 40 ms x k; a late frame waits for
// the next deadline instead of catching up. Presentation times only increase:
// a frame whose time would not is not presented.
//
// Threads:
// - The host's render thread lends its context (render event 0, Init records
//   eglGetCurrentContext() as the one to share) and copies completed cameras
//   (render event 1, UpdateFrame). UpdateFrame copies with a blit, byte for
//   byte (sRGB writes on for it), and leaves the engine's GL state as it found
//   it (framebuffer bindings, the active unit's texture, the scissor test,
//   rasteriser discard, sRGB writes); the active unit it never changes.
//   Either event from a context other than the one the committed loop shares
//   restarts the loop sharing it (as a new surface does); until then nothing
//   is published, and the loop takes only copies made in its own share group.
//   A context is told from another by a number of the ring's own, not by its
//   handle alone: a new context may get a destroyed one's address. The ring's
//   read framebuffer (a name only the context that made it knows) carries a
//   label with that number; a context at the same address that does not know
//   it under that label is a new one.
// - The host's script thread only records texture names and the colour-space
//   selector (SetCameraTexture).
// - The Java callback thread only records the window and asks the render loop
//   to stop (SetSurface), and commits a new loop for a new window. When the
//   surface goes (no window), it returns only once the loop has made its
//   window surface not current and destroyed it (at most 2 s, then an error
//   line): Android forbids touching a surface after surfaceDestroyed returns.
// - The render loop and every EGL and GL object it makes (EglCore, window
//   surface, program, vertex array, buffers, fill texture) belong to one worker
//   of the pool, for as long as the loop runs; they are kept in the shared
//   loop control, never in the instance. At most one loop runs at a time:
//   a loop for a newer surface waits until the previous one has released its
//   objects on its own thread. A loop whose EGL set-up fails (no context, no
//   window surface, or the context will not become current) logs it once,
//   releases what it made on its own thread and ends without a frame.
// Ownership: window_ holds one reference of the current native window; each
// committed loop holds a reference of its own until its window surface is
// destroyed. The ring's framebuffers are made on the first event 0 or 1 in
// each engine context, its textures on the first event 1 (again when a
// camera's size or format changes); they live as long as the process (those
// of a context left behind are forgotten, not deleted); the ring's slots pass between the
// engine's thread and the loop under the ring's mutex, with a fence each way.
// At process exit the destructor stops a running loop and waits (5 s) for it
// to release what it holds before releasing anything itself; a loop that does
// not end in time keeps everything it holds (logged), and when it resumes it
// releases its own objects and ends without touching the instance again.
#pragma once

#include <EGL/egl.h>
#include <GLES3/gl3.h>
#include <android/native_window.h>
#include <jni.h>

#include <atomic>
#include <chrono>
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

  // Host render thread. UpdateFrame (render event 1): this frame's cameras
  // are complete; copies them into the ring and publishes the copy.
  void Init();
  void UpdateFrame();
  // Host script thread.
  void SetCameraTexture(GLuint backTexture, GLuint frontTexture, int32_t colorSpace);
  // Java callback thread. Takes over one reference of `window` (null: no
  // surface, and waits until the running loop has let its window surface go).
  void SetSurface(ANativeWindow* window);

  // An engine context lent to share: its handle, and the number the engine's
  // thread gave it (0: none), which no later context gets even at the same address.
  struct EngineContext {
    EGLContext handle = EGL_NO_CONTEXT;
    uint64_t id = 0;
  };

  // What a render loop makes and draws with: its worker's alone.
  struct LoopGl {
    std::unique_ptr<EglCore> eglCore;  // null when no context, window surface or current binding could be made
    EGLSurface windowSurface = EGL_NO_SURFACE;
    std::unique_ptr<LumoShader> shader;
    GLuint vao = 0;
    GLuint vbo = 0;
    GLuint ebo = 0;
    EngineContext share;           // the engine context the loop's context shares with
    GLuint greenTexture = 0;       // 0 when none; kept from one loop to the next, which deletes it
    uint64_t greenShare = 0;       // the id of the share the fill texture was made with
    int64_t lastPresentedNs = -1;  // presentation time of the loop's last frame
    int mode = 0;                  // the mode last named in the log (0: none yet)
  };

  // Render loop's worker, on the loop's own objects.
  void InitEGL(LoopGl& gl, ANativeWindow* window, EngineContext share);
  void CreateCombinePogram(LoopGl& gl);
  void CreateGreenTexture(LoopGl& gl);
  void DeleteGreenTexture(LoopGl& gl);
  // Render loop's worker; the destructor's once no loop runs. Static: a loop
  // that resumes after the instance is gone still releases what it made.
  static void ReleaseEgl(LoopGl& gl);

  RelaxedAtomic<GLuint> backTexture_{0};
  RelaxedAtomic<GLuint> frontTexture_{0};
  RelaxedAtomic<int32_t> colorSpace_{0};
  std::atomic<ANativeWindow*> window_{nullptr};
  std::atomic<bool> running_{false};

  // Frames drawn and handed to the swap since the process started (for measurements).
  RelaxedAtomic<uint64_t> framesRendered_{0};
  // How long the destructor at exit waits for a running loop (tests shorten it).
  std::chrono::milliseconds exitWait_{5000};

  // First reach of the instance (Instance()): MRCManager.enableRecord(true), once.
  void SwitchRecordingOnOnce();

 private:
  // One engine frame's cameras, copied on the engine's render thread.
  struct Slot {
    enum class State { kFree, kWriting, kPublished, kPresenting };
    State state = State::kFree;
    uint64_t order = 0;         // when it became free or was published: the oldest free slot is reused first
    int64_t contentNs = 0;      // CLOCK_MONOTONIC at the start of its event 1
    GLsync ready = nullptr;     // the engine's fence after the copy
    GLsync released = nullptr;  // the loop's fence after its last draw from the slot
    // The copies (0: that camera had no texture), engine's share group. Written
    // by the engine's thread while kWriting, read by the loop while kPresenting.
    GLuint texture[2] = {0, 0};
    GLint width[2] = {0, 0};
    GLint height[2] = {0, 0};
    GLint format[2] = {0, 0};
    uint64_t engine = 0;  // the id of the engine context it was copied in (when published)
    // Made in an engine context that is no longer the current one: its
    // objects are forgotten (not deleted) once the loop gives it back.
    bool forget = false;
  };
  // GL_KHR_debug's object labels (core in ES 3.2); null where the context has none.
  struct ObjectLabels {
    void(GL_APIENTRYP set)(GLenum identifier, GLuint name, GLsizei length, const GLchar* label) = nullptr;
    void(GL_APIENTRYP get)(GLenum identifier, GLuint name, GLsizei bufSize, GLsizei* length, GLchar* label) = nullptr;
  };
  struct FrameRing {
    std::mutex mutex;  // guards every slot's state, order, time and fences
    Slot slots[3];
    uint64_t order = 0;
    std::atomic<bool> used{false};  // an event 1 has published a slot
    // Engine's render thread only: the context the ring's objects were made
    // in and its id, the ids handed out so far, whether it has
    // GL_FRAMEBUFFER_SRGB_EXT and object labels, whether a copy was published
    // in it, and the copy's two framebuffers (which only that context knows;
    // the read one carries `label`).
    EGLContext context = EGL_NO_CONTEXT;
    uint64_t contextId = 0;
    uint64_t contexts = 0;
    bool srgbWriteControl = false;
    bool copied = false;
    ObjectLabels labels;
    char label[40] = {};
    GLuint readFramebuffer = 0;
    GLuint drawFramebuffer = 0;
  };

  // The engine's render thread has a new context: the objects made in the
  // old one are forgotten. Under the ring's mutex.
  void ForgetEngineObjects();
  // Engine's render thread, render events 0 and 1: the current context and
  // its id; a context not known as the ring's gets a new one, the ring's
  // objects of the old one are forgotten and the copy's framebuffers made.
  EngineContext IdentifyEngineContext();
  // Engine's render thread: whether the current context knows the ring's read
  // framebuffer under its label (true where it has no labels). No GL error.
  bool MarkerHolds() const;
  // Engine's render thread: the copy's framebuffers, the read one labelled;
  // the engine's framebuffer bindings are left as found.
  void MakeCopyObjects();
  // The copy of one camera texture into the slot's own, remade on a change of
  // size or format. False when the texture cannot be copied.
  bool CopyCamera(Slot& slot, int index, GLuint source);
  // The newest slot published from `share`, now kPresenting; null when none.
  static Slot* TakeNewestSlot(FrameRing& ring, uint64_t share);
  static void ReturnSlot(FrameRing& ring, Slot& slot, GLsync released);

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
    bool loopActive = false;  // a loop holds gl; guarded by mutex
    bool exiting = false;     // the destructor has begun; guarded by mutex
    // The engine context the newest committed loop shares (while there is a
    // window), and the one the engine lent last; guarded by mutex.
    EngineContext share;
    EngineContext lent;
    // The running loop's objects: touched by its worker only, and by the
    // destructor only once no loop is active.
    LoopGl gl;
    // The copies passed from the engine's thread to the loop.
    FrameRing ring;
  };
  enum class LoopStart { kRun, kSuperseded, kNoWindow };

  // Engine's render thread, render events 0 and 1: `context` is lent as the
  // one to share. False when a loop with a window shares another: that loop
  // is then restarted sharing this one (as a new surface does).
  bool FollowEngineContext(EngineContext context);
  // A render-loop task for the window, sharing `share`.
  void CommitLoop(uint64_t generation, WindowRef window, EngineContext share);
  void RunRenderLoop(const std::shared_ptr<LoopControl>& control, uint64_t generation, WindowRef window,
                     EngineContext share);
  // Waits until no other loop holds the fields. Touches the instance only
  // while the destructor has not begun.
  LoopStart BeginLoop(LoopControl& control, uint64_t generation);
  static void EndLoop(LoopControl& control);
  // Whether `generation` is still the current one (after the exit it never is).
  static bool StillCurrent(const LoopControl& control, uint64_t generation);
  // One frame due at `deadlineNs` (CLOCK_MONOTONIC); presents at most one.
  void RenderFrame(LoopGl& gl, FrameRing& ring, long deadlineNs);
  bool KeepRunning(const LoopControl& control, uint64_t generation) const;
  // Waits until the frame due at `deadlineNs`; false when the loop is to stop.
  bool WaitForDeadline(LoopControl& control, uint64_t generation, int64_t deadlineNs);
  // Whether the destructor has begun: the loop then touches only `control`.
  static bool Exiting(LoopControl& control);

  std::atomic<bool> recordingAsked_{false};
  const std::shared_ptr<LoopControl> loop_ = std::make_shared<LoopControl>();
  FrameRing& ring_ = loop_->ring;  // the engine's side of it
};

// The imager's constructor runs no host code: a host's enableRecord may call
// back into the library (on its thread, or on another that it joins), which
// would find the instance still being built. The first reach of the instance
// switches recording on once it is built, outside any lock of the library.
template <>
LumoImagerIPC& Singleton<LumoImagerIPC>::Instance();

// Loads an image file into a new RGBA texture of the current context (first
// row in memory is the picture's bottom row). A file that cannot be decoded is
// logged and leaves 0 in *texture.
void LoadTestTexutre(std::string path, unsigned int* texture);
