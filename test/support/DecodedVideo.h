// A video file as a player sees it, decoded with libavformat and libavcodec:
// every frame's timestamp, and the frames asked for as RGB pictures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct RgbPicture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;  // top row first, 3 bytes a pixel
  const uint8_t* At(int x, int y) const { return rgb.data() + (static_cast<size_t>(y) * width + x) * 3; }
};

struct DecodedVideo {
  bool opened = false;  // a video stream was found and its decoder opened
  std::string codec;    // the decoder's name ("h264")
  int width = 0, height = 0;
  int timeBaseNum = 0, timeBaseDen = 1;  // of the stream's timestamps
  std::vector<int64_t> pts;              // of each decoded frame, in decoding order
  std::vector<RgbPicture> kept;          // the frames asked for, in order
};

// Decodes the file's first video stream on one thread; `keep` names frames by index.
DecodedVideo DecodeVideo(const std::string& path, const std::vector<size_t>& keep = {});
