// The test host's own GL context works on this machine (Xvfb + Mesa).

#include <gtest/gtest.h>

#include "GlContext.h"

TEST(GlContext, TextureRoundTrip) {
  GlContext gl;
  ASSERT_TRUE(gl.ok()) << gl.error();
  GLuint tex = MakeSolidTexture(4, 2, 10, 20, 30, 40);
  std::vector<uint8_t> back = ReadTexture(tex, 4, 2);
  ASSERT_EQ(back.size(), 32u);
  EXPECT_EQ(back[0], 10);
  EXPECT_EQ(back[1], 20);
  EXPECT_EQ(back[2], 30);
  EXPECT_EQ(back[3], 40);
  glDeleteTextures(1, &tex);
}
