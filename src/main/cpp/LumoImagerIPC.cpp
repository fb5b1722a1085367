#include "LumoImagerIPC.h"

#include <GLES3/gl31.h>
#include <android/native_window_jni.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <utility>

#include "Export.h"
#include "Log.h"
#include "LumoConfig.h"
#include "LumoJavaPlugin.h"
#include "LumoMRCTool.h"
#include "PlatformSeams.h"
#include "ThreadManager.h"
#include "TimeUtil.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>
#pragma GCC diagnostic pop

namespace {

// How long a surface's removal waits for the loop to give the surface up:
// the host's Java thread must not hang on a loop stuck in EGL.
constexpr std::chrono::milliseconds kSurfaceReleaseWait{2000};

// Frame k of a loop is due at its start + k x 40 ms.
constexpr int64_t kFramePeriodNs = 40 * 1000 * 1000;

// The two modes of a frame, as named in the log.
constexpr int kModeLive = 1;
constexpr int kModeCompleted = 2;

int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The sized format of an unsized one (immutable storage needs a sized one).
GLint SizedFormat(GLint format) {
  switch (format) {
    case GL_RGBA:
      return GL_RGBA8;
    case GL_RGB:
      return GL_RGB8;
    default:
      return format;
  }
}

// GL_EXT_sRGB_write_control's switch: off, a blit into an sRGB texture
// stores decoded (linear) values.
constexpr GLenum kFramebufferSrgb = 0x8DB9;  // GL_FRAMEBUFFER_SRGB_EXT

// The capabilities a blit obeys, off for the copy.
constexpr GLenum kBlitOffCapabilities[] = {GL_SCISSOR_TEST, GL_RASTERIZER_DISCARD};

// Whether the current context offers an extension (glGetStringi: ES 3).
bool HasGlExtension(const char* name) {
  GLint count = 0;
  glGetIntegerv(GL_NUM_EXTENSIONS, &count);
  for (GLint i = 0; i < count; ++i) {
    const auto* extension = reinterpret_cast<const char*>(glGetStringi(GL_EXTENSIONS, GLuint(i)));
    if (extension != nullptr && std::strcmp(extension, name) == 0) return true;
  }
  return false;
}

// The engine's state that the copy on its render thread changes, put back
// as it was on every path out. The active unit itself is not changed.
class EngineGlState {
 public:
  // `srgbWriteControl`: the context has GL_FRAMEBUFFER_SRGB_EXT, which the
  // copy turns on (an sRGB camera is then copied byte for byte).
  explicit EngineGlState(bool srgbWriteControl) : srgbWriteControl_(srgbWriteControl) {
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &drawFramebuffer_);
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &readFramebuffer_);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture_);
    for (size_t i = 0; i < std::size(kBlitOffCapabilities); ++i) enabled_[i] = glIsEnabled(kBlitOffCapabilities[i]);
    if (srgbWriteControl_) srgbWrites_ = glIsEnabled(kFramebufferSrgb);
  }
  ~EngineGlState() {
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(drawFramebuffer_));
    glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(readFramebuffer_));
    glBindTexture(GL_TEXTURE_2D, GLuint(texture_));
    for (size_t i = 0; i < std::size(kBlitOffCapabilities); ++i) Set(kBlitOffCapabilities[i], enabled_[i]);
    if (srgbWriteControl_) Set(kFramebufferSrgb, srgbWrites_);
  }
  EngineGlState(const EngineGlState&) = delete;
  EngineGlState& operator=(const EngineGlState&) = delete;

  // The copy's own settings.
  void SetForCopy() const {
    for (GLenum capability : kBlitOffCapabilities) glDisable(capability);
    if (srgbWriteControl_) glEnable(kFramebufferSrgb);
  }

 private:
  static void Set(GLenum capability, GLboolean on) {
    if (on) {
      glEnable(capability);
    } else {
      glDisable(capability);
    }
  }

  const bool srgbWriteControl_;
  GLint drawFramebuffer_ = 0;
  GLint readFramebuffer_ = 0;
  GLint texture_ = 0;
  GLboolean enabled_[std::size(kBlitOffCapabilities)] = {};
  GLboolean srgbWrites_ = GL_TRUE;
};

