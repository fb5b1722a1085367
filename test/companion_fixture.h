// mrc-companion as a person or a script runs it: the real binary, spawned in
// a folder of the test's own, against an MrcService server of the test's own
// (the generated processor over a handler whose replies each case sets, on
// loopback TCP) and against ports where nothing answers.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TSimpleServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MrcService.h"
#include "TempDir.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>
#pragma GCC diagnostic pop

extern char** environ;

namespace companion_test {

using apache::thrift::protocol::TBinaryProtocolFactory;
using apache::thrift::server::TServerEventHandler;
using apache::thrift::server::TSimpleServer;
using apache::thrift::transport::TBufferedTransportFactory;
using apache::thrift::transport::TServerSocket;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs mrc-companion with `args`; its output goes to files of the test's
// folder. `wrapper` comes before the program (a shell that sets a limit).
inline Outcome Companion(const TempDir& dir, const std::vector<std::string>& args,
                         const std::vector<std::string>& wrapper = {}) {
  std::vector<std::string> all = wrapper;
  all.push_back(LUMO_COMPANION_PATH);
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string out = dir.File("stdout"), err = dir.File("stderr");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // In the test's folder: whatever the companion writes by a relative name stays there.
  posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
  pid_t pid = 0;
  Outcome run;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = ReadFile(out);
  run.err = ReadFile(err);
  return run;
}

// What the server answers, and what it was sent.
class ScriptedHandler : public message::MrcServiceIf {
 public:
  void SendCommand(const message::CommandData& data) override {
    std::lock_guard<std::mutex> lock(mutex);
    commands.push_back(data);
  }
  void GetPoseImage(message::PoseImage& out) override {
    std::lock_guard<std::mutex> lock(mutex);
    out = image;
  }
  int32_t CheckVRAppState() override { return pageState.load(); }
  void GetCalibration(message::Calibration& out) override {
    std::lock_guard<std::mutex> lock(mutex);
    out = calibration;
    ++calibrationReads;
  }
  // Taken only when `takeMoves` is set: a headset with no shift to move
  // from otherwise.
  bool SendMove(const message::CommandData& move) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (!takeMoves) return false;
    moves.push_back(move);
    return true;
  }

  std::mutex mutex;  // guards image, calibration, calibrationReads, commands, takeMoves and moves
  message::PoseImage image;
  message::Calibration calibration;
  uint64_t calibrationReads = 0;
  std::vector<message::CommandData> commands;
  bool takeMoves = false;
  std::vector<message::CommandData> moves;
  std::atomic<int32_t> pageState{0};
};

class ListeningSignal : public TServerEventHandler {
 public:
  void preServe() override {
    std::lock_guard<std::mutex> lock(mutex);
    listening = true;
    changed.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [this] { return listening; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool listening = false;
};

// The processor of an older headset: for the calls it predates it answers
// as the generated processor answers any name it lacks.
class ProcessorBefore : public message::MrcServiceProcessor {
 public:
  ProcessorBefore(std::shared_ptr<message::MrcServiceIf> handler, std::vector<std::string> lacking)
      : message::MrcServiceProcessor(std::move(handler)), lacking_(std::move(lacking)) {}

 protected:
  bool dispatchCall(apache::thrift::protocol::TProtocol* in, apache::thrift::protocol::TProtocol* out,
                    const std::string& name, int32_t seqid, void* context) override {
    if (std::find(lacking_.begin(), lacking_.end(), name) == lacking_.end()) {
      return message::MrcServiceProcessor::dispatchCall(in, out, name, seqid, context);
    }
    in->skip(apache::thrift::protocol::T_STRUCT);
    in->readMessageEnd();
    in->getTransport()->readEnd();
    const apache::thrift::TApplicationException unknown(apache::thrift::TApplicationException::UNKNOWN_METHOD,
                                                        "Invalid method name: '" + name + "'");
    out->writeMessageBegin(name, apache::thrift::protocol::T_EXCEPTION, seqid);
    unknown.write(out);
    out->writeMessageEnd();
    out->getTransport()->writeEnd();
    out->getTransport()->flush();
    return true;
  }

 private:
  const std::vector<std::string> lacking_;
};

// Today's, one from before moves, one from before GetCalibration (and moves).
enum class Headset { kCurrent, kBeforeMoves, kBeforeCalibration };

// The service's own server setup (buffered transport, binary protocol) on a
// free loopback port, serving on a thread of its own until the test ends.
class ScriptedServer {
 public:
  // On a free port, or on `listenPort`; a headset of today, or one from
  // before GetCalibration.
  explicit ScriptedServer(int listenPort = 0, Headset headset = Headset::kCurrent)
      : handler(std::make_shared<ScriptedHandler>()) {
    socket_ = std::make_shared<TServerSocket>("127.0.0.1", listenPort);
    std::shared_ptr<message::MrcServiceProcessor> processor;
    if (headset == Headset::kCurrent) processor = std::make_shared<message::MrcServiceProcessor>(handler);
    if (headset == Headset::kBeforeMoves) {
      processor = std::make_shared<ProcessorBefore>(handler, std::vector<std::string>{"SendMove"});
    }
    if (headset == Headset::kBeforeCalibration) {
      processor = std::make_shared<ProcessorBefore>(handler, std::vector<std::string>{"GetCalibration", "SendMove"});
    }
    server_ = std::make_unique<TSimpleServer>(processor, socket_, std::make_shared<TBufferedTransportFactory>(),
                                              std::make_shared<TBinaryProtocolFactory>());
    auto signal = std::make_shared<ListeningSignal>();
    server_->setServerEventHandler(signal);
    thread_ = std::thread([this] { server_->serve(); });
    if (signal->Wait()) port = socket_->getPort();
  }
  ~ScriptedServer() {
    server_->stop();
    thread_.join();
  }
  void SetImage(const std::string& bytes, int w = 540, int h = 960) {
    std::lock_guard<std::mutex> lock(handler->mutex);
    handler->image.buffer = bytes;
    handler->image.length = static_cast<int32_t>(bytes.size());
    handler->image.w = w;
    handler->image.h = h;
  }

  void SetCalibration(const message::Calibration& calibration) {
    std::lock_guard<std::mutex> lock(handler->mutex);
    handler->calibration = calibration;
  }

  std::shared_ptr<ScriptedHandler> handler;
  int port = 0;

 private:
  std::shared_ptr<TServerSocket> socket_;
  std::unique_ptr<TSimpleServer> server_;
  std::thread thread_;
};

// A TCP socket of the test's own on a free loopback port: bound only (nothing
// listens, so connections are refused) or listening (connections complete,
// but no one ever accepts or answers).
class RawPort {
 public:
  explicit RawPort(bool listen, int family = AF_INET) {
    fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage a{};
    socklen_t length = 0;
    if (family == AF_INET6) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
      a6->sin6_family = AF_INET6;
      a6->sin6_addr = in6addr_loopback;
      length = sizeof(*a6);
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
      a4->sin_family = AF_INET;
      a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(*a4);
    }
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), length) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
      return;  // port stays 0: this family is not available here
    }
    port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    if (listen) ::listen(fd_, 4);
  }
  ~RawPort() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }
  int port = 0;

 private:
  int fd_ = -1;
};

