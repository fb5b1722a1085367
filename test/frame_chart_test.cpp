// headset-sim's frame-time chart: every label drawn whole in a real font,
// inside the picture, apart from the others and clear of the lines, even
// when the frames run exactly along both budgets.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "FrameChart.h"
#include "FrameStats.h"
#include "TempDir.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>
#pragma GCC diagnostic pop

namespace {

struct Image {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  const uint8_t* At(int x, int y) const { return rgb.data() + (size_t(y) * width + x) * 3; }
};

Image Load(const std::string& path) {
  Image image;
  int channels = 0;
  unsigned char* pixels = stbi_load(path.c_str(), &image.width, &image.height, &channels, 3);
  if (pixels != nullptr) {
    image.rgb.assign(pixels, pixels + size_t(image.width) * image.height * 3);
    stbi_image_free(pixels);
  }
  return image;
}

bool Overlap(const ChartBox& a, const ChartBox& b) { return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1; }

struct Ink {
  int dark = 0;      // pixels of text
  int coloured = 0;  // pixels of a line's colour (text here is grey)
};

Ink InkIn(const Image& image, const ChartBox& box) {
  Ink ink;
  for (int y = std::max(0, int(box.y0)); y < std::min(image.height, int(box.y1) + 1); ++y) {
    for (int x = std::max(0, int(box.x0)); x < std::min(image.width, int(box.x1) + 1); ++x) {
      const uint8_t* p = image.At(x, y);
      const int hi = std::max({p[0], p[1], p[2]}), lo = std::min({p[0], p[1], p[2]});
      ink.dark += hi < 200 ? 1 : 0;
      ink.coloured += hi - lo > 60 ? 1 : 0;
    }
  }
  return ink;
}

}  // namespace

TEST(FrameChart, LabelsAreWholeApartAndClearOfTheLines) {
  // The render thread's frames run exactly along the 60 and 90 Hz budgets,
  // the main thread's along 16.7 ms too, with one start-up frame cut at the top.
  FrameStats stats;
  for (int i = 0; i < 600; ++i) {
    stats.Record(FrameStats::kRender, i / 60.0, (i / 30) % 2 ? 1000.0 / 60 : 1000.0 / 90);
    stats.Record(FrameStats::kMain, i / 60.0, i == 0 ? 250.0 : 1000.0 / 60);
    if (i % 60 == 0) stats.Record(FrameStats::kSnapshot, i / 60.0, 2.0);
  }
  stats.MarkCommand(2.5);
  TempDir dir;
  ChartLayout layout;
  ASSERT_TRUE(WriteFrameChart(dir.File("chart.png"), stats.Timeline(), 10.0, &layout));
  const Image image = Load(dir.File("chart.png"));
  ASSERT_EQ(image.width, layout.width);
  ASSERT_EQ(image.height, layout.height);

  std::vector<std::string> texts;
  for (const ChartBox& label : layout.labels) texts.push_back(label.text);
  for (const char* expected : {"0", "20", "100", "5", "10", "60 Hz 16.7 ms", "90 Hz 11.1 ms", "ms", "snapshots",
                               "commands", "seconds into the run", "main thread (engine loop)"}) {
    EXPECT_NE(std::find(texts.begin(), texts.end(), expected), texts.end()) << expected;
  }
  for (size_t i = 0; i < layout.labels.size(); ++i) {
    const ChartBox& label = layout.labels[i];
    SCOPED_TRACE(label.text);
    EXPECT_GE(label.x0, 0);
    EXPECT_GE(label.y0, 0);
    EXPECT_LE(label.x1, image.width);
    EXPECT_LE(label.y1, image.height);
    // A real font's ink: about as tall as the font size, one glyph wide or more.
    EXPECT_GE(label.y1 - label.y0, 7.0);
    EXPECT_GE(label.x1 - label.x0, 3.0 * double(label.text.size()));
    EXPECT_FALSE(Overlap(label, layout.plot)) << "a label inside the plot, where the lines run";
    for (size_t j = i + 1; j < layout.labels.size(); ++j) {
      EXPECT_FALSE(Overlap(label, layout.labels[j])) << "overlaps " << layout.labels[j].text;
    }
    const Ink ink = InkIn(image, label);
    const int area = int((label.x1 - label.x0) * (label.y1 - label.y0));
    EXPECT_GT(ink.dark + ink.coloured, area / 10) << "no text drawn";
    if (label.text.find("Hz") != std::string::npos) {
      EXPECT_EQ(ink.coloured, 0) << "a line runs over the budget's label";
    }
  }
}