// One quad over the whole viewport: position x y z, colour r g b, texture u v.
constexpr GLfloat kQuad[] = {
    1.0f,  1.0f,  0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f,  //
    1.0f,  -1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f,  //
    -1.0f, -1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,  //
    -1.0f, 1.0f,  0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f,  //
};
constexpr GLuint kQuadIndices[] = {0, 1, 3, 1, 2, 3};
constexpr GLsizei kVertexStride = 8 * sizeof(GLfloat);

// The one pixel of the fill texture that stands in for a missing front texture.
constexpr GLubyte kFillPixel[4] = {0x16, 0xFF, 0x27, 0xFF};

// A new 2D texture in *name, bound to the active unit: clamped, linear, RGBA8
// pixels at level 0 (GL_RGBA, or GL_SRGB8_ALPHA8 for bytes that are sRGB-encoded).
void MakeRgbaTexture(GLuint* name, GLsizei width, GLsizei height, const void* pixels, GLint internalFormat = GL_RGBA) {
  glGenTextures(1, name);
  glBindTexture(GL_TEXTURE_2D, *name);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexImage2D(GL_TEXTURE_2D, 0, internalFormat, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
}

// Whether the current draw surface encodes what is written to it as sRGB.
bool SurfaceIsSrgb() {
  GLint encoding = GL_LINEAR;
  glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_BACK, GL_FRAMEBUFFER_ATTACHMENT_COLOR_ENCODING, &encoding);
  return encoding == GL_SRGB;
}

void OnRenderEvent(int eventId) {
  switch (eventId) {
    case 1:
      Singleton<LumoImagerIPC>::Instance().UpdateFrame();
      break;
    case 0:
      Singleton<LumoImagerIPC>::Instance().Init();
      break;
    case 2:
      TakeScreenShot();  // the locator's snapshot, read back on this thread
      break;
    default:
      LOGI("Event with id:%i not supported!", eventId);
      break;
  }
}

}  // namespace

LumoImagerIPC::LumoImagerIPC() = default;

template <>
LumoImagerIPC& Singleton<LumoImagerIPC>::Instance() {
  static LumoImagerIPC instance;
  instance.SwitchRecordingOnOnce();
  return instance;
}

void LumoImagerIPC::SwitchRecordingOnOnce() {
  if (recordingAsked_.load(std::memory_order_acquire) || recordingAsked_.exchange(true, std::memory_order_acq_rel))
    return;
  // Host code: the instance is complete, and no lock is held here.
  Singleton<LumoJavaPlugin>::Instance().EnableMRC(true);
}

LumoImagerIPC::~LumoImagerIPC() {
  // The pool's workers are never joined: a loop may still be drawing with the
  // fields below. Ask it to stop and let it release on its own thread.
  LoopControl& control = *loop_;
  bool idle = false;
  {
    std::unique_lock<std::mutex> lock(control.mutex);
    control.exiting = true;
    control.generation.fetch_add(1, std::memory_order_acq_rel);
    running_.store(false, std::memory_order_release);
    control.changed.notify_all();
    idle = control.changed.wait_for(lock, exitWait_, [&control] { return !control.loopActive; });
  }
  if (!idle) {
    // The loop still holds its objects (in the control it shares): nothing of
    // it is touched here, and it releases them itself if it ever resumes.
    LOGE("LumoImagerIPC: the render loop did not end at exit; its EGL objects are left to the process");
    return;
  }
  ReleaseEgl(control.gl);
  ANativeWindow* window = window_.exchange(nullptr);
  if (window != nullptr) ANativeWindow_release(window);
}

void LumoImagerIPC::Init() {
  LOGI("LumoImagerIPC::Init");
  FollowEngineContext(IdentifyEngineContext());
}