inline std::string Png(int w, int h) {
  std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4, 0x80);
  int length = 0;
  unsigned char* png = stbi_write_png_to_mem(rgba.data(), w * 4, w, h, 4, &length);
  std::string bytes(reinterpret_cast<char*>(png), static_cast<size_t>(length));
  STBIW_FREE(png);
  return bytes;
}

// A file that starts like a PNG of w x h and is `size` bytes long.
inline std::string PngSized(int w, int h, size_t size) {
  std::string bytes = Png(w, h);
  bytes.resize(size, '\0');
  return bytes;
}

// A PNG file that claims w x h pixels of `depth` bits per channel (RGBA) in
// its header; its pixel data is a few bytes only.
inline std::string PngHeaderOnly(uint32_t w, uint32_t h, int depth) {
  auto crc = [](const std::string& bytes) {
    uint32_t c = 0xffffffffu;
    for (const char b : bytes) {
      c ^= static_cast<uint8_t>(b);
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return ~c;
  };
  auto be32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  auto chunk = [&](const std::string& type, const std::string& data) {
    return be32(uint32_t(data.size())) + type + data + be32(crc(type + data));
  };
  const std::string ihdr = be32(w) + be32(h) + std::string{char(depth), 6, 0, 0, 0};
  const std::string idat("\x78\x9c\x03\x00\x00\x00\x00\x01", 8);  // an empty zlib stream
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", idat) + chunk("IEND", "");
}

// A w x h RGBA PNG whose image data goes on, after the picture's rows, to
// inflate to `extra` more bytes of zeros: one deflated run of zeros, ending
// on a sync flush (byte aligned, referring to nothing before it), repeated.
// So it stays about a thousandth of what it inflates to.
inline std::string PngInflatingPastItsRows(uint32_t w, uint32_t h, uint64_t extra) {
  auto deflated = [](const std::string& data, int flush) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, uLong(data.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = uInt(out.size());
    deflate(&z, flush);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
  };
  auto be32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  auto chunk = [&](const std::string& type, const std::string& data) {
    const std::string body = type + data;
    return be32(uint32_t(data.size())) + body +
           be32(uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
  };
  std::string rows;
  for (uint32_t y = 0; y < h; ++y) rows += '\0' + std::string(size_t(w) * 4, '\x80');
  const std::string zeros(size_t(16) << 20, '\0');
  const std::string run = deflated(zeros, Z_SYNC_FLUSH);
  const uLong zerosAdler = adler32(1, reinterpret_cast<const Bytef*>(zeros.data()), uInt(zeros.size()));
  std::string stream = std::string("\x78\xda", 2) + deflated(rows, Z_SYNC_FLUSH);
  uLong adler = adler32(1, reinterpret_cast<const Bytef*>(rows.data()), uInt(rows.size()));
  for (uint64_t left = extra; left >= zeros.size(); left -= zeros.size()) {
    stream += run;
    adler = adler32_combine(adler, zerosAdler, z_off_t(zeros.size()));
  }
  stream += deflated("", Z_FINISH) + be32(uint32_t(adler));
  const std::string ihdr = be32(w) + be32(h) + std::string{8, 6, 0, 0, 0};
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", stream) + chunk("IEND", "");
}

inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace companion_test
