#include "CaptureRecorder.h"

#include <GLES3/gl3.h>
// After gl3.h: GL_BGRA_EXT
#include <GLES2/gl2ext.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace capturerecorder {

namespace {

constexpr int kBuffers = 4;                // frames between the swapping thread and the encoder
constexpr AVRational kTimeBase{1, 90000};  // the file's clock: 11 us steps
constexpr int kKeyframeEvery = 25;         // frames (1 s at 25 a second): each fragment starts with one
// The file is written in fragments of about a second, each with its own
// index, so that a file cut anywhere (the process killed) plays up to its last
// whole fragment, and the muxer keeps no index of the whole run in memory.
// A normal end adds the index of every fragment (for seeking).
constexpr char kMovFlags[] = "frag_keyframe+empty_moov+default_base_moof";
constexpr char kFragmentUs[] = "1000000";

// The seconds are widened before multiplying so that a narrow time_t cannot overflow: 3 s and 5 ns
// give 3000000005. The default clock is the one presentation times use, so Take can mix both
// sources.
int64_t NowNs(clockid_t clock = CLOCK_MONOTONIC) {
  timespec now{};
  clock_gettime(clock, &now);
  return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::string AvError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof(text));
  return text;
}

struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct ScalerFree {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
// An output file: closed (without a trailer, when none was written) and freed.
struct OutputFree {
  // avformat_free_context does not close the I/O handle, so that goes first. The handle is still
  // null when avio_open failed, which avio_closep accepts.
  void operator()(AVFormatContext* f) const {
    avio_closep(&f->pb);
    avformat_free_context(f);
  }
};

std::mutex gActiveMutex;       // guards gActive; held while a swap is taken
Recording* gActive = nullptr;  // the live Recording, if any

// The GL state a read-back touches, as the swapping thread left it.
class SavedReadState {
 public:
  // Reads the caller's state before changing it, then sets up a plain read of the default
  // framebuffer. The pack buffer must be unbound, or glReadPixels would take the destination
  // pointer for an offset into it. A leftover row length or skip would shift the pixels or write
  // past the end of the frame's buffer.
  explicit SavedReadState(bool es3) : es3_(es3) {
    glGetIntegerv(GL_PACK_ALIGNMENT, &alignment_);
    if (es3_) {
      glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &framebuffer_);
      glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &packBuffer_);
      glGetIntegerv(GL_PACK_ROW_LENGTH, &rowLength_);
      glGetIntegerv(GL_PACK_SKIP_ROWS, &skipRows_);
      glGetIntegerv(GL_PACK_SKIP_PIXELS, &skipPixels_);
      glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
      // The read buffer belongs to the bound framebuffer, so it is queried only after binding 0;
      // the value saved is the default framebuffer's, not that of the caller's framebuffer.
      glGetIntegerv(GL_READ_BUFFER, &readBuffer_);
      glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
      glPixelStorei(GL_PACK_ROW_LENGTH, 0);
      glPixelStorei(GL_PACK_SKIP_ROWS, 0);
      glPixelStorei(GL_PACK_SKIP_PIXELS, 0);
      glReadBuffer(GL_BACK);
    } else {
      // ES 2 has a single framebuffer binding and lacks the other queries, which would raise GL
      // errors that the caller would later find.
      glGetIntegerv(GL_FRAMEBUFFER_BINDING, &framebuffer_);
      glBindFramebuffer(GL_FRAMEBUFFER, 0);
    }
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
  }
  ~SavedReadState() {
    glPixelStorei(GL_PACK_ALIGNMENT, alignment_);
    if (es3_) {
      // Must run while framebuffer 0 is still bound, since that is whose read buffer was changed;
      // rebinding the caller's framebuffer comes last.
      glReadBuffer(GLenum(readBuffer_));
      glPixelStorei(GL_PACK_ROW_LENGTH, rowLength_);
      glPixelStorei(GL_PACK_SKIP_ROWS, skipRows_);
      glPixelStorei(GL_PACK_SKIP_PIXELS, skipPixels_);
      glBindBuffer(GL_PIXEL_PACK_BUFFER, GLuint(packBuffer_));
      glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(framebuffer_));
    } else {
      glBindFramebuffer(GL_FRAMEBUFFER, GLuint(framebuffer_));
    }
  }
  SavedReadState(const SavedReadState&) = delete;
  SavedReadState& operator=(const SavedReadState&) = delete;

 private:
  const bool es3_;
  GLint alignment_ = 4, framebuffer_ = 0, packBuffer_ = 0, rowLength_ = 0, skipRows_ = 0, skipPixels_ = 0;
  GLint readBuffer_ = GL_BACK;
};