LumoImagerIPC::EngineContext LumoImagerIPC::IdentifyEngineContext() {
  const EGLContext context = eglGetCurrentContext();
  if (context == EGL_NO_CONTEXT) return {};
  std::lock_guard<std::mutex> lock(ring_.mutex);
  if (context == ring_.context && MarkerHolds()) return {context, ring_.contextId};
  // Only that context knows its framebuffers and only its share group its
  // textures and fences: they go with it, never deleted from here (a new
  // context at its address knows the same names as other objects).
  if (ring_.copied) LOGI("LumoImagerIPC: the copies made in the previous engine context are dropped");
  ForgetEngineObjects();
  ring_.context = context;
  ring_.contextId = ++ring_.contexts;
  ring_.srgbWriteControl = HasGlExtension("GL_EXT_sRGB_write_control");
  ring_.labels = ObjectLabels();
  GLint major = 0, minor = 0;
  glGetIntegerv(GL_MAJOR_VERSION, &major);
  glGetIntegerv(GL_MINOR_VERSION, &minor);
  const bool core = major > 3 || (major == 3 && minor >= 2);
  if (core || HasGlExtension("GL_KHR_debug")) {
    ring_.labels.set =
        reinterpret_cast<decltype(ring_.labels.set)>(eglGetProcAddress(core ? "glObjectLabel" : "glObjectLabelKHR"));
    ring_.labels.get = reinterpret_cast<decltype(ring_.labels.get)>(
        eglGetProcAddress(core ? "glGetObjectLabel" : "glGetObjectLabelKHR"));
  }
  if (ring_.labels.set == nullptr || ring_.labels.get == nullptr) {
    ring_.labels = ObjectLabels();
    LOGI("LumoImagerIPC: the engine's context has no object labels: a new context at its address is not told from it");
  }
  std::snprintf(ring_.label, sizeof(ring_.label), "LumoImagerIPC copy %llu",
                static_cast<unsigned long long>(ring_.contextId));
  MakeCopyObjects();
  return {context, ring_.contextId};
}

bool LumoImagerIPC::MarkerHolds() const {
  if (ring_.labels.get == nullptr) return true;
  // glIsFramebuffer first: a name the context does not know would make
  // glGetObjectLabel leave GL_INVALID_VALUE in the engine's context.
  if (ring_.readFramebuffer == 0 || !glIsFramebuffer(ring_.readFramebuffer)) return false;
  char label[sizeof(ring_.label)] = {};
  GLsizei length = 0;
  ring_.labels.get(GL_FRAMEBUFFER, ring_.readFramebuffer, GLsizei(sizeof(label)), &length, label);
  return std::strcmp(label, ring_.label) == 0;
}

bool LumoImagerIPC::FollowEngineContext(EngineContext context) {
  LoopControl& control = *loop_;
  ANativeWindow* window = nullptr;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(control.mutex);
    control.lent = context;
    window = window_.load();
    if (window == nullptr || control.exiting || control.share.id == context.id) return true;
    // As a new surface does: the running loop stops after its frame, a new one shares this context.
    generation = control.generation.fetch_add(1, std::memory_order_acq_rel) + 1;
    running_.store(false, std::memory_order_release);
    control.share = context;
    ANativeWindow_acquire(window);  // under the lock: SetSurface cannot give it back meanwhile
  }
  control.changed.notify_all();
  LOGI("LumoImagerIPC: a render event in another engine context (%p): the render loop restarts sharing it",
       context.handle);
  CommitLoop(generation, WindowRef(window), context);
  return false;
}

void LumoImagerIPC::CommitLoop(uint64_t generation, WindowRef window, EngineContext share) {
  Singleton<ThreadManager>::Instance().CommitWork(
      [this, control = loop_, generation, ref = std::move(window), share]() mutable {
        RunRenderLoop(control, generation, std::move(ref), share);
      });
}

void LumoImagerIPC::UpdateFrame() {
  const int64_t contentNs = MonotonicNs();
  const GLuint cameras[2] = {backTexture_, frontTexture_};
  if (cameras[0] == 0 && cameras[1] == 0) return;
  // Copies for a loop that shares another context would be of no use to it:
  // none until the loop shares this one.
  const EngineContext engine = IdentifyEngineContext();
  if (engine.id == 0 || !FollowEngineContext(engine)) return;
  Slot* slot = nullptr;
  GLsync released = nullptr;
  {
    std::lock_guard<std::mutex> lock(ring_.mutex);
    for (Slot& s : ring_.slots) {
      if (s.state == Slot::State::kFree && (slot == nullptr || s.order < slot->order)) slot = &s;
    }
    // Three slots: the loop holds at most one, and at most one waits for it.
    if (slot == nullptr) return;
    slot->state = Slot::State::kWriting;
    released = std::exchange(slot->released, nullptr);
  }
  const EngineGlState saved(ring_.srgbWriteControl);
  // The loop's last draw from this slot comes before the copy overwrites it.
  if (released != nullptr) {
    glWaitSync(released, 0, GL_TIMEOUT_IGNORED);
    glDeleteSync(released);
  }
  if (slot->ready != nullptr) {
    glDeleteSync(slot->ready);
    slot->ready = nullptr;
  }
  saved.SetForCopy();
  bool copied = true;
  for (int i = 0; i < 2; ++i) copied = CopyCamera(*slot, i, cameras[i]) && copied;
  slot->ready = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  // The loop's context waits on the fence only once it has been flushed.
  glFlush();
  std::lock_guard<std::mutex> lock(ring_.mutex);
  if (!copied) {
    slot->state = Slot::State::kFree;
    return;
  }
  // A newer copy replaces one the loop has not taken yet.
  for (Slot& s : ring_.slots) {
    if (s.state == Slot::State::kPublished) {
      s.state = Slot::State::kFree;
      s.order = ++ring_.order;
    }
  }
  slot->contentNs = contentNs;
  slot->engine = ring_.contextId;
  ring_.copied = true;
  slot->state = Slot::State::kPublished;
  slot->order = ++ring_.order;
  ring_.used.store(true, std::memory_order_release);
}

