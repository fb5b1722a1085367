/*
 * Opens an X11 window that a host program can hand out as a drawing surface, and reads its pixels
 * back so that they can be compared, waited for and saved as PNG. The constructor leaves either a
 * mapped window or an error text, and Capture checks which before it asks the server for an image.
 * WaitFor repeats Capture until a condition holds. The window id links this to the drawing side:
 * NewSurface puts it in a Java Surface, from which NewNativeWindow gets a native window. The X
 * error handler and the last error code are shared by the whole process.
 */
#include "X11Window.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <android/native_window_jni.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "HostJvm.h"

// stb_image_write's PNG writer, private to this file.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace {

// X errors are reported where they matter (XGetImage of a window that is not
// viewable) instead of ending the process, as Xlib's default handler does.
std::atomic<int> gLastXError{0};

int RecordXError(Display*, XErrorEvent* event) {
  gLastXError = event->error_code;
  return 0;
}

// A channel of a pixel value scaled to 8 bits.
uint8_t Channel(unsigned long pixel, unsigned long mask) {
  // With no bit set, the search for the lowest one below would never end.
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1) == 0) ++shift;
  const unsigned long max = mask >> shift;
  // The channel's largest value maps to 255 and the division rounds down: mask 0xF800 gives shift
  // 11 and max 31, so a channel value of 16 becomes 16 * 255 / 31 = 131.
  return uint8_t(((pixel & mask) >> shift) * 255 / max);
}

}  // namespace

std::string ToString(const Rgb& c) {
  char text[32];
  std::snprintf(text, sizeof(text), "(%d, %d, %d)", c.r, c.g, c.b);
  return text;
}

bool Near(const Rgb& a, const Rgb& b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

Rgb Picture::At(int x, int y) const {
  // An empty picture has width 0, so it reads as black everywhere, just like a black pixel.
  if (x < 0 || y < 0 || x >= width || y >= height) return {0, 0, 0};
  const size_t i = (static_cast<size_t>(y) * width + x) * 3;
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

bool Picture::SavePng(const std::string& path) const {
  return !rgb.empty() && WritePng(path, rgb.data(), width, height, 3);
}

bool WritePng(const std::string& path, const uint8_t* pixels, int width, int height, int channels) {
  // Opened here, close-on-exec (stb_image_write's own fopen is not).
  FILE* file = std::fopen(path.c_str(), "wbe");
  if (file == nullptr) return false;
  bool written = true;
  // Captures nothing, so that it converts to the plain function pointer stb takes; the file and
  // the flag travel through the context. A short write only clears the flag, and encoding goes on.
  auto write = [](void* context, void* data, int size) {
    auto* out = static_cast<std::pair<FILE*, bool*>*>(context);
    if (std::fwrite(data, 1, static_cast<size_t>(size), out->first) != static_cast<size_t>(size)) *out->second = false;
  };
  std::pair<FILE*, bool*> context(file, &written);
  const bool encoded = stbi_write_png_to_func(write, &context, width, height, channels, pixels, width * channels) != 0;
  // fclose stands first so that the file is closed even when encoding failed; it also flushes, so
  // a late write error shows here.
  return std::fclose(file) == 0 && encoded && written;
}

X11Window::X11Window(int width, int height, const std::string& title) : width_(width), height_(height) {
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
  attributes.backing_store = Always;
  attributes.background_pixel = BlackPixel(display_, screen);
  // Without this mask no MapNotify would arrive and the wait below would run to its deadline.
  attributes.event_mask = StructureNotifyMask;
  const Window window = XCreateWindow(display_, RootWindow(display_, screen), 0, 0, static_cast<unsigned>(width),
                                      static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                      CWBackingStore | CWBackPixel | CWEventMask, &attributes);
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
  // Polls with a call that does not block, so the 10-second limit holds even if no event comes.
  while (!mapped && std::chrono::steady_clock::now() < deadline) {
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
  // Set last: ok() is true only once the window is mapped. After a failed mapping it stays 0, and
  // the destructor closes just the connection.
  window_ = window;
}

X11Window::~X11Window() {
  if (display_ == nullptr) return;
  if (window_ != 0) XDestroyWindow(display_, window_);
  XCloseDisplay(display_);
}

std::string X11Window::displayName() const { return display_ ? DisplayString(display_) : ""; }

Picture X11Window::Capture(std::string* error) const {
  Picture picture;
  if (!ok()) {
    if (error) *error = error_;
    return picture;
  }
  // Waits for this connection's requests only, not for what EGL draws through its own.
  XSync(display_, False);
  XImage* image = XGetImage(display_, window_, 0, 0, static_cast<unsigned>(width_), static_cast<unsigned>(height_),
                            AllPlanes, ZPixmap);
  if (image == nullptr) {
    if (error) *error = "XGetImage gave no image of the window (X error " + std::to_string(gLastXError.load()) + ")";
    return picture;
  }
  picture.width = width_;
  picture.height = height_;
  picture.rgb.resize(static_cast<size_t>(width_) * height_ * 3);
  for (int y = 0; y < height_; ++y) {
    for (int x = 0; x < width_; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      uint8_t* out = &picture.rgb[(static_cast<size_t>(y) * width_ + x) * 3];
      // The masks come from the image itself, so the channel order follows the window's pixel
      // format.
      out[0] = Channel(pixel, image->red_mask);
      out[1] = Channel(pixel, image->green_mask);
      out[2] = Channel(pixel, image->blue_mask);
    }
  }
  XDestroyImage(image);
  return picture;
}

Picture X11Window::WaitFor(const std::function<bool(const Picture&)>& done, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Captures at least once, even with a zero time-out. The returned picture has been through
  // `done`, but a caller must test it again to tell success from a time-out.
  Picture picture = Capture();
  while (!done(picture) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    picture = Capture();
  }
  return picture;
}

jobject NewSurface(JNIEnv* env, unsigned long xid) {
  jclass cls = HostJvm::FindAppClass(env, "android/view/Surface");
  jmethodID ctor = env->GetMethodID(cls, "<init>", "(J)V");
  jobject surface = env->NewObject(cls, ctor, static_cast<jlong>(xid));
  if (env->ExceptionCheck()) surface = nullptr;  // left pending for the caller
  env->DeleteLocalRef(cls);
  return surface;
}

ANativeWindow* NewNativeWindow(JNIEnv* env, unsigned long xid) {
  jobject surface = NewSurface(env, xid);
  if (surface == nullptr) return nullptr;
  ANativeWindow* window = ANativeWindow_fromSurface(env, surface);
  // The native window holds a copy of the id, so it does not need the Surface any longer.
  env->DeleteLocalRef(surface);
  return window;
}

std::string FramePath(const std::string& name) {
  const std::string dir = std::string(LUMO_BUILD_DIR) + "/compositor-frames";
  // Fails harmlessly when the folder exists; it makes one level only, so the build folder must be
  // there already.
  mkdir(dir.c_str(), 0755);
  return dir + "/" + name + ".png";
}
