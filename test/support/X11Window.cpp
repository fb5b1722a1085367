/*
 * Opens a window on an X connection of its own and turns its contents into packed RGB pictures
 * that tests poll, compare and save. The window's id is what links it to the code under test:
 * wrapped in a Java Surface and then an ANativeWindow, it names the drawing target. A failed open
 * or capture shows up as an error text or an empty picture, not as an exception.
 */
#include "X11Window.h"

#include <X11/Xutil.h>
#include <android/native_window_jni.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

std::string ToString(const Rgb& c) {
  char text[32];
  std::snprintf(text, sizeof(text), "(%d, %d, %d)", c.r, c.g, c.b);
  return text;
}

bool Near(const Rgb& a, const Rgb& b, int tolerance) {
  // The channels are promoted to int before subtracting, so 10 - 12 gives -2 and a distance of 2
  // rather than wrapping round.
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

Rgb Picture::At(int x, int y) const {
  // Outside the picture, and anywhere in an empty one, the answer is black, which a caller cannot
  // tell from a black pixel.
  if (x < 0 || y < 0 || x >= width || y >= height) return {0, 0, 0};
  // Rows are packed without padding: in a picture 64 wide, (2, 1) starts at byte (64 + 2) * 3 =
  // 198.
  const size_t i = (static_cast<size_t>(y) * width + x) * 3;
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

bool Picture::SavePng(const std::string& path) const {
  if (rgb.empty()) return false;
  return stbi_write_png(path.c_str(), width, height, 3, rgb.data(), width * 3) != 0;
}

X11Window::X11Window(int width, int height) : width_(width), height_(height) {
  display_ = XOpenDisplay(nullptr);
  if (display_ == nullptr) {
    error_ = "cannot open the X display (DISPLAY unset? run the tests with ./run test)";
    return;
  }
  const int screen = DefaultScreen(display_);
  XSetWindowAttributes attributes{};
  attributes.backing_store = Always;
  attributes.background_pixel = BlackPixel(display_, screen);
  // Keeps a window manager from moving, resizing or decorating the window, so its size stays as
  // requested.
  attributes.override_redirect = True;
  window_ = XCreateWindow(display_, RootWindow(display_, screen), 0, 0, width, height, 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWBackingStore | CWBackPixel | CWOverrideRedirect, &attributes);
  XMapWindow(display_, window_);
  // Waits until the server has handled the requests above; another connection may then use the
  // window's id.
  XSync(display_, False);
}

X11Window::~X11Window() {
  if (display_ == nullptr) return;
  if (window_ != 0) XDestroyWindow(display_, window_);
  XCloseDisplay(display_);
}

Picture X11Window::Capture() const {
  Picture picture;
  if (!ok()) return picture;
  XSync(display_, False);
  XImage* image = XGetImage(display_, window_, 0, 0, width_, height_, AllPlanes, ZPixmap);
  if (image == nullptr) return picture;
  picture.width = width_;
  picture.height = height_;
  picture.rgb.resize(static_cast<size_t>(width_) * height_ * 3);
  // Scales one channel to 0..255 whatever its width in the pixel. With mask 0xf800 the shift is 11
  // and max is 31, so a field of 31 gives 255 and 15 gives 123.
  auto channel = [](unsigned long pixel, unsigned long mask) {
    // Without this return the shift loop would find no set bit to stop at.
    if (mask == 0) return uint8_t(0);
    int shift = 0;
    while (((mask >> shift) & 1) == 0) ++shift;
    const unsigned long max = mask >> shift;
    return uint8_t(((pixel & mask) >> shift) * 255 / max);
  };
  for (int y = 0; y < height_; ++y) {
    for (int x = 0; x < width_; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      const size_t i = (static_cast<size_t>(y) * width_ + x) * 3;
      picture.rgb[i] = channel(pixel, image->red_mask);
      picture.rgb[i + 1] = channel(pixel, image->green_mask);
      picture.rgb[i + 2] = channel(pixel, image->blue_mask);
    }
  }
  XDestroyImage(image);
  return picture;
}

Picture X11Window::WaitFor(const std::function<bool(const Picture&)>& done, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Picture picture = Capture();
  // Each picture is tested before the clock is read, so the last capture is judged too. After a
  // time-out the returned picture still fails `done`, and the caller has to check it.
  while (!done(picture) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    picture = Capture();
  }
  return picture;
}

jobject NewSurface(JNIEnv* env, unsigned long xid) {
  jclass cls = env->FindClass("android/view/Surface");
  jmethodID ctor = env->GetMethodID(cls, "<init>", "(J)V");
  jobject surface = env->NewObject(cls, ctor, static_cast<jlong>(xid));
  env->DeleteLocalRef(cls);
  return surface;
}

ANativeWindow* NewNativeWindow(JNIEnv* env, unsigned long xid) {
  jobject surface = NewSurface(env, xid);
  ANativeWindow* window = ANativeWindow_fromSurface(env, surface);
  // The native window holds its own reference, so the Surface's local one can go; the caller
  // releases the window with ANativeWindow_release.
  env->DeleteLocalRef(surface);
  return window;
}

std::string FramePath(const std::string& name) {
  const std::string dir = std::string(LUMO_BUILD_DIR) + "/compositor-frames";
  // Fails harmlessly when the folder already exists; only this last level is created.
  mkdir(dir.c_str(), 0755);
  return dir + "/" + name + ".png";
}