void LumoImagerIPC::ForgetEngineObjects() {
  ring_.readFramebuffer = ring_.drawFramebuffer = 0;
  ring_.copied = false;
  for (Slot& s : ring_.slots) {
    if (s.state == Slot::State::kPresenting) {
      s.forget = true;  // the loop still draws from it
      continue;
    }
    const uint64_t order = s.order;
    const Slot::State state = s.state == Slot::State::kPublished ? Slot::State::kFree : s.state;
    s = Slot();
    s.state = state;
    s.order = order;
  }
}

bool LumoImagerIPC::CopyCamera(Slot& slot, int index, GLuint source) {
  GLuint& copy = slot.texture[index];
  if (source == 0) {
    // No camera: the loop draws the fill colour instead (front) or nothing.
    if (copy != 0) glDeleteTextures(1, &copy);
    copy = 0;
    slot.width[index] = slot.height[index] = slot.format[index] = 0;
    return true;
  }
  GLint width = 0, height = 0, format = 0;
  glBindTexture(GL_TEXTURE_2D, source);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
  if (width <= 0 || height <= 0) return false;
  format = SizedFormat(format);
  if (copy == 0 || slot.width[index] != width || slot.height[index] != height || slot.format[index] != format) {
    if (copy != 0) glDeleteTextures(1, &copy);
    glGenTextures(1, &copy);
    glBindTexture(GL_TEXTURE_2D, copy);
    glTexStorage2D(GL_TEXTURE_2D, 1, GLenum(format), width, height);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    LOGI("LumoImagerIPC: copies of camera %d: %dx%d, format 0x%x", index, int(width), int(height), unsigned(format));
    slot.width[index] = width;
    slot.height[index] = height;
    slot.format[index] = format;
  }
  // A blit, the driver's own copy: on llvmpipe a draw that fetched each texel
  // cost its rasteriser threads about 13 ms of CPU per event for two 720 x
  // 1280 cameras; a GPU copies either way.
  glBindFramebuffer(GL_READ_FRAMEBUFFER, ring_.readFramebuffer);
  glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, source, 0);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, ring_.drawFramebuffer);
  glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, copy, 0);
  const bool complete = glCheckFramebufferStatus(GL_READ_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE &&
                        glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  if (complete) glBlitFramebuffer(0, 0, width, height, 0, 0, width, height, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  // The library's framebuffer does not hold the engine's texture between events.
  glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
  return complete;
}

void LumoImagerIPC::MakeCopyObjects() {
  GLint draw = 0, read = 0;
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw);
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read);
  glGenFramebuffers(1, &ring_.readFramebuffer);
  glGenFramebuffers(1, &ring_.drawFramebuffer);
  // Bound once, so that they exist (and can carry a label) before the first copy.
  glBindFramebuffer(GL_READ_FRAMEBUFFER, ring_.readFramebuffer);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, ring_.drawFramebuffer);
  if (ring_.labels.set != nullptr) ring_.labels.set(GL_FRAMEBUFFER, ring_.readFramebuffer, -1, ring_.label);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(draw));
  glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(read));
}

LumoImagerIPC::Slot* LumoImagerIPC::TakeNewestSlot(FrameRing& ring, uint64_t share) {
  std::lock_guard<std::mutex> lock(ring.mutex);
  for (Slot& s : ring.slots) {
    if (s.state == Slot::State::kPublished && s.engine == share) {
      s.state = Slot::State::kPresenting;
      return &s;
    }
  }
  return nullptr;
}