int64_t FileBytes(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : 0;
}

// Index 10 is readable once the ten-character prefix matches: at worst it is the terminator, which
// compares below '3'. An ES 1 string such as "OpenGL ES-CM 1.1" fails the prefix.
bool IsEs3() {
  const auto* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
  // "OpenGL ES 3.2 Mesa ..."
  return version != nullptr && std::strncmp(version, "OpenGL ES ", 10) == 0 && version[10] >= '3';
}

}  // namespace

// ---- per-frame costs ------------------------------------------------------

void CostHistogram::Add(double ms) {
  // A cost of 0.237 ms becomes 23.7 and lands in bin 23, which covers 0.23 up to 0.24 ms.
  const int bin = std::clamp(int(ms * 100), 0, kBins - 1);
  ++bins_[size_t(bin)];
  ++count_;
  sum_ += ms;
  longest_ = std::max(longest_, ms);
}

// With no samples every figure stays 0, which also avoids dividing by zero.
Cost CostHistogram::Figures() const {
  Cost c;
  c.count = count_;
  if (count_ == 0) return c;
  c.mean = sum_ / double(count_);
  c.longest = longest_;
  // Integer ceiling of 99 % of the count: 100 samples give rank 99, 150 give 149 (from 148.5), and
  // 1 gives 1, so the rank is never 0 here.
  const uint64_t rank = (count_ * 99 + 99) / 100;  // the smallest value at or above 99 % of them
  uint64_t seen = 0;
  for (int b = 0; b < kBins; ++b) {
    seen += bins_[size_t(b)];
    if (seen >= rank) {
      // Reports the bin's upper edge, so bin 23 reads as 0.24 ms; capping it by the longest keeps
      // p99 from exceeding a value that was really measured.
      c.p99 = std::min(longest_, (b + 1) / 100.0);
      break;
    }
  }
  return c;
}

// ---- the encoder thread's codec, scaler and file ----------------------------

class Recording::Encoder {
 public:
  explicit Encoder(AVFormatContext* file) : owned_(file), file_(file) {}

  bool Encode(const Frame& f, std::string* error) {
    if (finished_) return false;
    if (!headerWritten_ && !Open(f.width, f.height, error)) return false;
    const int64_t start = NowNs();
    const int64_t startCpu = NowNs(CLOCK_THREAD_CPUTIME_ID);
    // glReadPixels leaves the bottom row first: the scaler reads upwards.
    const int stride = f.width * 4;
    const uint8_t* rows[1] = {f.pixels.data() + size_t(f.height - 1) * size_t(stride)};
    const int strides[1] = {-stride};
    // The frame keeps its size, so the scaler only converts: point sampling
    // is its cheapest way (1.7 ms against bilinear's 2.8 at 720 x 1280).
    scaler_.reset(sws_getCachedContext(scaler_.release(), f.width, f.height, f.bgra ? AV_PIX_FMT_BGRA : AV_PIX_FMT_RGBA,
                                       width_, height_, AV_PIX_FMT_YUV420P, SWS_POINT, nullptr, nullptr, nullptr));
    if (!scaler_) return Fail("the colour conversion could not be set up", error);
    int code = av_frame_make_writable(picture_.get());
    if (code < 0) return Fail("av_frame_make_writable: " + AvError(code), error);
    sws_scale(scaler_.get(), rows, strides, 0, f.height, picture_->data, picture_->linesize);
    picture_->pts = f.ticks;
    code = avcodec_send_frame(codec_.get(), picture_.get());
    if (code < 0) return Fail("avcodec_send_frame: " + AvError(code), error);
    const bool ok = Drain(error);
    costs_.Add(double(NowNs() - start) / 1e6);
    cpuCosts_.Add(double(NowNs(CLOCK_THREAD_CPUTIME_ID) - startCpu) / 1e6);
    return ok;
  }

