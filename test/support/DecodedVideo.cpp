/*
 * Opens a video file, decodes its video stream from start to end and notes a timestamp for each
 * frame that comes out, converting the requested ones to packed RGB. Packets go from the demuxer
 * into the codec, and the receive lambda drains the codec after each packet and once more at the
 * end. If no decoder can be opened, the result keeps opened false and no frames, and the cleanup
 * still runs.
 */
#include "DecodedVideo.h"

#include <algorithm>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

DecodedVideo DecodeVideo(const std::string& path, const std::vector<size_t>& keep) {
  DecodedVideo video;
  AVFormatContext* file = nullptr;
  if (avformat_open_input(&file, path.c_str(), nullptr, nullptr) < 0) return video;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  SwsContext* scaler = nullptr;
  const int index = avformat_find_stream_info(file, nullptr) >= 0
                        ? av_find_best_stream(file, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0)
                        : -1;
  const AVCodec* decoder = index >= 0 ? avcodec_find_decoder(file->streams[index]->codecpar->codec_id) : nullptr;
  if (decoder != nullptr) {
    codec = avcodec_alloc_context3(decoder);
    avcodec_parameters_to_context(codec, file->streams[index]->codecpar);
    codec->thread_count = 1;
  }
  if (codec != nullptr && avcodec_open2(codec, decoder, nullptr) == 0) {
    video.opened = true;
    video.codec = decoder->name;
    video.width = codec->width;
    video.height = codec->height;
    video.timeBaseNum = file->streams[index]->time_base.num;
    video.timeBaseDen = file->streams[index]->time_base.den;
    auto receive = [&] {
      while (avcodec_receive_frame(codec, frame) == 0) {
        // The number of timestamps so far is this frame's index, so it is taken before the push:
        // with keep = {0, 5}, the sixth frame has n = 5 and is converted. Pictures follow decoding
        // order, not the order of keep, and a repeated index gives one picture.
        const size_t n = video.pts.size();
        video.pts.push_back(frame->best_effort_timestamp);
        if (std::find(keep.begin(), keep.end(), n) != keep.end()) {
          RgbPicture picture;
          picture.width = frame->width;
          picture.height = frame->height;
          picture.rgb.resize(static_cast<size_t>(picture.width) * picture.height * 3);
          scaler =
              sws_getCachedContext(scaler, frame->width, frame->height, AVPixelFormat(frame->format), picture.width,
                                   picture.height, AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr);
          uint8_t* rows[1] = {picture.rgb.data()};
          const int strides[1] = {picture.width * 3};
          sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, rows, strides);
          video.kept.push_back(std::move(picture));
        }
        av_frame_unref(frame);
      }
    };
    while (av_read_frame(file, packet) >= 0) {
      if (packet->stream_index == index) avcodec_send_packet(codec, packet);
      av_packet_unref(packet);
      receive();
    }
    // A null packet tells the decoder that the input has ended. Frames it held back for reordering
    // come out only now; without this the last ones would be lost.
    avcodec_send_packet(codec, nullptr);
    receive();
  }
  sws_freeContext(scaler);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&codec);
  avformat_close_input(&file);
  return video;
}
