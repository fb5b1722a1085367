/*
 * Writes engine frame numbers into colours and reads them back from presented frames, to count
 * frames that mix several engine frames and to time the whole ones. Colour produces the code,
 * NoteCompleted stores a completion time under the same code, and OnSwap decodes its samples and
 * looks that time up. Enable comes first: until then OnSwap returns at once.
 */
#include "FrameProbe.h"

#include <GLES3/gl3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace {

// Frame numbers modulo 4096: two 6-bit halves in red and green, the camera in blue.
constexpr uint32_t kCodes = 4096;
// The cameras' blues and the not-drawn blue lie further apart than twice the tolerance, so a
// sample matches at most one of them.
constexpr int kCameraBlue[2] = {64, 160};
constexpr int kNotDrawnBlue = 250;
constexpr int kTolerance = 8;
// Distances kept for the median; beyond this only the extremes are updated.
constexpr size_t kKeptDistances = 1 << 20;

std::atomic<bool> gEnabled{false};

std::mutex gMutex;  // guards everything below
int gCameraWidth = 0, gCameraHeight = 0;
bool gSideBySide = true;
std::array<int64_t, kCodes> gCompletedNs{};
frameprobe::Stats gStats;
std::vector<double> gDistances;
std::vector<uint8_t> gColumn;

// The frame code and camera a sampled colour stands for; false for anything else.
bool Decode(const uint8_t* rgba, uint32_t* code, int* camera) {
  for (int c = 0; c < 2; ++c) {
    if (std::abs(int(rgba[2]) - kCameraBlue[c]) > kTolerance) continue;
    const int low = int(rgba[0]) / 4, high = int(rgba[1]) / 4;
    if (low > 63 || high > 63) return false;
    *code = uint32_t(low) | (uint32_t(high) << 6);
    *camera = c;
    return true;
  }
  return false;
}

}  // namespace

namespace frameprobe {

void Enable(int cameraWidth, int cameraHeight, bool sideBySide) {
  std::lock_guard<std::mutex> lock(gMutex);
  gCameraWidth = cameraWidth;
  gCameraHeight = cameraHeight;
  gSideBySide = sideBySide;
  // -1 marks a code whose engine frame has not been reported complete.
  gCompletedNs.fill(-1);
  gEnabled = true;
}

bool Enabled() { return gEnabled; }

void Colour(uint64_t frame, int camera, float rgb[3]) {
  // Frame 5000 gives code 904: the low half is 8 and the high half 14, so red is 34 and green 58
  // of 255. The + 2 aims at the middle of a step of four, which leaves room for rounding.
  const uint32_t code = uint32_t(frame % kCodes);
  rgb[0] = float((code & 63) * 4 + 2) / 255.0f;
  rgb[1] = float((code >> 6) * 4 + 2) / 255.0f;
  rgb[2] = float(kCameraBlue[camera]) / 255.0f;
}

void NotDrawnColour(float rgb[3]) { rgb[0] = rgb[1] = rgb[2] = float(kNotDrawnBlue) / 255.0f; }

void NoteCompleted(uint64_t frame, int64_t ns) {
  std::lock_guard<std::mutex> lock(gMutex);
  // A slot is taken over by the frame 4096 later, so a lookup finds the latest frame with that
  // code.
  gCompletedNs[frame % kCodes] = ns;
}

void OnSwap(EGLDisplay, EGLSurface, int64_t presentationNs) {
  if (!gEnabled) return;
  std::lock_guard<std::mutex> lock(gMutex);
  const int width = gSideBySide ? 2 * gCameraWidth : gCameraWidth;
  const int height = gSideBySide ? gCameraHeight : 2 * gCameraHeight;
  gColumn.resize(size_t(height) * 4);
  // One column through each camera's half, bottom row first; the middle of each strip.
  bool whole = true;
  bool first = true;
  uint32_t frameCode = 0;
  for (int camera = 0; camera < 2; ++camera) {
    const int x = gSideBySide ? (camera * gCameraWidth + gCameraWidth / 2) : width / 2;
    // Stacked: the back camera is the upper half (higher rows from the bottom).
    const int y0 = gSideBySide ? 0 : (camera == 0 ? gCameraHeight : 0);
    glReadPixels(x, y0, 1, gCameraHeight, GL_RGBA, GL_UNSIGNED_BYTE, gColumn.data());
    for (int strip = 0; strip < kStrips; ++strip) {
      // With a camera height of 1280, strip 0 is sampled at row 80 and strip 7 at row 1200.
      const int row = (2 * strip + 1) * gCameraHeight / (2 * kStrips);
      uint32_t code = 0;
      int seen = -1;
      if (!Decode(&gColumn[size_t(row) * 4], &code, &seen) || seen != camera) {
        whole = false;
        continue;
      }
      if (first) frameCode = code;
      first = false;
      if (code != frameCode) whole = false;
    }
  }
  ++gStats.presented;
  // `first` is still set when no sample could be decoded; frameCode then means nothing and must
  // not be looked up.
  if (!whole || first) {
    ++gStats.mixed;
    return;
  }
  const int64_t completed = gCompletedNs[frameCode];
  if (presentationNs < 0 || completed < 0) return;
  const double distance = double(presentationNs - completed) / 1e6;
  if (gStats.timed == 0) {
    gStats.distanceMinMs = gStats.distanceMaxMs = distance;
  } else {
    gStats.distanceMinMs = std::min(gStats.distanceMinMs, distance);
    gStats.distanceMaxMs = std::max(gStats.distanceMaxMs, distance);
  }
  ++gStats.timed;
  if (gDistances.size() < kKeptDistances) gDistances.push_back(distance);
}

Stats Get() {
  std::lock_guard<std::mutex> lock(gMutex);
  Stats stats = gStats;
  if (!gDistances.empty()) {
    std::vector<double> sorted = gDistances;
    // Works on a copy and orders it only as far as the median needs. An even count gives the upper
    // of the two middle values.
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    stats.distanceMedianMs = sorted[sorted.size() / 2];
  }
  return stats;
}

}  // namespace frameprobe
