#include "LumoImagerIPC.h"

#include <android/native_window_jni.h>

#include <chrono>
#include <cstdio>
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

constexpr auto kFramePause = std::chrono::milliseconds(40);
// How long the destructor at exit gives a running loop to end and release.
constexpr auto kExitWait = std::chrono::seconds(5);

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

// A new 2D texture in *name, bound to the active unit: clamped, linear, RGBA8 pixels at level 0.
void MakeRgbaTexture(GLuint* name, GLsizei width, GLsizei height, const void* pixels) {
  glGenTextures(1, name);
  glBindTexture(GL_TEXTURE_2D, *name);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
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

LumoImagerIPC::LumoImagerIPC() { Singleton<LumoJavaPlugin>::Instance().EnableMRC(true); }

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
    idle = control.changed.wait_for(lock, kExitWait, [&control] { return !control.loopActive; });
  }
  if (!idle) {
    LOGE("LumoImagerIPC: the render loop did not end at exit; its EGL objects are left to the process");
    (void)eglCore_.release();
    (void)shader_.release();
    return;
  }
  ReleaseEgl();
  ANativeWindow* window = window_.exchange(nullptr);
  if (window != nullptr) ANativeWindow_release(window);
}

void LumoImagerIPC::Init() {
  LOGI("LumoImagerIPC::Init");
  sharedContext_ = eglGetCurrentContext();
}

void LumoImagerIPC::UpdateFrame() {}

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
  {
    std::lock_guard<std::mutex> lock(control.mutex);
    previous = window_.exchange(window);
    generation = control.generation.fetch_add(1, std::memory_order_acq_rel) + 1;
    running_.store(false, std::memory_order_release);
  }
  // A running loop stops after its current frame; a queued one will not start.
  control.changed.notify_all();
  if (previous != nullptr) ANativeWindow_release(previous);
  if (window == nullptr) return;

  // The loop holds a reference of its own until its window surface is gone.
  ANativeWindow_acquire(window);
  WindowRef ref(window);
  Singleton<ThreadManager>::Instance().CommitWork([this, control = loop_, generation, ref = std::move(ref)]() mutable {
    RunRenderLoop(control, generation, std::move(ref));
  });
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

bool LumoImagerIPC::KeepRunning(const LoopControl& control, uint64_t generation) const {
  return running_.load(std::memory_order_acquire) && control.generation.load(std::memory_order_acquire) == generation;
}

void LumoImagerIPC::PauseBetweenFrames(LoopControl& control, uint64_t generation) {
  std::unique_lock<std::mutex> lock(control.mutex);
  control.changed.wait_for(lock, kFramePause, [&] { return !KeepRunning(control, generation); });
}

void LumoImagerIPC::RunRenderLoop(const std::shared_ptr<LoopControl>& control, uint64_t generation, WindowRef window) {
  const LoopStart start = BeginLoop(*control, generation);
  if (start != LoopStart::kRun) {
    // The surface went away (or was replaced) before this task ran: no EGL, no frame.
    if (start == LoopStart::kNoWindow) LOGE("SurfaceWindow is null, Call initMediaCodec before InitEGL. ");
    return;
  }
  try {
    InitEGL(window.get(), sharedContext_);
    if (eglCore_ != nullptr) {
      CreateCombinePogram();
      running_.store(true, std::memory_order_release);
      while (KeepRunning(*control, generation)) {
        Singleton<TimeUtil>::Instance().UpdateCurrentTime();
        RenderFrame(0);
        PauseBetweenFrames(*control, generation);
      }
    }
  } catch (...) {
    LOGE("LumoImagerIPC::Init() Error!");
  }
  // A stop during setup came before running_ was set; the loop is over either way.
  running_.store(false, std::memory_order_release);
  // Released here, on the thread where the context is current, so that the
  // next loop never finds a stale EglCore or window surface.
  ReleaseEgl();
  window.reset();
  EndLoop(*control);
}