void LumoImagerIPC::ReturnSlot(FrameRing& ring, Slot& slot, GLsync released) {
  std::lock_guard<std::mutex> lock(ring.mutex);
  if (slot.forget) {
    slot = Slot();
    released = nullptr;  // of the old share group: no wait in the new one
  }
  slot.released = released;
  slot.state = Slot::State::kFree;
  slot.order = ++ring.order;
}

void LumoImagerIPC::SetCameraTexture(GLuint backTexture, GLuint frontTexture, int32_t colorSpace) {
  LOGI("LumoImagerIPC::SetCameraTexture: back:%d front:%d", int(backTexture), int(frontTexture));
  backTexture_ = backTexture;
  frontTexture_ = frontTexture;
  colorSpace_ = colorSpace;
}

void LumoImagerIPC::SetSurface(ANativeWindow* window) {
  LOGI("LumoImagerIPC::SetSurface %p", static_cast<void*>(window));
  LoopControl& control = *loop_;
  ANativeWindow* previous = nullptr;
  uint64_t generation = 0;
  EngineContext share;
  {
    std::lock_guard<std::mutex> lock(control.mutex);
    previous = window_.exchange(window);
    generation = control.generation.fetch_add(1, std::memory_order_acq_rel) + 1;
    running_.store(false, std::memory_order_release);
    share = control.lent;
    control.share = share;
  }
  // A running loop stops after its current frame; a queued one will not start.
  control.changed.notify_all();
  if (previous != nullptr) ANativeWindow_release(previous);
  if (window == nullptr) {
    // The host may tear the surface down once this returns: the loop first
    // makes it not current and destroys its window surface, on its thread.
    std::unique_lock<std::mutex> lock(control.mutex);
    if (!control.changed.wait_for(lock, kSurfaceReleaseWait, [&control] { return !control.loopActive; })) {
      LOGE("LumoImagerIPC: the render loop still holds the surface after %d ms; the host takes it back all the same",
           int(kSurfaceReleaseWait.count()));
    }
    return;
  }

  // The loop holds a reference of its own until its window surface is gone.
  ANativeWindow_acquire(window);
  CommitLoop(generation, WindowRef(window), share);
}

LumoImagerIPC::LoopStart LumoImagerIPC::BeginLoop(LoopControl& control, uint64_t generation) {
  std::unique_lock<std::mutex> lock(control.mutex);
  control.changed.wait(lock, [&] {
    return control.exiting || !control.loopActive || control.generation.load(std::memory_order_acquire) != generation;
  });
  if (control.exiting) return LoopStart::kSuperseded;
  if (control.generation.load(std::memory_order_acquire) != generation) {
    return window_.load() == nullptr ? LoopStart::kNoWindow : LoopStart::kSuperseded;
  }
  control.loopActive = true;
  return LoopStart::kRun;
}

void LumoImagerIPC::EndLoop(LoopControl& control) {
  {
    std::lock_guard<std::mutex> lock(control.mutex);
    control.loopActive = false;
  }
  control.changed.notify_all();
}

bool LumoImagerIPC::StillCurrent(const LoopControl& control, uint64_t generation) {
  return control.generation.load(std::memory_order_acquire) == generation;
}

bool LumoImagerIPC::KeepRunning(const LoopControl& control, uint64_t generation) const {
  // The generation first: after the exit it alone decides, and the instance is not read.
  return control.generation.load(std::memory_order_acquire) == generation && running_.load(std::memory_order_acquire);
}

bool LumoImagerIPC::Exiting(LoopControl& control) {
  std::lock_guard<std::mutex> lock(control.mutex);
  return control.exiting;
}

bool LumoImagerIPC::WaitForDeadline(LoopControl& control, uint64_t generation, int64_t deadlineNs) {
  // steady_clock is CLOCK_MONOTONIC here, as on the device.
  const std::chrono::steady_clock::time_point due{std::chrono::nanoseconds(deadlineNs)};
  std::unique_lock<std::mutex> lock(control.mutex);
  control.changed.wait_until(lock, due, [&] { return !KeepRunning(control, generation); });
  return KeepRunning(control, generation);
}

