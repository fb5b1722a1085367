// An X11 window of the test's own on $DISPLAY, the display that EGL's default
// display draws to: what a presentation surface shows, read back with
// XGetImage. The window keeps its contents when other tests' windows cover it
// (backing store), so parallel pixel tests do not disturb each other.
//
// Threads: one X connection per window, used by the thread that made it.
#pragma once

#include <X11/Xlib.h>
#include <android/native_window.h>
#include <jni.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct Rgb {
  uint8_t r, g, b;
  bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};
std::string ToString(const Rgb& c);
// Each channel within `tolerance`.
bool Near(const Rgb& a, const Rgb& b, int tolerance = 2);

// A captured picture, rows top first, 3 bytes a pixel.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
  Rgb At(int x, int y) const;
  // Writes a PNG (stb_image_write); false when it could not be written.
  bool SavePng(const std::string& path) const;
};

class X11Window {
 public:
  X11Window(int width, int height);
  ~X11Window();
  X11Window(const X11Window&) = delete;
  X11Window& operator=(const X11Window&) = delete;

  bool ok() const { return window_ != 0; }
  const std::string& error() const { return error_; }
  unsigned long id() const { return window_; }
  int width() const { return width_; }
  int height() const { return height_; }

  Picture Capture() const;
  // Captures until `done` holds or the time-out passes; returns the last picture.
  Picture WaitFor(const std::function<bool(const Picture&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(60000)) const;

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
  int width_;
  int height_;
  std::string error_;
};

// A new android.view.Surface (local reference) whose mNativeObject is `xid`.
jobject NewSurface(JNIEnv* env, unsigned long xid);
// ANativeWindow_fromSurface of such a surface: a window reference of the caller's.
ANativeWindow* NewNativeWindow(JNIEnv* env, unsigned long xid);

// Where tests put the pictures they capture: <build dir>/compositor-frames/<name>.png.
std::string FramePath(const std::string& name);