void LumoImagerIPC::InitEGL(ANativeWindow* window, EGLContext sharedContext) {
  LOGI("LumoImagerIPC::InitEGL window:%p   sharedContext:%p", static_cast<void*>(window), sharedContext);
  if (window == nullptr || window_.load() == nullptr) {
    LOGE("SurfaceWindow is null, Call initMediaCodec before InitEGL. ");
    return;
  }
  if (eglCore_ != nullptr) return;
  // Recordable, no ES 3 attempt: the version-2 request still yields an ES 3
  // capable context, and only that attempt shares the host's objects.
  auto core = std::make_unique<EglCore>(sharedContext, EglCore::kRecordable);
  EGLSurface surface = EGL_NO_SURFACE;
  const char* failure = nullptr;
  if (core->context() == EGL_NO_CONTEXT) {
    failure = "no EGL context";
  } else if ((surface = core->createWindowSurface(window, colorSpace_)) == EGL_NO_SURFACE) {
    failure = "no window surface";
  } else {
    core->makeCurrent(surface);
    if (!core->isCurrent(surface)) failure = "the context cannot be made current";
  }
  if (failure != nullptr) {
    // Frames would draw into nothing: give back what was made, here on the
    // loop's thread, and leave eglCore_ null so that the loop ends.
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
  eglCore_ = std::move(core);
  windowSurface_ = surface;
  LOGI("LumoImagerIPC::InitEGL Ok %p", static_cast<void*>(eglCore_.get()));
}

void LumoImagerIPC::CreateCombinePogram() {
  LOGI("LumoImagerIPC::CreateCombinePogram");
  glGenVertexArrays(1, &vao_);
  glGenBuffers(1, &vbo_);
  glGenBuffers(1, &ebo_);

  glBindVertexArray(vao_);
  glBindBuffer(GL_ARRAY_BUFFER, vbo_);
  glBufferData(GL_ARRAY_BUFFER, sizeof(kQuad), kQuad, GL_STATIC_DRAW);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, ebo_);
  glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof(kQuadIndices), kQuadIndices, GL_STATIC_DRAW);

  glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, kVertexStride, reinterpret_cast<const void*>(0));
  glEnableVertexAttribArray(0);
  glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, kVertexStride, reinterpret_cast<const void*>(3 * sizeof(GLfloat)));
  glEnableVertexAttribArray(1);
  glVertexAttribPointer(2, 2, GL_FLOAT, GL_FALSE, kVertexStride, reinterpret_cast<const void*>(6 * sizeof(GLfloat)));
  glEnableVertexAttribArray(2);

  LumoConfig& config = Singleton<LumoConfig>::Instance();
  const bool stacked = int32_t(config.width) > int32_t(config.height);
  shader_ = std::make_unique<LumoShader>(LumoShader::vShader_Combine,
                                         stacked ? LumoShader::fShader_CombineVert : LumoShader::fShader_CombineHori);
  glUseProgram(shader_->programId_);
  glUniform1i(glGetUniformLocation(shader_->programId_, "texture1"), 0);
  glUniform1i(glGetUniformLocation(shader_->programId_, "texture2"), 1);

  DeleteGreenTexture();
  CreateGreenTexture();
}

void LumoImagerIPC::CreateGreenTexture() {
  MakeRgbaTexture(&greenTexture_, 1, 1, kFillPixel);
  LOGI("LumoMRCRender::GenGreenTexutre:%d", int(greenTexture_));
}

void LumoImagerIPC::DeleteGreenTexture() {
  if (greenTexture_ == 0) return;
  glDeleteTextures(1, &greenTexture_);
  LOGI("LumoMRCRender::DeleteGreenTexture:%d", int(greenTexture_));
  greenTexture_ = 0;
}

void LumoImagerIPC::RenderFrame(long) {
  if (eglCore_ == nullptr) return;
  glClearColor(0.2f, 0.3f, 0.3f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, backTexture_);
  glActiveTexture(GL_TEXTURE1);
  const GLuint front = frontTexture_;
  glBindTexture(GL_TEXTURE_2D, front != 0 ? front : greenTexture_);
  glUseProgram(shader_ ? shader_->programId_ : 0);
  glBindVertexArray(vao_);
  glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_INT, nullptr);
  CheckGlError(__FILE__, __LINE__);
  eglCore_->swapBuffers(windowSurface_);
  framesRendered_ = framesRendered_ + 1;
}

void LumoImagerIPC::ReleaseEgl() {
  LOGI("LumoImagerIPC::ReleaseEgl %p", static_cast<void*>(eglCore_.get()));
  // Program and buffers first, while this context is still current: they
  // belong to the host's share group and would outlive it.
  if (shader_ != nullptr) {
    if (shader_->programId_ != 0) glDeleteProgram(shader_->programId_);
    shader_.reset();
  }
  if (vao_ != 0) {
    glDeleteVertexArrays(1, &vao_);
    glDeleteBuffers(1, &vbo_);
    glDeleteBuffers(1, &ebo_);
    vao_ = 0;
    vbo_ = 0;
    ebo_ = 0;
  }
  if (eglCore_ != nullptr) {
    eglCore_->releaseSurface(windowSurface_);
    windowSurface_ = EGL_NO_SURFACE;
    eglCore_->release();
    eglCore_.reset();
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
  ANativeWindow* window = ANativeWindow_fromSurface(env, surface);
  Singleton<LumoImagerIPC>::Instance().SetSurface(window);
}

LUMO_EXPORT void Java_com_lumo_mrctool_MRCPresentation_OnMRCSurfaceDestroyed(JNIEnv*, jobject) {
  LOGI("LumoImagerIPC OnMRCSurfaceDestroyed");
  Singleton<LumoImagerIPC>::Instance().SetSurface(nullptr);
}
