// The host side of the compositor's JVM-hosted tests: the plugin loaded by the
// VM and set up with the activity, the host engine's render thread with two
// camera textures, and the render event that lends its context to the imager.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "HostDevice.h"
#include "JvmHost.h"
#include "LogCapture.h"
#include "LumoImagerIPC.h"
#include "LumoMRCTool.h"
#include "RenderThread.h"
#include "TempDir.h"
#include "X11Window.h"

// The four blocks of a camera texture as the picture shows them.
struct Quadrants {
  Rgb bottomLeft, bottomRight, topLeft, topRight;
};
inline const Quadrants kBackPicture = {{200, 0, 0}, {0, 0, 200}, {200, 200, 0}, {200, 0, 200}};
inline const Quadrants kFrontPicture = {{0, 200, 0}, {0, 200, 200}, {100, 100, 100}, {250, 150, 50}};
inline const Rgb kFillColour = {22, 255, 39};
inline const Rgb kClearColour = {51, 76, 76};  // (0.2, 0.3, 0.3) in 8 bits

// A point of the presentation window as fractions of its width and height
// (y from the top, as XGetImage returns rows) and the colour expected there.
struct Probe {
  float x, y;
  Rgb colour;
  std::string what;
};

// The probes of one texture squeezed into a rectangle of the window (fractions).
inline std::vector<Probe> ProbesOf(const Quadrants& q, float left, float top, float width, float height,
                                   const std::string& name) {
  const float l = left + width / 4, r = left + 3 * width / 4;
  const float t = top + height / 4, b = top + 3 * height / 4;
  return {{l, b, q.bottomLeft, name + " bottom left"},
          {r, b, q.bottomRight, name + " bottom right"},
          {l, t, q.topLeft, name + " top left"},
          {r, t, q.topRight, name + " top right"}};
}

inline std::vector<Probe> FillProbes(float left, float top, float width, float height) {
  std::vector<Probe> probes;
  for (float fx : {0.25f, 0.75f}) {
    for (float fy : {0.25f, 0.75f}) probes.push_back({left + fx * width, top + fy * height, kFillColour, "fill"});
  }
  return probes;
}

// The side-by-side layout of the default (portrait) render size.
inline std::vector<Probe> SideBySide(const Quadrants& left, const Quadrants& right) {
  std::vector<Probe> probes = ProbesOf(left, 0, 0, 0.5f, 1, "left");
  const std::vector<Probe> more = ProbesOf(right, 0.5f, 0, 0.5f, 1, "right");
  probes.insert(probes.end(), more.begin(), more.end());
  return probes;
}

inline Rgb ProbeAt(const Picture& p, const Probe& probe) {
  return p.At(int(probe.x * p.width), int(probe.y * p.height));
}

inline bool Matches(const Picture& p, const std::vector<Probe>& probes) {
  if (p.rgb.empty()) return false;
  for (const Probe& probe : probes) {
    if (!Near(ProbeAt(p, probe), probe.colour)) return false;
  }
  return true;
}

inline std::string Mismatches(const Picture& p, const std::vector<Probe>& probes) {
  std::string out;
  for (const Probe& probe : probes) {
    const Rgb got = ProbeAt(p, probe);
    if (!Near(got, probe.colour))
      out += probe.what + ": want " + ToString(probe.colour) + " got " + ToString(got) + "\n";
  }
  return out;
}

inline std::string PointerText(const void* p) {
  char text[32];
  std::snprintf(text, sizeof(text), "%p", p);
  return text;
}

// Lines starting with `prefix`, waited for until there are `count`.
inline bool WaitForPrefixCount(const std::string& prefix, size_t count,
                               std::chrono::milliseconds timeout = std::chrono::milliseconds(60000)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (logcapture::WithPrefix(prefix).size() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Whether lines starting with `prefixes` appear in this order (others may come
// between) at or after line `from`.
inline bool InOrder(size_t from, const std::vector<std::string>& prefixes) {
  const std::vector<LogLine> lines = logcapture::Lines();
  size_t next = 0;
  for (size_t i = from; i < lines.size() && next < prefixes.size(); ++i) {
    if (lines[i].text.compare(0, prefixes[next].size(), prefixes[next]) == 0) ++next;
  }
  return next == prefixes.size();
}

// Index of the n-th (from 0) line starting with `prefix`, or -1.
inline int IndexOfPrefix(const std::string& prefix, int n = 0) {
  const std::vector<LogLine> lines = logcapture::Lines();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].text.compare(0, prefix.size(), prefix) == 0 && n-- == 0) return int(i);
  }
  return -1;
}

template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds timeout = std::chrono::milliseconds(60000)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The plugin in a VM, as the host loads it; the host's render thread; the two
// camera textures made on it.
class CompositorHost {
 public:
  // `internalFormat` of both cameras: GL_RGBA8, or GL_SRGB8_ALPHA8 as a
  // Linear-colour engine renders them.
  explicit CompositorHost(GLenum internalFormat = GL_RGBA8) {
    logcapture::Install();
    HostDevice_SetStorageRoot(storage_.path().c_str());
    jvm::Start();
    activity_ = jvm::NewActivity("unity");
    jvm::SetCurrentActivity(activity_);
    loadError_ = jvm::LoadPlugin();
    render_.Run([this, internalFormat] {
      back_ = MakeQuadrantTexture(64, kBackPicture.bottomLeft, kBackPicture.bottomRight, kBackPicture.topLeft,
                                  kBackPicture.topRight, internalFormat);
      front_ = MakeQuadrantTexture(64, kFrontPicture.bottomLeft, kFrontPicture.bottomRight, kFrontPicture.topLeft,
                                   kFrontPicture.topRight, internalFormat);
    });
  }

  // Loaded, render thread up: what every test asserts first.
  ::testing::AssertionResult Ready() const {
    if (!loadError_.empty()) return ::testing::AssertionFailure() << "System.load: " << loadError_;
    if (!render_.ok()) return ::testing::AssertionFailure() << "render thread: " << render_.error();
    return ::testing::AssertionSuccess();
  }

  void Setup() { SetupMRCTool(activity_); }
  // Render event 0 on the host's render thread: the imager captures its context.
  void LendContext() {
    render_.Run([] { GetRenderEventFunc()(0); });
  }
  void ShowSurface(const X11Window& window) {
    shown_ = window.id();
    EXPECT_EQ(jvm::CallStaticVoid("com/lumo/mrctool/MRCPresentation", "surfaceChanged", "(JII)V",
                                  static_cast<jlong>(window.id()), jint(window.width()), jint(window.height())),
              "");
  }
  // As Android's surfaceDestroyed: once the native returns, the surface last
  // shown is gone and nothing may touch it.
  void DestroySurface() {
    EXPECT_EQ(jvm::CallStaticVoid("com/lumo/mrctool/MRCPresentation", "surfaceDestroyed", "()V"), "");
    if (shown_ != 0) HostDevice_AbandonWindows(shown_);
    shown_ = 0;
  }

  RenderThread& render() { return render_; }
  GLuint back() const { return back_; }
  GLuint front() const { return front_; }
  const TempDir& storage() const { return storage_; }

 private:
  TempDir storage_;
  jobject activity_ = nullptr;
  std::string loadError_;
  RenderThread render_;
  GLuint back_ = 0;
  GLuint front_ = 0;
  unsigned long shown_ = 0;  // the X11 window of the surface last shown
};
