/*
 * Sets up an off-screen OpenGL ES context in stages and moves RGBA pixels into and out of
 * textures. The constructor stops at the first stage that fails and records why in error_, leaving
 * later handles at their empty values, which the destructor uses to tell what to release. The
 * texture functions take no context argument: they act on the one current on the calling thread,
 * so a GlContext must have come up there first.
 */
#include "GlContext.h"

GlContext::GlContext(int width, int height) {
  display_ = eglGetDisplay(EGL_DEFAULT_DISPLAY);
  EGLint major = 0, minor = 0;
  if (display_ == EGL_NO_DISPLAY || !eglInitialize(display_, &major, &minor)) {
    error_ = "cannot initialise EGL's default display";
    return;
  }
  const EGLint configAttribs[] = {EGL_RED_SIZE,
                                  8,
                                  EGL_GREEN_SIZE,
                                  8,
                                  EGL_BLUE_SIZE,
                                  8,
                                  EGL_ALPHA_SIZE,
                                  8,
                                  EGL_RENDERABLE_TYPE,
                                  0x40 /* EGL_OPENGL_ES3_BIT_KHR */,
                                  EGL_SURFACE_TYPE,
                                  EGL_PBUFFER_BIT,
                                  EGL_NONE};
  EGLConfig config = nullptr;
  EGLint count = 0;
  // eglChooseConfig can succeed and still match nothing, so the count is tested as well as the
  // result.
  if (!eglChooseConfig(display_, configAttribs, &config, 1, &count) || count < 1) {
    error_ = "EGL offers no OpenGL ES 3 pbuffer configuration";
    return;
  }
  // The bound API is per-thread state that decides which kind of context eglCreateContext makes,
  // so it is set first.
  eglBindAPI(EGL_OPENGL_ES_API);
  const EGLint contextAttribs[] = {EGL_CONTEXT_CLIENT_VERSION, 3, EGL_NONE};
  context_ = eglCreateContext(display_, config, EGL_NO_CONTEXT, contextAttribs);
  if (context_ == EGL_NO_CONTEXT) {
    error_ = "eglCreateContext failed";
    return;
  }
  const EGLint surfaceAttribs[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
  surface_ = eglCreatePbufferSurface(display_, config, surfaceAttribs);
  if (surface_ == EGL_NO_SURFACE) {
    error_ = "eglCreatePbufferSurface failed";
    return;
  }
  current_ = eglMakeCurrent(display_, surface_, surface_, context_) == EGL_TRUE;
  if (!current_) error_ = "eglMakeCurrent failed";
}

// Unbinds before destroying, because EGL puts off destroying a surface or context that is still
// current. After a failed pbuffer, for example, only the context is destroyed.
GlContext::~GlContext() {
  if (display_ == EGL_NO_DISPLAY) return;
  if (current_) eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  if (surface_ != EGL_NO_SURFACE) eglDestroySurface(display_, surface_);
  if (context_ != EGL_NO_CONTEXT) eglDestroyContext(display_, context_);
  eglReleaseThread();
}

// Non-empty pixels must hold width * height * 4 bytes, 1024 for 16 x 16; an empty vector allocates
// storage with undefined contents. The 2D binding is left at 0.
GLuint MakeTexture(int width, int height, const std::vector<uint8_t>& pixels, GLenum internalFormat) {
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // The default minifying filter expects mipmaps; with level 0 alone the texture would be
  // incomplete.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexImage2D(GL_TEXTURE_2D, 0, GLint(internalFormat), width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
               pixels.empty() ? nullptr : pixels.data());
  glBindTexture(GL_TEXTURE_2D, 0);
  return texture;
}

GLuint MakeSolidTexture(int width, int height, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
  for (size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = r;
    pixels[i + 1] = g;
    pixels[i + 2] = b;
    pixels[i + 3] = a;
  }
  return MakeTexture(width, height, pixels);
}

// Leaves framebuffer 0 bound and the pack alignment at 1, whatever they were before.
std::vector<uint8_t> ReadTexture(GLuint texture, int width, int height) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
  GLuint fbo = 0;
  glGenFramebuffers(1, &fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &fbo);
  return pixels;
}
