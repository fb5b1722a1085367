// Where the two camera pictures land on the presentation window: side by side
// when the configured render size is portrait or square, stacked (back above,
// front below) when it is landscape, the fill colour for a missing front
// texture. Real EGL and GL: the frames are read back from the X window. With
// the sRGB selector the cameras are sRGB textures (a Linear-colour engine's)
// and the window shows their bytes unchanged, the fill's key colour too.

#include <gtest/gtest.h>

#include "compositor_fixture.h"

namespace {

struct LayoutCase {
  std::string name;
  int configWidth, configHeight;  // the configured render size
  int windowWidth, windowHeight;
  bool withFront;   // false: front texture 0
  int colourSpace;  // selector of SetCameraTexture
  GLenum cameraFormat = GL_RGBA8;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

std::vector<Probe> Expected(const LayoutCase& c) {
  std::vector<Probe> probes;
  auto add = [&probes](std::vector<Probe> more) { probes.insert(probes.end(), more.begin(), more.end()); };
  if (c.configWidth > c.configHeight) {
    // Stacked: texture1 (back) on the upper half, texture2 (front) on the lower half.
    add(ProbesOf(kBackPicture, 0, 0, 1, 0.5f, "back"));
    add(c.withFront ? ProbesOf(kFrontPicture, 0, 0.5f, 1, 0.5f, "front") : FillProbes(0, 0.5f, 1, 0.5f));
  } else {
    // Side by side: back on the left half, front on the right half.
    add(ProbesOf(kBackPicture, 0, 0, 0.5f, 1, "back"));
    add(c.withFront ? ProbesOf(kFrontPicture, 0.5f, 0, 0.5f, 1, "front") : FillProbes(0.5f, 0, 0.5f, 1));
  }
  return probes;
}

class CompositorLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(CompositorLayout, PresentsBothTexturesWhereTheShaderPlacesThem) {
  const LayoutCase& c = GetParam();
  CompositorHost host(c.cameraFormat);
  ASSERT_TRUE(host.Ready());
  X11Window window(c.windowWidth, c.windowHeight);
  ASSERT_TRUE(window.ok()) << window.error();

  host.Setup();
  UpdateScreenSize(c.configWidth, c.configHeight);
  host.LendContext();
  SetCameraTexture(int(host.back()), c.withFront ? int(host.front()) : 0, c.colourSpace);
  host.ShowSurface(window);

  const std::vector<Probe> probes = Expected(c);
  const Picture frame = window.WaitFor([&](const Picture& p) { return Matches(p, probes); });
  frame.SavePng(FramePath(c.name));
  EXPECT_TRUE(Matches(frame, probes)) << Mismatches(frame, probes) << "saved to " << FramePath(c.name);

  const std::string shared = "LumoImagerIPC::InitEGL window:";
  ASSERT_EQ(logcapture::WithPrefix(shared).size(), 1u) << logcapture::Dump();
  EXPECT_NE(logcapture::WithPrefix(shared)[0].text.find("sharedContext:" + PointerText(host.render().context())),
            std::string::npos)
      << "the loop must share the render thread's context";
  EXPECT_EQ(logcapture::WithPrefix("LumoMRCRender::GenGreenTexutre:").size(), 1u);
  EXPECT_TRUE(logcapture::WithPrefix("glError").empty()) << logcapture::Dump();

  host.DestroySurface();
  ASSERT_TRUE(WaitForPrefixCount("EglCore::releaseSurface 0x", 1)) << logcapture::Dump();
}

INSTANTIATE_TEST_SUITE_P(Layouts, CompositorLayout,
                         ::testing::Values(LayoutCase{"portrait", 720, 1280, 120, 200, true, 0},
                                           LayoutCase{"landscape", 1280, 720, 200, 120, true, 0},
                                           LayoutCase{"portrait_fill", 720, 1280, 120, 200, false, 0},
                                           LayoutCase{"landscape_fill", 1280, 720, 200, 120, false, 0},
                                           LayoutCase{"square_is_side_by_side", 1000, 1000, 160, 160, true, 0},
                                           LayoutCase{"srgb_selector", 720, 1280, 120, 200, true, 1, GL_SRGB8_ALPHA8},
                                           LayoutCase{"srgb_selector_fill", 1280, 720, 200, 120, false, 1,
                                                      GL_SRGB8_ALPHA8}),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) { return info.param.name; });

}  // namespace