void LumoImagerIPC::RunRenderLoop(const std::shared_ptr<LoopControl>& control, uint64_t generation, WindowRef window,
                                  EngineContext share) {
  const LoopStart start = BeginLoop(*control, generation);
  if (start != LoopStart::kRun) {
    // The surface went away (or was replaced) before this task ran: no EGL, no frame.
    if (start == LoopStart::kNoWindow) LOGE("SurfaceWindow is null, Call initMediaCodec before InitEGL. ");
    return;
  }
  LoopGl& gl = control->gl;
  bool exiting = false;
  try {
    InitEGL(gl, window.get(), share);
    // EGL set-up can take long: the instance may be gone when it returns.
    exiting = Exiting(*control);
    if (gl.eglCore != nullptr && !exiting) {
      CreateCombinePogram(gl);
      {
        // Under the control's lock, so that a stop or the exit between set-up
        // and here is seen (the generation has moved on), not overwritten.
        std::lock_guard<std::mutex> lock(control->mutex);
        if (!control->exiting) running_.store(true, std::memory_order_release);
      }
      gl.lastPresentedNs = -1;
      gl.mode = 0;
      const int64_t startNs = MonotonicNs();
      int64_t frame = 0;
      // A frame stuck past the exit returns to a gone instance: only the control is looked at then.
      while (StillCurrent(*control, generation) &&
             WaitForDeadline(*control, generation, startNs + frame * kFramePeriodNs)) {
        Singleton<TimeUtil>::Instance().UpdateCurrentTime();
        RenderFrame(gl, control->ring, long(startNs + frame * kFramePeriodNs));
        // A frame that ran past the next deadlines waits for the first one ahead.
        frame = std::max(frame + 1, (MonotonicNs() - startNs) / kFramePeriodNs + 1);
      }
    }
  } catch (...) {
    LOGE("LumoImagerIPC::Init() Error!");
  }
  {
    std::lock_guard<std::mutex> lock(control->mutex);
    exiting = control->exiting;
    // A stop during setup came before running_ was set; the loop is over either way.
    if (!exiting) running_.store(false, std::memory_order_release);
  }
  if (exiting) LOGI("LumoImagerIPC: the render loop ends at exit and releases its own objects");
  // Released here, on the thread where the context is current, so that the
  // next loop never finds a stale EglCore or window surface.
  ReleaseEgl(gl);
  window.reset();
  EndLoop(*control);
}

void LumoImagerIPC::InitEGL(LoopGl& gl, ANativeWindow* window, EngineContext share) {
  LOGI("LumoImagerIPC::InitEGL window:%p   sharedContext:%p", static_cast<void*>(window), share.handle);
  if (window == nullptr || window_.load() == nullptr) {
    LOGE("SurfaceWindow is null, Call initMediaCodec before InitEGL. ");
    return;
  }
  if (gl.eglCore != nullptr) return;
  const int32_t colorSpace = colorSpace_;
  // Recordable, no ES 3 attempt: the version-2 request still yields an ES 3
  // capable context, and only that attempt shares the host's objects.
  auto core = std::make_unique<EglCore>(share.handle, EglCore::kRecordable);
  EGLSurface surface = EGL_NO_SURFACE;
  const char* failure = nullptr;
  if (core->context() == EGL_NO_CONTEXT) {
    failure = "no EGL context";
  } else if ((surface = core->createWindowSurface(window, colorSpace)) == EGL_NO_SURFACE) {
    failure = "no window surface";
  } else {
    core->makeCurrent(surface);
    if (!core->isCurrent(surface)) failure = "the context cannot be made current";
  }
  if (failure != nullptr) {
    // Frames would draw into nothing: give back what was made, here on the
    // loop's thread, and leave the loop's EglCore null so that the loop ends.
    LOGE("LumoImagerIPC::InitEGL failed: %s", failure);
    if (const EGLint error = core->lastError(); error != EGL_SUCCESS) {
      const char* name = EglErrorName(error);
      if (name != nullptr) {
        LOGE("LumoImagerIPC::InitEGL EGL error: %s", name);
      } else {
        LOGE("LumoImagerIPC::InitEGL EGL error: 0x%x", error);
      }
    }
    if (surface != EGL_NO_SURFACE) core->releaseSurface(surface);
    core->release();
    return;
  }
  gl.eglCore = std::move(core);
  gl.windowSurface = surface;
  gl.share = share;
  LOGI("LumoImagerIPC::InitEGL Ok %p", static_cast<void*>(gl.eglCore.get()));
}

