// headset-sim's recording, driven as its swap wrapper drives it, on a real
// GL context (a Mesa pbuffer): each frame read back from the current draw
// surface, the GL state the swapping thread set left as it was, the file's
// timestamps the frames' presentation times, and a frame whose time would
// not come later dropped and counted. A file cut off while it is written (its
// process killed) plays up to its last whole second; a size limit finishes
// the file where it is reached.

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "CaptureRecorder.h"
#include "DecodedVideo.h"
#include "GlContext.h"
#include "TempDir.h"
// After the GL headers GlContext.h brings: GL_BGRA_EXT
#include <GLES2/gl2ext.h>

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

// The file's top-level boxes: (type, offset of its end).
std::vector<std::pair<std::string, size_t>> TopLevelBoxes(const std::string& file) {
  std::vector<std::pair<std::string, size_t>> boxes;
  size_t at = 0;
  while (at + 8 <= file.size()) {
    const auto byte = [&](size_t i) { return uint64_t(uint8_t(file[at + i])); };
    const uint64_t size = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    if (size < 8) break;
    boxes.emplace_back(file.substr(at + 4, 4), at + size);
    at += size;
  }
  return boxes;
}

// Presents `count` frames 40 ms apart (25 a second), each once the encoder
// has taken the one before, so that none is dropped for want of a buffer.
void PresentFrames(const GlContext& gl, capturerecorder::Recording& recording, int count) {
  const int64_t t0 = NowNs();
  for (int i = 0; i < count; ++i) {
    DrawHalves();
    capturerecorder::OnSwap(gl.display(), gl.surface(), t0 + int64_t(i) * 40000000);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
      const capturerecorder::Stats s = recording.Progress();
      if (s.waiting == 0) break;
      ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "frame " << i << ": " << s.waiting << " waiting";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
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
  // Read back in the surface's own format (BGRA on Mesa), as the driver gives it.
  GLint readFormat = 0;
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glGetIntegerv(GL_IMPLEMENTATION_COLOR_READ_FORMAT, &readFormat);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
  EXPECT_EQ(readFormat, GL_BGRA_EXT);
  EXPECT_EQ(stats.readFormat, "BGRA");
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
  // x264's deblocking filter is on (ultrafast turns it off); the encoder
  // writes its settings into the stream.
  const std::string bytes = ReadFile(path);
  EXPECT_NE(bytes.find(" deblock=1:"), std::string::npos) << "deblocking off";
  glDeleteBuffers(1, &packBuffer);
  glDeleteFramebuffers(1, &framebuffer);
  glDeleteTextures(1, &texture);
}

// What a killed writer leaves (the file as it stands before Finish) plays up
// to its last whole second, wherever it is cut; a finished file ends with the
// index of its fragments and holds every frame.
TEST(CaptureRecorder, AFileCutAnywherePlaysUpToItsLastWholeSecond) {
  TempDir dir;
  GlContext gl(kWidth, kHeight);
  ASSERT_TRUE(gl.ok()) << gl.error();
  const std::string path = dir.File("capture.mp4");
  std::string error;
  auto recording = capturerecorder::Recording::Start(path, &error);
  ASSERT_TRUE(recording) << error;
  PresentFrames(gl, *recording, 90);  // 3.6 s
  const std::string left = ReadFile(path);

  // Fragments of a second: 25 frames each, three of them whole on disk.
  std::vector<size_t> fragmentEnds;
  for (const auto& [type, end] : TopLevelBoxes(left)) {
    if (type == "mdat") fragmentEnds.push_back(end);
  }
  ASSERT_GE(fragmentEnds.size(), 3u) << "no fragments on disk";
  // (where the file is cut, the frames of the whole seconds before it)
  const struct {
    size_t bytes;
    size_t frames;
  } cuts[] = {
      {fragmentEnds[0] - 1, 0},  // short of the first second's last byte
      {fragmentEnds[0], 25},    {(fragmentEnds[1] + fragmentEnds[2]) / 2, 50},
      {fragmentEnds[2], 75},    {left.size(), 25 * fragmentEnds.size()},
  };
  for (const auto& cut : cuts) {
    SCOPED_TRACE("cut at " + std::to_string(cut.bytes) + " of " + std::to_string(left.size()) + " bytes");
    WriteFile(dir.File("cut.mp4"), left.substr(0, cut.bytes));
    const DecodedVideo video = DecodeVideo(dir.File("cut.mp4"), {cut.frames > 0 ? cut.frames - 1 : 0});
    ASSERT_TRUE(video.opened);
    EXPECT_GE(video.pts.size(), cut.frames);
    EXPECT_LT(video.pts.size(), cut.frames + 25);
    for (size_t i = 1; i < video.pts.size(); ++i) ASSERT_EQ(video.pts[i] - video.pts[i - 1], 3600) << "frame " << i;
    for (const RgbPicture& frame : video.kept) EXPECT_TRUE(Near(frame.At(kWidth / 2, 4), 255, 0, 0)) << "top red";
  }

  const capturerecorder::Stats stats = recording->Finish();
  EXPECT_EQ(stats.error, "");
  EXPECT_EQ(stats.encoded, 90u);
  const std::string finished = ReadFile(path);
  EXPECT_EQ(finished.compare(0, left.size(), left), 0) << "what was on disk stays as it was";
  const auto boxes = TopLevelBoxes(finished);
  ASSERT_FALSE(boxes.empty());
  EXPECT_EQ(boxes.back().first, "mfra") << "no index of the fragments at the end";
  EXPECT_EQ(boxes.back().second, finished.size());
  EXPECT_EQ(DecodeVideo(path).pts.size(), 90u);
}

// A recording with a size limit finishes its file once it holds that much,
// says so, and takes no frame after it; the file plays.
TEST(CaptureRecorder, SizeLimitFinishesThePlayableFileWhereItIsReached) {
  TempDir dir;
  GlContext gl(kWidth, kHeight);
  ASSERT_TRUE(gl.ok()) << gl.error();
  const std::string path = dir.File("capture.mp4");
  std::string error;
  constexpr int64_t kLimit = 3000;
  auto recording = capturerecorder::Recording::Start(path, &error, kLimit);
  ASSERT_TRUE(recording) << error;
  PresentFrames(gl, *recording, 250);  // 10 s
  const capturerecorder::Stats live = recording->Progress();
  EXPECT_TRUE(live.limitReached);
  EXPECT_EQ(live.maxBytes, kLimit);
  EXPECT_GE(live.bytes, kLimit);
  EXPECT_GT(live.limitSeconds, 0.5);
  EXPECT_LT(live.limitSeconds, 9.0);
  const std::string atLimit = ReadFile(path);
  const capturerecorder::Stats stats = recording->Finish();
  EXPECT_EQ(stats.error, "");
  EXPECT_TRUE(stats.limitReached);
  EXPECT_GT(stats.afterLimit, 0u);
  EXPECT_EQ(stats.encoded + stats.afterLimit, 250u);
  EXPECT_EQ(stats.Dropped(), 0u);
  EXPECT_EQ(ReadFile(path), atLimit) << "the file changed after its limit";
  EXPECT_EQ(stats.bytes, int64_t(atLimit.size()));
  EXPECT_EQ(TopLevelBoxes(atLimit).back().first, "mfra");
  EXPECT_EQ(DecodeVideo(path).pts.size(), stats.encoded);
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
