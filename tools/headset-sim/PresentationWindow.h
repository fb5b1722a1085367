// The presentation window that the host's Java side hands to the plugin: an
// X11 window on the display that EGL's default display uses (Xvfb in the
// demo). Its id travels as Surface.mNativeObject.
//
// Threads: the host's main thread makes, captures and destroys it; the X
// connection is this object's own and is used on that thread only (the
// plugin's EGL draws into the window through Mesa's connection).
// Ownership: owns the X connection and the window.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct _XDisplay;

class PresentationWindow {
 public:
  // Opens $DISPLAY, makes a width x height window and waits until it is mapped.
  PresentationWindow(int width, int height, const std::string& title);
  ~PresentationWindow();
  PresentationWindow(const PresentationWindow&) = delete;
  PresentationWindow& operator=(const PresentationWindow&) = delete;

  bool ok() const { return window_ != 0; }
  const std::string& error() const { return error_; }
  unsigned long xid() const { return window_; }
  int width() const { return width_; }
  int height() const { return height_; }
  std::string displayName() const;

  // What the window shows now (XGetImage), as RGB rows top first; false and
  // `error` filled when the server gives no image.
  bool Capture(std::vector<uint8_t>* rgb, std::string* error);

 private:
  _XDisplay* display_ = nullptr;
  unsigned long window_ = 0;
  int width_ = 0;
  int height_ = 0;
  std::string error_;
};

// Writes RGB (3 channels) or RGBA (4) rows, top first, as a PNG file.
bool WritePng(const std::string& path, const uint8_t* pixels, int width, int height, int channels);
