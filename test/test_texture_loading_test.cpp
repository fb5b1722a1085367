// LoadTestTexutre: a still image from the device's storage into a texture of
// the current context, bottom row first; a file it cannot decode is reported
// and makes no texture.

#include <gtest/gtest.h>

#include <string>

#include "GlContext.h"
#include "HostDevice.h"
#include "LogCapture.h"
#include "LumoImagerIPC.h"
#include "TempDir.h"
#include "X11Window.h"

namespace {

// 2 x 2: red, green on the top row; blue, white on the bottom row.
const Picture kStill = {2, 2, {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255}};

TEST(TestTextureLoading, LoadsTheImageBottomRowFirst) {
  logcapture::Install();
  TempDir storage;
  HostDevice_SetStorageRoot(storage.path().c_str());
  ASSERT_TRUE(kStill.SavePng(storage.File("still.png")));
  GlContext gl;
  ASSERT_TRUE(gl.ok()) << gl.error();

  unsigned int texture = 0;
  LoadTestTexutre("/storage/emulated/0/still.png", &texture);
  ASSERT_NE(texture, 0u);
  EXPECT_EQ(ReadTexture(texture, 2, 2),
            (std::vector<uint8_t>{0, 0, 255, 255, 255, 255, 255, 255, 255, 0, 0, 255, 0, 255, 0, 255}));
  EXPECT_TRUE(logcapture::Lines().empty()) << logcapture::Dump();
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST(TestTextureLoading, UndecodableFileIsReportedAndMakesNoTexture) {
  logcapture::Install();
  TempDir storage;
  HostDevice_SetStorageRoot(storage.path().c_str());
  ASSERT_TRUE(kStill.SavePng(storage.File("good.png")));
  const std::string png = ReadFile(storage.File("good.png"));
  WriteFile(storage.File("empty.png"), "");
  WriteFile(storage.File("garbage.png"), std::string(300, '\x5a'));
  WriteFile(storage.File("truncated.png"), png.substr(0, png.size() / 2));
  GlContext gl;
  ASSERT_TRUE(gl.ok()) << gl.error();

  for (const char* name : {"missing.png", "empty.png", "garbage.png", "truncated.png"}) {
    const std::string path = std::string("/storage/emulated/0/") + name;
    logcapture::Clear();
    GLuint before = 0, after = 0;
    glGenTextures(1, &before);
    unsigned int texture = 777;
    LoadTestTexutre(path, &texture);
    glGenTextures(1, &after);
    EXPECT_EQ(texture, 0u) << name;
    EXPECT_EQ(after, before + 1) << name << ": no texture name may be taken";
    const std::vector<LogLine> lines = logcapture::WithPrefix("LoadTestTexutre: cannot decode " + path + ": ");
    ASSERT_EQ(lines.size(), 1u) << logcapture::Dump();
    EXPECT_EQ(lines[0].priority, 6);
  }
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

}  // namespace