  // Flushes the codec and writes the trailer (once; later frames are not
  // taken); false when no frame was written.
  bool Finish(std::string* error) {
    if (!headerWritten_ || finished_) return headerWritten_;
    finished_ = true;
    const int code = avcodec_send_frame(codec_.get(), nullptr);
    if (code < 0) {
      Fail("avcodec_send_frame (flush): " + AvError(code), error);
    } else {
      Drain(error);
    }
    if (held_) {
      // The last frame lasts as long as the one before it.
      held_->duration = lastDuration_ > 0 ? lastDuration_ : av_rescale_q(1, AVRational{1, 25}, stream_->time_base);
      Write(held_.get(), error);
      held_.reset();
    }
    const int trailer = av_write_trailer(file_);
    if (trailer < 0) Fail("av_write_trailer: " + AvError(trailer), error);
    return true;
  }

  // Bytes in the file so far (the fragment being gathered not yet counted).
  int64_t bytes() const { return file_->pb != nullptr ? std::max<int64_t>(avio_tell(file_->pb), 0) : 0; }
  uint64_t written() const { return written_; }
  int width() const { return width_; }
  int height() const { return height_; }
  const CostHistogram& costs() const { return costs_; }
  const CostHistogram& cpuCosts() const { return cpuCosts_; }