void LumoImagerIPC::CreateCombinePogram(LoopGl& gl) {
  LOGI("LumoImagerIPC::CreateCombinePogram");
  glGenVertexArrays(1, &gl.vao);
  glGenBuffers(1, &gl.vbo);
  glGenBuffers(1, &gl.ebo);

  glBindVertexArray(gl.vao);
  glBindBuffer(GL_ARRAY_BUFFER, gl.vbo);
  glBufferData(GL_ARRAY_BUFFER, sizeof(kQuad), kQuad, GL_STATIC_DRAW);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, gl.ebo);
  glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof(kQuadIndices), kQuadIndices, GL_STATIC_DRAW);

  glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, kVertexStride, reinterpret_cast<const void*>(0));
  glEnableVertexAttribArray(0);
  glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, kVertexStride, reinterpret_cast<const void*>(3 * sizeof(GLfloat)));
  glEnableVertexAttribArray(1);
  glVertexAttribPointer(2, 2, GL_FLOAT, GL_FALSE, kVertexStride, reinterpret_cast<const void*>(6 * sizeof(GLfloat)));
  glEnableVertexAttribArray(2);

  LumoConfig& config = Singleton<LumoConfig>::Instance();
  const bool stacked = int32_t(config.width) > int32_t(config.height);
  gl.shader = std::make_unique<LumoShader>(LumoShader::vShader_Combine,
                                           stacked ? LumoShader::fShader_CombineVert : LumoShader::fShader_CombineHori);
  glUseProgram(gl.shader->programId_);
  glUniform1i(glGetUniformLocation(gl.shader->programId_, "texture1"), 0);
  glUniform1i(glGetUniformLocation(gl.shader->programId_, "texture2"), 1);

  DeleteGreenTexture(gl);
  CreateGreenTexture(gl);
}

void LumoImagerIPC::CreateGreenTexture(LoopGl& gl) {
  // The key colour's bytes as the surface shows them: decoded first where it encodes.
  MakeRgbaTexture(&gl.greenTexture, 1, 1, kFillPixel, SurfaceIsSrgb() ? GL_SRGB8_ALPHA8 : GL_RGBA);
  gl.greenShare = gl.share.id;
  LOGI("LumoMRCRender::GenGreenTexutre:%d", int(gl.greenTexture));
}

void LumoImagerIPC::DeleteGreenTexture(LoopGl& gl) {
  if (gl.greenTexture == 0) return;
  if (gl.greenShare != gl.share.id) {
    // Of another share group: its name here may be one of the engine's textures.
    LOGI("LumoImagerIPC: the fill texture of the previous engine context is dropped");
    gl.greenTexture = 0;
    return;
  }
  glDeleteTextures(1, &gl.greenTexture);
  LOGI("LumoMRCRender::DeleteGreenTexture:%d", int(gl.greenTexture));
  gl.greenTexture = 0;
}

void LumoImagerIPC::RenderFrame(LoopGl& gl, FrameRing& ring, long deadlineNs) {
  if (gl.eglCore == nullptr) return;
  const int mode = ring.used.load(std::memory_order_acquire) ? kModeCompleted : kModeLive;
  if (mode != gl.mode) {
    gl.mode = mode;
    if (mode == kModeCompleted) {
      LOGI("LumoImagerIPC: frames from the engine's completed cameras (render event 1), at their content time");
    } else {
      LOGI("LumoImagerIPC: frames from the live camera textures (no render event 1), at their deadline");
    }
  }
  GLuint back = backTexture_, front = frontTexture_;
  int64_t presentationNs = deadlineNs;
  Slot* slot = nullptr;
  if (mode == kModeCompleted) {
    slot = TakeNewestSlot(ring, gl.share.id);
    if (slot == nullptr) return;  // no new frame: a recorder repeats the last one
    if (slot->contentNs <= gl.lastPresentedNs) {
      ReturnSlot(ring, *slot, nullptr);
      return;
    }
    // GPU-side: the draw below reads the copy only once it is complete.
    glWaitSync(slot->ready, 0, GL_TIMEOUT_IGNORED);
    back = slot->texture[0];
    front = slot->texture[1];
    presentationNs = slot->contentNs;
  } else if (presentationNs <= gl.lastPresentedNs) {
    return;
  }
  glClearColor(0.2f, 0.3f, 0.3f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, back);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, front != 0 ? front : gl.greenTexture);
  glUseProgram(gl.shader ? gl.shader->programId_ : 0);
  glBindVertexArray(gl.vao);
  glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_INT, nullptr);
  CheckGlError(__FILE__, __LINE__);
  if (slot != nullptr) {
    // Unbound before the engine may delete or remake the copies.
    glBindTexture(GL_TEXTURE_2D, 0);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  GLsync released = slot != nullptr ? glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0) : nullptr;
  gl.eglCore->setPresentationTime(gl.windowSurface, presentationNs);
  gl.lastPresentedNs = presentationNs;
  framesRendered_ = framesRendered_ + 1;
  // The swap flushes the release fence before the engine can wait on it.
  // After it only the loop's own objects are touched (it may return after
  // the instance is gone).
  gl.eglCore->swapBuffers(gl.windowSurface);
  if (slot != nullptr) ReturnSlot(ring, *slot, released);
}

