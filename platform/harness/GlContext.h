// An OpenGL ES 3 context of the host's own, current on the thread that made
// it: a small pbuffer on EGL's default display. It plays the host engine's
// render context (textures the plugin samples or reads back live in its share
// group).
//
// Threads: made, used and destroyed on one thread. Ownership: owns the
// context and its surface; the display is initialised and never terminated:
// on Mesa eglTerminate ends the display for every context of the process.
#pragma once

#include <EGL/egl.h>
#include <GLES3/gl3.h>

#include <cstdint>
#include <string>
#include <vector>

class GlContext {
 public:
  // Makes the context current on the calling thread; ok() tells whether it worked.
  explicit GlContext(int width = 16, int height = 16);
  ~GlContext();
  GlContext(const GlContext&) = delete;
  GlContext& operator=(const GlContext&) = delete;

  bool ok() const { return context_ != EGL_NO_CONTEXT && current_; }
  EGLDisplay display() const { return display_; }
  EGLContext context() const { return context_; }
  EGLSurface surface() const { return surface_; }
  std::string error() const { return error_; }

 private:
  EGLDisplay display_ = EGL_NO_DISPLAY;
  EGLContext context_ = EGL_NO_CONTEXT;
  EGLSurface surface_ = EGL_NO_SURFACE;
  bool current_ = false;
  std::string error_;
};

// A new RGBA8 2D texture of width x height; `pixels` holds rows bottom first
// (GL order), 4 bytes a pixel. Linear filtering, clamped.
// `internalFormat` GL_RGBA8 by default (GL_SRGB8_ALPHA8: the pixels are sRGB-encoded).
GLuint MakeTexture(int width, int height, const std::vector<uint8_t>& pixels, GLenum internalFormat = GL_RGBA8);
// A texture filled with one colour.
GLuint MakeSolidTexture(int width, int height, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255);
// Reads a texture back through a framebuffer of its own (rows bottom first).
std::vector<uint8_t> ReadTexture(GLuint texture, int width, int height);