 private:
  bool Open(int width, int height, std::string* error) {
    width_ = width & ~1;  // yuv420p: even sizes
    height_ = height & ~1;
    if (width_ < 2 || height_ < 2) return Fail("the presented frame is too small to encode", error);
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) return Fail("libavcodec has no libx264 encoder", error);
    codec_.reset(avcodec_alloc_context3(codec));
    picture_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    if (!codec_ || !picture_ || !packet_) return Fail("out of memory", error);
    AVCodecContext* c = codec_.get();
    c->width = width_;
    c->height = height_;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = kTimeBase;
    c->framerate = AVRational{25, 1};  // a hint for rate control; the timestamps rule
    c->gop_size = kKeyframeEvery;
    c->max_b_frames = 0;
    c->thread_count = 1;
    // What libswscale produces: BT.601, limited range.
    c->colorspace = AVCOL_SPC_SMPTE170M;
    c->color_range = AVCOL_RANGE_MPEG;
    c->color_primaries = AVCOL_PRI_BT709;
    c->color_trc = AVCOL_TRC_IEC61966_2_1;
    if (file_->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "preset", "ultrafast", 0);
    // ultrafast turns the deblocking filter off, which leaves the 16-pixel
    // blocks visible on edges that move (the player's limbs).
    av_dict_set(&options, "deblock", "0:0", 0);
    int code = avcodec_open2(c, codec, &options);
    av_dict_free(&options);
    if (code < 0) return Fail("avcodec_open2(libx264): " + AvError(code), error);
    picture_->format = c->pix_fmt;
    picture_->width = width_;
    picture_->height = height_;
    code = av_frame_get_buffer(picture_.get(), 0);
    if (code < 0) return Fail("av_frame_get_buffer: " + AvError(code), error);
    stream_ = avformat_new_stream(file_, nullptr);
    if (stream_ == nullptr) return Fail("avformat_new_stream failed", error);
    stream_->time_base = kTimeBase;
    code = avcodec_parameters_from_context(stream_->codecpar, c);
    if (code < 0) return Fail("avcodec_parameters_from_context: " + AvError(code), error);
    // Each fragment reaches the file as soon as it is complete.
    file_->flags |= AVFMT_FLAG_FLUSH_PACKETS;
    AVDictionary* muxing = nullptr;
    av_dict_set(&muxing, "movflags", kMovFlags, 0);
    av_dict_set(&muxing, "frag_duration", kFragmentUs, 0);
    code = avformat_write_header(file_, &muxing);
    av_dict_free(&muxing);
    if (code < 0) return Fail("avformat_write_header: " + AvError(code), error);
    headerWritten_ = true;
    return true;
  }

  // Writes every packet the codec has ready. Each is held until the next
  // one's time is known, which gives it its duration.
  bool Drain(std::string* error) {
    for (;;) {
      const int code = avcodec_receive_packet(codec_.get(), packet_.get());
      if (code == AVERROR(EAGAIN) || code == AVERROR_EOF) return true;
      if (code < 0) return Fail("avcodec_receive_packet: " + AvError(code), error);
      // The muxer may change the stream's time base when it writes the header, so packets are
      // converted from the codec's clock instead of assuming the two are equal.
      av_packet_rescale_ts(packet_.get(), codec_->time_base, stream_->time_base);
      packet_->stream_index = stream_->index;
      if (held_) {
        lastDuration_ = packet_->pts - held_->pts;
        held_->duration = lastDuration_;
        if (!Write(held_.get(), error)) return false;
      } else {
        held_.reset(av_packet_alloc());
        if (!held_) return Fail("out of memory", error);
      }
      // Moves the data and leaves packet_ blank for the next receive. held_ is blank too by now,
      // because av_interleaved_write_frame takes over the reference it is given.
      av_packet_move_ref(held_.get(), packet_.get());
    }
  }

  bool Write(AVPacket* packet, std::string* error) {
    const int code = av_interleaved_write_frame(file_, packet);
    if (code < 0) return Fail("av_interleaved_write_frame: " + AvError(code), error);
    ++written_;
    return true;
  }

  // Keeps only the first error, as later ones usually follow from it, and returns false so that
  // callers can return the call directly.
  static bool Fail(const std::string& what, std::string* error) {
    if (error->empty()) *error = what;
    return false;
  }

  std::unique_ptr<AVFormatContext, OutputFree> owned_;  // goes last: the codec and stream first
  AVFormatContext* const file_;
  std::unique_ptr<AVCodecContext, CodecFree> codec_;
  std::unique_ptr<AVFrame, FrameFree> picture_;
  std::unique_ptr<AVPacket, PacketFree> packet_;
  std::unique_ptr<AVPacket, PacketFree> held_;
  std::unique_ptr<SwsContext, ScalerFree> scaler_;
  AVStream* stream_ = nullptr;  // the file's
  int width_ = 0, height_ = 0;
  bool headerWritten_ = false;
  bool finished_ = false;
  int64_t lastDuration_ = 0;
  uint64_t written_ = 0;
  CostHistogram costs_, cpuCosts_;
};

// ---- the recording ------------------------------------------------------------