void LumoImagerIPC::ReleaseEgl(LoopGl& gl) {
  LOGI("LumoImagerIPC::ReleaseEgl %p", static_cast<void*>(gl.eglCore.get()));
  // Program and buffers first, while this context is still current: they
  // belong to the host's share group and would outlive it.
  if (gl.shader != nullptr) {
    if (gl.shader->programId_ != 0) glDeleteProgram(gl.shader->programId_);
    gl.shader.reset();
  }
  if (gl.vao != 0) {
    glDeleteVertexArrays(1, &gl.vao);
    glDeleteBuffers(1, &gl.vbo);
    glDeleteBuffers(1, &gl.ebo);
    gl.vao = 0;
    gl.vbo = 0;
    gl.ebo = 0;
  }
  if (gl.eglCore != nullptr) {
    gl.eglCore->releaseSurface(gl.windowSurface);
    gl.windowSurface = EGL_NO_SURFACE;
    gl.eglCore->release();
    gl.eglCore.reset();
  }
}

void LoadTestTexutre(std::string path, unsigned int* texture) {
  stbi_set_flip_vertically_on_load(1);
  int width = 0, height = 0, channels = 0;
  // Opened here, close-on-exec (stb_image's own fopen is not).
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(DevicePath(path.c_str()).c_str(), "rbe"), &std::fclose);
  std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
      file ? stbi_load_from_file(file.get(), &width, &height, &channels, 4) : nullptr, &stbi_image_free);
  if (pixels == nullptr) {
    const char* reason = file ? stbi_failure_reason() : "cannot open it";
    LOGE("LoadTestTexutre: cannot decode %s: %s", path.c_str(), reason != nullptr ? reason : "no reason given");
    if (texture != nullptr) *texture = 0;
    return;
  }
  MakeRgbaTexture(texture, width, height, pixels.get());
}

LUMO_EXPORT UnityRenderingEvent GetRenderEventFunc() { return OnRenderEvent; }

LUMO_EXPORT void SetCameraTexture(int backTexture, int frontTexture, int colorSpace) {
  LOGI("SetCameraTexture %d   %d   %d", backTexture, frontTexture, colorSpace);
  Singleton<LumoImagerIPC>::Instance().SetCameraTexture(GLuint(backTexture), GLuint(frontTexture), colorSpace);
}

LUMO_EXPORT void Java_com_lumo_mrctool_MRCPresentation_OnMRCSurfaceChanged(JNIEnv* env, jobject, jobject surface, jint,
                                                                           jint width, jint height) {
  LOGI("LumoImagerIPC OnMRCSurfaceChanged: w:%d h:%d", int(width), int(height));
  // The platform aborts on a null Surface: none means no surface.
  if (surface == nullptr) LOGI("LumoImagerIPC OnMRCSurfaceChanged: no Surface, as if it were destroyed");
  ANativeWindow* window = surface != nullptr ? ANativeWindow_fromSurface(env, surface) : nullptr;
  Singleton<LumoImagerIPC>::Instance().SetSurface(window);
}

LUMO_EXPORT void Java_com_lumo_mrctool_MRCPresentation_OnMRCSurfaceDestroyed(JNIEnv*, jobject) {
  LOGI("LumoImagerIPC OnMRCSurfaceDestroyed");
  Singleton<LumoImagerIPC>::Instance().SetSurface(nullptr);
}
