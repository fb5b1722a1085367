// An X11 window of the program's own on $DISPLAY, the display that EGL's
// default display draws to: the presentation surface the host hands to the
// plugin (its id travels as Surface.mNativeObject), read back with XGetImage.
// The window keeps its contents when other windows cover it (backing store),
// so that parallel pixel tests do not disturb each other.
//
// Threads: one X connection per window, used only by the thread that made it
// (the plugin's EGL draws into the window through Mesa's own connection).
// Ownership: owns the X connection and the window. X errors are recorded
// for Capture to report instead of ending the process (Xlib's default).
#pragma once

#include <android/native_window.h>
#include <jni.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct _XDisplay;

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
  // Opens $DISPLAY, makes a width x height window of a fixed size and waits
  // until it is mapped; ok() tells whether it worked (error() says why not).
  X11Window(int width, int height, const std::string& title = "lumo");
  ~X11Window();
  X11Window(const X11Window&) = delete;
  X11Window& operator=(const X11Window&) = delete;

  bool ok() const { return window_ != 0; }
  const std::string& error() const { return error_; }
  unsigned long id() const { return window_; }
  int width() const { return width_; }
  int height() const { return height_; }
  std::string displayName() const;

  // What the window shows now; an empty picture (and `error` filled when
  // given) when the server gives no image.
  Picture Capture(std::string* error = nullptr) const;
  // Captures until `done` holds or the time-out passes; returns the last picture.
  Picture WaitFor(const std::function<bool(const Picture&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(60000)) const;

 private:
  _XDisplay* display_ = nullptr;
  unsigned long window_ = 0;
  int width_;
  int height_;
  std::string error_;
};

// A new android.view.Surface (local reference) whose mNativeObject is `xid`.
jobject NewSurface(JNIEnv* env, unsigned long xid);
// ANativeWindow_fromSurface of such a surface: a window reference of the caller's.
ANativeWindow* NewNativeWindow(JNIEnv* env, unsigned long xid);

// Writes RGB (3 channels) or RGBA (4) rows, top first, as a PNG file.
bool WritePng(const std::string& path, const uint8_t* pixels, int width, int height, int channels);

// Where programs put the pictures they capture: <build dir>/compositor-frames/<name>.png.
std::string FramePath(const std::string& name);