std::unique_ptr<Recording> Recording::Start(const std::string& path, std::string* error, int64_t maxBytes) {
  av_log_set_level(AV_LOG_ERROR);  // no banner or statistics lines from the codec
  if (avcodec_find_encoder_by_name("libx264") == nullptr) {
    *error = "libavcodec has no libx264 encoder (Debian's libavcodec59 has it)";
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(gActiveMutex);
    if (gActive != nullptr) {
      *error = "a recording is already running";
      return nullptr;
    }
  }
  AVFormatContext* raw = nullptr;
  int code = avformat_alloc_output_context2(&raw, nullptr, "mp4", path.c_str());
  if (code < 0 || raw == nullptr) {
    *error = "cannot make an .mp4 muxer: " + AvError(code);
    return nullptr;
  }
  std::unique_ptr<AVFormatContext, OutputFree> file(raw);
  code = avio_open(&file->pb, path.c_str(), AVIO_FLAG_WRITE);
  if (code < 0) {
    *error = "cannot write " + path + ": " + AvError(code);
    return nullptr;
  }
  std::unique_ptr<Recording> r(new Recording(path, maxBytes));
  r->encoder_ = std::make_unique<Encoder>(file.release());
  for (int i = 0; i < kBuffers; ++i) r->free_.push_back(std::make_unique<Frame>());
  r->thread_ = std::thread([rec = r.get()] { rec->Run(); });
  std::lock_guard<std::mutex> lock(gActiveMutex);
  gActive = r.get();
  return r;
}

Recording::Recording(std::string path, int64_t maxBytes) : path_(std::move(path)), maxBytes_(maxBytes) {}

Recording::~Recording() { Finish(); }

Stats Recording::Progress() const {
  Stats s;
  s.path = path_;
  s.presented = presented_.load(std::memory_order_relaxed);
  s.encoded = encoded_.load(std::memory_order_relaxed);
  s.droppedFull = droppedFull_.load(std::memory_order_relaxed);
  s.droppedTime = droppedTime_.load(std::memory_order_relaxed);
  s.droppedOther = droppedOther_.load(std::memory_order_relaxed);
  s.afterLimit = afterLimit_.load(std::memory_order_relaxed);
  s.bytes = bytes_.load(std::memory_order_relaxed);
  s.maxBytes = maxBytes_;
  s.limitReached = limitReached_.load(std::memory_order_acquire);
  s.limitSeconds = limitSeconds_.load(std::memory_order_relaxed);
  s.readFormat = readFormat_.load(std::memory_order_relaxed) == GL_BGRA_EXT ? "BGRA" : "RGBA";
  std::lock_guard<std::mutex> lock(mutex_);
  s.waiting = ready_.size() + (encoding_ ? 1 : 0);
  return s;
}

