/*
 * Opens a fixed-size X11 window and reads its pixels back as RGB. The constructor sets window_
 * only once the server has mapped the window; until then Capture fails with the constructor's
 * error_. Capture converts the server's pixel format through the image's colour masks, and
 * WritePng stores such packed pixels in a file.
 */
#include "PresentationWindow.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

// stb_image_write's PNG writer, private to this file.
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb_image_write.h>
#pragma GCC diagnostic pop

namespace {

// X errors are reported where they matter (XGetImage of a window that is not
// viewable) instead of ending the process, as Xlib's default handler does.
std::atomic<int> gLastXError{0};

int RecordXError(Display*, XErrorEvent* event) {
  gLastXError = event->error_code;
  return 0;
}

// The position of the mask's lowest set bit: 0xFF0000 gives 16. The zero test keeps an empty mask
// from looping forever.
int ShiftOf(unsigned long mask) {
  int shift = 0;
  while (mask != 0 && (mask & 1) == 0) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

// A channel of a pixel value scaled to 8 bits.
uint8_t Channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  // The channel's largest value. For mask 0xF800 it is 31, so a channel value of 31 becomes 255
  // and 16 becomes 16 * 255 / 31 = 131.
  const unsigned long max = mask >> ShiftOf(mask);
  return static_cast<uint8_t>(((pixel & mask) >> ShiftOf(mask)) * 255 / max);
}

}  // namespace

PresentationWindow::PresentationWindow(int width, int height, const std::string& title)
    : width_(width), height_(height) {
  // The handler is process-wide, so it also covers X errors from other code in this process.
  XSetErrorHandler(RecordXError);
  display_ = XOpenDisplay(nullptr);
  if (display_ == nullptr) {
    const char* name = std::getenv("DISPLAY");
    error_ = name == nullptr || *name == '\0'
                 ? std::string("cannot open an X display: DISPLAY is not set")
                 : "cannot open the X display \"" + std::string(name) +
                       "\" (from DISPLAY): no X server answers there; start one or unset DISPLAY";
    return;
  }
  const int screen = DefaultScreen(display_);
  XSetWindowAttributes attributes{};
  attributes.background_pixel = BlackPixel(display_, screen);
  // Without this mask the server would not send the MapNotify that the loop below waits for.
  attributes.event_mask = StructureNotifyMask;
  const Window window = XCreateWindow(display_, RootWindow(display_, screen), 0, 0, static_cast<unsigned>(width),
                                      static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                      CWBackPixel | CWEventMask, &attributes);
  XStoreName(display_, window, title.c_str());
  // A fixed size: the compositor draws at the size the surface had when it started.
  XSizeHints hints{};
  hints.flags = PMinSize | PMaxSize;
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  XSetWMNormalHints(display_, window, &hints);
  XMapWindow(display_, window);
  XFlush(display_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool mapped = false;
  while (!mapped && std::chrono::steady_clock::now() < deadline) {
    // The check does not block, so the loop can keep its ten-second deadline, sleeping 5 ms
    // between tries.
    XEvent event;
    while (XCheckTypedWindowEvent(display_, window, MapNotify, &event)) mapped = true;
    if (!mapped) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!mapped) {
    XDestroyWindow(display_, window);
    error_ = "the X server did not map the window";
    return;
  }
  XSync(display_, False);
  // Set last: a nonzero window_ means a mapped window, and the destructor does not destroy again
  // one that failed to map.
  window_ = window;
}

PresentationWindow::~PresentationWindow() {
  if (display_ == nullptr) return;
  if (window_ != 0) XDestroyWindow(display_, window_);
  XCloseDisplay(display_);
}

std::string PresentationWindow::displayName() const { return display_ ? DisplayString(display_) : ""; }

bool PresentationWindow::Capture(std::vector<uint8_t>* rgb, std::string* error) {
  if (window_ == 0) {
    *error = error_;
    return false;
  }
  // Waits until the server has handled the requests sent so far, so that the image reflects them.
  XSync(display_, False);
  XImage* image = XGetImage(display_, window_, 0, 0, static_cast<unsigned>(width_), static_cast<unsigned>(height_),
                            AllPlanes, ZPixmap);
  if (image == nullptr) {
    *error = "XGetImage gave no image of the window (X error " + std::to_string(gLastXError.load()) + ")";
    return false;
  }
  // Resized only after the image was obtained, so a failed capture leaves the caller's buffer as
  // it was.
  rgb->resize(static_cast<size_t>(width_) * height_ * 3);
  for (int y = 0; y < height_; ++y) {
    for (int x = 0; x < width_; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      // Rows are packed without padding: at width 720, pixel x 2, y 1 starts at byte (720 + 2) * 3
      // = 2166.
      uint8_t* out = rgb->data() + (static_cast<size_t>(y) * width_ + x) * 3;
      out[0] = Channel(pixel, image->red_mask);
      out[1] = Channel(pixel, image->green_mask);
      out[2] = Channel(pixel, image->blue_mask);
    }
  }
  XDestroyImage(image);
  return true;
}

bool WritePng(const std::string& path, const uint8_t* pixels, int width, int height, int channels) {
  // The last argument is the row stride in bytes, so the rows must be packed without padding. The
  // writer returns 0 on failure.
  return stbi_write_png(path.c_str(), width, height, channels, pixels, width * channels) != 0;
}
