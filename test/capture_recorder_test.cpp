// headset-sim's recording, driven as its swap wrapper drives it, on a real
// GL context (a Mesa pbuffer): each frame read back from the current draw
// surface, the GL state the swapping thread set left as it was, the file's
// timestamps the frames' presentation times, and a frame whose time would
// not come later dropped and counted.

#include <gtest/gtest.h>
#include <time.h>

#include <cmath>
#include <cstdlib>

#include "CaptureRecorder.h"
#include "DecodedVideo.h"
#include "GlContext.h"
#include "TempDir.h"

namespace {

constexpr int kWidth = 64, kHeight = 48;

int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Top half red, bottom half blue: a picture upside down shows.
void DrawHalves() {
  glDisable(GL_SCISSOR_TEST);
  glClearColor(0, 0, 1, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glEnable(GL_SCISSOR_TEST);
  glScissor(0, kHeight / 2, kWidth, kHeight / 2);
  glClearColor(1, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glDisable(GL_SCISSOR_TEST);
}

// The read-back state a swapping thread may have left set.
struct ReadState {
  GLint alignment, rowLength, skipRows, skipPixels, packBuffer, readFramebuffer, drawFramebuffer, readBuffer;
  bool operator==(const ReadState& o) const {
    return alignment == o.alignment && rowLength == o.rowLength && skipRows == o.skipRows &&
           skipPixels == o.skipPixels && packBuffer == o.packBuffer && readFramebuffer == o.readFramebuffer &&
           drawFramebuffer == o.drawFramebuffer && readBuffer == o.readBuffer;
  }
};

ReadState CurrentReadState() {
  ReadState s{};
  glGetIntegerv(GL_PACK_ALIGNMENT, &s.alignment);
  glGetIntegerv(GL_PACK_ROW_LENGTH, &s.rowLength);
  glGetIntegerv(GL_PACK_SKIP_ROWS, &s.skipRows);
  glGetIntegerv(GL_PACK_SKIP_PIXELS, &s.skipPixels);
  glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &s.packBuffer);
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &s.readFramebuffer);
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &s.drawFramebuffer);
  glGetIntegerv(GL_READ_BUFFER, &s.readBuffer);
  return s;
}

bool Near(const uint8_t* p, int r, int g, int b) {
  return std::abs(p[0] - r) <= 16 && std::abs(p[1] - g) <= 16 && std::abs(p[2] - b) <= 16;
}

TEST(CaptureRecorder, RecordsEachSwapAtItsPresentationTimeAndLeavesGlStateAsFound) {
  TempDir dir;
  GlContext gl(kWidth, kHeight);
  ASSERT_TRUE(gl.ok()) << gl.error();
  DrawHalves();
  // A swapping thread in the middle of its own work: a framebuffer of its
  // own bound for reading, a pack buffer bound, odd pack settings.
  GLuint texture = MakeSolidTexture(8, 8, 0, 255, 0);
  GLuint framebuffer = 0, packBuffer = 0;
  glGenFramebuffers(1, &framebuffer);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
  glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  glGenBuffers(1, &packBuffer);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, packBuffer);
  glBufferData(GL_PIXEL_PACK_BUFFER, 4096, nullptr, GL_STREAM_READ);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glPixelStorei(GL_PACK_ROW_LENGTH, 100);
  glPixelStorei(GL_PACK_SKIP_ROWS, 2);
  glPixelStorei(GL_PACK_SKIP_PIXELS, 3);
  const ReadState before = CurrentReadState();
  ASSERT_EQ(glGetError(), GLenum(GL_NO_ERROR));

  const std::string path = dir.File("capture.mp4");
  std::string error;
  auto recording = capturerecorder::Recording::Start(path, &error);
  ASSERT_TRUE(recording) << error;
  const int64_t t0 = NowNs();
  constexpr int64_t kMs = 1000000;
  // (presentation time, whether it comes after the last frame taken)
  const struct {
    int64_t ns;
    bool later;
  } swaps[] = {
      {t0, true},
      {t0 + 40 * kMs, true},
      {t0 + 40 * kMs, false},         // the same time again
      {t0 + 20 * kMs, false},         // backwards
      {t0 + 80 * kMs, true},          //
      {t0 + 80 * kMs + 5000, false},  // 5 us later: the same tick of the file's 90 kHz clock
      {t0 + 120 * kMs + 100000, true},
  };
  for (const auto& swap : swaps) {
    capturerecorder::OnSwap(gl.display(), gl.surface(), swap.ns);
    EXPECT_TRUE(CurrentReadState() == before);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  }
  const capturerecorder::Stats stats = recording->Finish();
  EXPECT_EQ(stats.error, "");
  EXPECT_EQ(stats.presented, 7u);
  EXPECT_EQ(stats.encoded, 4u);
  EXPECT_EQ(stats.droppedTime, 3u);
  EXPECT_EQ(stats.droppedFull + stats.droppedOther, 0u);
  EXPECT_EQ(stats.readback.count, 4u);
  EXPECT_EQ(stats.encode.count, 4u);
  recording.reset();
  // No recording lives: a swap is not taken.
  capturerecorder::OnSwap(gl.display(), gl.surface(), t0 + 200 * kMs);

  const DecodedVideo video = DecodeVideo(path, {0, 3});
  ASSERT_TRUE(video.opened);
  EXPECT_EQ(video.codec, "h264");
  EXPECT_EQ(video.width, kWidth);
  EXPECT_EQ(video.height, kHeight);
  ASSERT_EQ(video.timeBaseNum, 1);
  auto ticks = [&video](int64_t ns) { return std::llround(double(ns) * video.timeBaseDen / 1e9); };
  EXPECT_EQ(video.pts, (std::vector<int64_t>{0, ticks(40 * kMs), ticks(80 * kMs), ticks(120 * kMs + 100000)}));
  ASSERT_EQ(video.kept.size(), 2u);
  for (const RgbPicture& frame : video.kept) {
    EXPECT_TRUE(Near(frame.At(kWidth / 2, 4), 255, 0, 0)) << "top red";
    EXPECT_TRUE(Near(frame.At(kWidth / 2, kHeight - 5), 0, 0, 255)) << "bottom blue";
  }
  glDeleteBuffers(1, &packBuffer);
  glDeleteFramebuffers(1, &framebuffer);
  glDeleteTextures(1, &texture);
}

// What cannot be recorded is said at once; a recording that got no frame
// leaves no file.
TEST(CaptureRecorder, StartSaysWhatItCannotRecordAndAnEmptyRecordingLeavesNoFile) {
  TempDir dir;
  std::string error;
  EXPECT_FALSE(capturerecorder::Recording::Start(dir.File("missing/capture.mp4"), &error));
  EXPECT_NE(error.find("cannot write " + dir.File("missing/capture.mp4")), std::string::npos) << error;

  auto recording = capturerecorder::Recording::Start(dir.File("capture.mp4"), &error);
  ASSERT_TRUE(recording) << error;
  error.clear();
  EXPECT_FALSE(capturerecorder::Recording::Start(dir.File("second.mp4"), &error));
  EXPECT_EQ(error, "a recording is already running");
  EXPECT_FALSE(FileExists(dir.File("second.mp4")));
  const capturerecorder::Stats stats = recording->Finish();
  EXPECT_EQ(stats.encoded, 0u);
  EXPECT_FALSE(FileExists(dir.File("capture.mp4")));
}

}  // namespace