Stats Recording::Finish() {
  if (finished_) return final_;
  finished_ = true;
  {
    // No swap is being taken once this holds, and none is taken after.
    std::lock_guard<std::mutex> lock(gActiveMutex);
    if (gActive == this) gActive = nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  readyChanged_.notify_all();
  if (thread_.joinable()) thread_.join();
  const bool wrote = encoder_->Finish(&error_);
  final_ = Progress();
  final_.encoded = encoder_->written();
  final_.width = encoder_->width();
  final_.height = encoder_->height();
  final_.readback = readbackMs_.Figures();
  final_.readbackCpu = readbackCpuMs_.Figures();
  final_.encode = encoder_->costs().Figures();
  final_.encodeCpu = encoder_->cpuCosts().Figures();
  final_.error = error_;
  encoder_.reset();  // closes the file
  final_.bytes = FileBytes(path_);
  if (!wrote) std::remove(path_.c_str());
  return final_;
}

void Recording::Run() {
  pthread_setname_np(pthread_self(), "sim-recorder");
  for (;;) {
    std::unique_ptr<Frame> frame;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      readyChanged_.wait(lock, [this] { return stop_ || !ready_.empty(); });
      if (ready_.empty()) break;  // stopped, and everything taken is encoded
      frame = std::move(ready_.front());
      ready_.pop_front();
      encoding_ = true;
    }
    if (limitReached_.load(std::memory_order_relaxed)) {
      afterLimit_.fetch_add(1, std::memory_order_relaxed);
    } else if (failed_.load(std::memory_order_relaxed)) {
      droppedOther_.fetch_add(1, std::memory_order_relaxed);
    } else if (!encoder_->Encode(*frame, &error_)) {
      failed_.store(true, std::memory_order_relaxed);
      droppedOther_.fetch_add(1, std::memory_order_relaxed);
    }
    bytes_.store(encoder_->bytes(), std::memory_order_relaxed);
    if (maxBytes_ > 0 && !limitReached_.load(std::memory_order_relaxed) && encoder_->bytes() >= maxBytes_) {
      // The file is finished here, with its index; it stays as it is.
      encoder_->Finish(&error_);
      bytes_.store(encoder_->bytes(), std::memory_order_relaxed);
      limitSeconds_.store(double(frame->ticks) * kTimeBase.num / kTimeBase.den, std::memory_order_relaxed);
      limitReached_.store(true, std::memory_order_release);
    }
    encoded_.store(encoder_->written(), std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(mutex_);
    encoding_ = false;
    free_.push_back(std::move(frame));
  }
}

void Recording::Take(EGLDisplay display, EGLSurface surface, int64_t presentationNs) {
  presented_.fetch_add(1, std::memory_order_relaxed);
  if (limitReached_.load(std::memory_order_acquire)) {
    afterLimit_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const int64_t ns = presentationNs >= 0 ? presentationNs : NowNs();
  if (failed_.load(std::memory_order_relaxed) || eglGetCurrentSurface(EGL_DRAW) != surface ||
      eglGetCurrentSurface(EGL_READ) != surface) {
    droppedOther_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  EGLint width = 0, height = 0;
  if (eglQuerySurface(display, surface, EGL_WIDTH, &width) != EGL_TRUE ||
      eglQuerySurface(display, surface, EGL_HEIGHT, &height) != EGL_TRUE || width <= 0 || height <= 0) {
    droppedOther_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (firstNs_ < 0) firstNs_ = ns;
  const int64_t ticks = av_rescale_q_rnd(ns - firstNs_, AVRational{1, 1000000000}, kTimeBase,
                                         AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
  if (ticks <= lastTicks_) {
    droppedTime_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::unique_ptr<Frame> frame;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!free_.empty()) {
      frame = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (!frame) {
    droppedFull_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const int64_t start = NowNs();
  const int64_t startCpu = NowNs(CLOCK_THREAD_CPUTIME_ID);
  frame->width = width;
  frame->height = height;
  frame->ticks = ticks;
  frame->pixels.resize(size_t(width) * size_t(height) * 4);  // allocates once per buffer and size
  {
    const SavedReadState saved(IsEs3());
    // The surface's own format where the driver offers it (a window's is
    // BGRA here): RGBA from it costs a conversion per pixel in the driver.
    if (surface != readSurface_) {
      GLint format = 0, type = 0;
      glGetIntegerv(GL_IMPLEMENTATION_COLOR_READ_FORMAT, &format);
      glGetIntegerv(GL_IMPLEMENTATION_COLOR_READ_TYPE, &type);
      readSurface_ = surface;
      readFormat_.store(format == GL_BGRA_EXT && type == GL_UNSIGNED_BYTE ? GL_BGRA_EXT : GL_RGBA,
                        std::memory_order_relaxed);
    }
    const GLenum format = GLenum(readFormat_.load(std::memory_order_relaxed));
    frame->bgra = format == GL_BGRA_EXT;
    glReadPixels(0, 0, width, height, format, GL_UNSIGNED_BYTE, frame->pixels.data());
  }
  readbackMs_.Add(double(NowNs() - start) / 1e6);
  readbackCpuMs_.Add(double(NowNs(CLOCK_THREAD_CPUTIME_ID) - startCpu) / 1e6);
  lastTicks_ = ticks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ready_.push_back(std::move(frame));
  }
  readyChanged_.notify_one();
}

void OnSwap(EGLDisplay display, EGLSurface surface, int64_t presentationNs) {
  // Held for the whole Take, read-back included, so the Recording cannot be finished and destroyed
  // while a swap is using it.
  std::lock_guard<std::mutex> lock(gActiveMutex);
  if (gActive != nullptr) gActive->Take(display, surface, presentationNs);
}

}  // namespace capturerecorder
