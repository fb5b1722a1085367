#include "CompanionClient.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <spng.h>
#include <sys/socket.h>
#include <thrift/TApplicationException.h>
#include <thrift/TConfiguration.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TProtocolDecorator.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "MrcClientTransport.h"

namespace companion {

// The client's socket: every call gets one deadline for its whole reply (the
// receive time-out of each read is what is left of it), and the first bytes
// of the reply are kept to name a peer that speaks something else.
class DeadlineSocket : public apache::thrift::transport::TSocket {
 public:
  DeadlineSocket(int fd, std::shared_ptr<apache::thrift::TConfiguration> config) : TSocket(fd, std::move(config)) {}

  void StartCall(int timeoutMs) {
    started_ = std::chrono::steady_clock::now();
    deadline_ = started_ + std::chrono::milliseconds(timeoutMs);
    bytesRead_ = 0;
    head_.clear();
  }

  uint32_t read(uint8_t* buf, uint32_t len) override {
    using apache::thrift::transport::TTransportException;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now()).count();
    if (left <= 0) throw TTransportException(TTransportException::TIMED_OUT, "the time for the reply is up");
    // 0 would mean no time-out at all.
    setRecvTimeout(static_cast<int>(std::clamp<long long>(left, 1, INT_MAX)));
    const uint32_t n = TSocket::read(buf, len);
    bytesRead_ += n;
    const size_t keep = std::min<size_t>(n, kHeadBytes - std::min(kHeadBytes, head_.size()));
    head_.append(reinterpret_cast<const char*>(buf), keep);
    return n;
  }

  uint64_t bytesRead() const { return bytesRead_; }
  const std::string& head() const { return head_; }
  // Milliseconds since the call began.
  long long Elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count();
  }

  struct Probed {
    std::string text;     // its first bytes
    bool closed = false;  // it closed (or reset) the connection instead
  };
  // After a call that got no byte back: sends an end of line, which a peer
  // that reads lines of text (a web server) answers, and waits `waitMs` at
  // most for what it does.
  Probed ProbeForText(int waitMs) {
    static const char kLineEnd[] = "\r\n\r\n";
    const int fd = getSocketFD();
    Probed probed;
    if (::send(fd, kLineEnd, sizeof(kLineEnd) - 1, MSG_NOSIGNAL) < 0) {
      probed.closed = true;
      return probed;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, waitMs) != 1) return probed;
    char reply[kHeadBytes];
    const ssize_t n = ::recv(fd, reply, sizeof(reply), MSG_DONTWAIT);
    if (n > 0) {
      probed.text.assign(reply, static_cast<size_t>(n));
    } else {
      probed.closed = n == 0 || errno != EAGAIN;
    }
    return probed;
  }

 private:
  static constexpr size_t kHeadBytes = 40;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point deadline_ = started_;
  uint64_t bytesRead_ = 0;
  std::string head_;
};

// A reply that names another call than the one asked: the generated client
// would skip it and wait for one more (and report the connection closed).
class WrongReply : public std::runtime_error {
 public:
  explicit WrongReply(const std::string& name) : std::runtime_error(name) {}
};

// The client's protocol, which checks the name of each reply it reads.
class ReplyNameProtocol : public apache::thrift::protocol::TProtocolDecorator {
 public:
  explicit ReplyNameProtocol(std::shared_ptr<apache::thrift::protocol::TProtocol> protocol)
      : TProtocolDecorator(std::move(protocol)) {}
  void Expect(const char* method) { expected_ = method; }

  uint32_t readMessageBegin_virt(std::string& name, apache::thrift::protocol::TMessageType& type,
                                 int32_t& seqid) override {
    const uint32_t n = TProtocolDecorator::readMessageBegin_virt(name, type, seqid);
    if (name != expected_) throw WrongReply(name);
    return n;
  }

 private:
  std::string expected_;
};

namespace {

using apache::thrift::TConfiguration;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TSocket;
using Clock = std::chrono::steady_clock;

struct AddrInfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

std::string Seconds(int ms) {
  char text[32];
  std::snprintf(text, sizeof(text), "%g s", ms / 1000.0);
  return text;
}

std::string Elapsed(long long ms) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f s", double(ms) / 1000.0);
  return text;
}

// How long a peer that is silent at the time-out gets to answer an end of line.
constexpr int kProbeMs = 1000;
// A busy service closes a connection this soon after it opened, at the most.
constexpr int kAtOnceMs = 2000;

// The first bytes of a reply as text: printable ASCII as it is, the rest as \xNN.
std::string Quote(const std::string& bytes) {
  std::string text;
  for (const char c : bytes) {
    if (c == '\r' || c == '\n') break;  // the first line is enough
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f) {
      text += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\x%02x", u);
      text += hex;
    }
  }
  return "\"" + text + "\"";
}

std::string BareHost(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// Waits for a non-blocking connect to finish; returns its errno (0: connected).
int FinishConnect(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return ETIMEDOUT;
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ETIMEDOUT;
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
  }
}

// A blocking socket connected to host:port within timeoutMs, or -1 with the
// failure filled in. Each address of the host is tried in turn; the kinds of
// failure are kept apart because the exit status tells them apart.
int ConnectSocket(const std::string& host, int port, int timeoutMs, Failure* failure) {
  const std::string address = FormatAddress(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    *failure = {FailureKind::kOther, "cannot resolve " + host + ": " + gai_strerror(rc)};
    return -1;
  }
  std::unique_ptr<addrinfo, AddrInfoFree> list(found);
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  bool refused = false;
  bool timedOut = false;
  int lastError = 0;
  for (addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastError = errno;
      continue;
    }
    int error = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      error = errno == EINPROGRESS ? FinishConnect(fd, deadline) : errno;
    }
    if (error == 0) {
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) return fd;
      error = errno;
    }
    ::close(fd);
    refused = refused || error == ECONNREFUSED;
    timedOut = timedOut || error == ETIMEDOUT;
    lastError = error;
  }
  if (timedOut) {
    *failure = {FailureKind::kTimedOut, "cannot connect to " + address + ": timed out after " + Seconds(timeoutMs)};
  } else if (refused) {
    *failure = {FailureKind::kRefused,
                "cannot connect to " + address + ": connection refused (is the headset application running?)"};
  } else {
    *failure = {FailureKind::kOther, "cannot connect to " + address + ": " + std::strerror(lastError)};
  }
  return -1;
}

}  // namespace

std::string FormatAddress(const std::string& host, int port) {
  const std::string bare = BareHost(host);
  const bool ipv6 = bare.find(':') != std::string::npos;
  return (ipv6 ? "[" + bare + "]" : bare) + ":" + std::to_string(port);
}

CompanionClient::CompanionClient(std::string host, int port, int timeoutMs)
    : host_(BareHost(host)), port_(port), timeoutMs_(timeoutMs) {}

CompanionClient::~CompanionClient() {
  if (transport_) {
    try {
      transport_->close();
    } catch (const std::exception&) {
      // Closing a broken connection: nothing left to do.
    }
  }
}

std::string CompanionClient::Address() const { return FormatAddress(host_, port_); }

Failure CompanionClient::Connect() {
  Failure failure;
  const int fd = ConnectSocket(host_, port_, timeoutMs_, &failure);
  if (fd < 0) return failure;
  auto config = std::make_shared<TConfiguration>(kMaxMessageBytes);
  socket_ = std::make_shared<DeadlineSocket>(fd, config);  // owns fd from here on
  socket_->setRecvTimeout(timeoutMs_);
  socket_->setSendTimeout(timeoutMs_);
  // A snapshot in reads of 64 KiB or more, not 512 bytes at a time.
  transport_ = std::make_shared<mrcwire::ClientBufferedTransport>(socket_, config);
  // Strict reads: the service always writes versioned messages, so a peer
  // that does not (some other server on the port) is named as such.
  auto binary = std::make_shared<TBinaryProtocol>(transport_, kMaxMessageBytes, kMaxMessageBytes, true, true);
  protocol_ = std::make_shared<ReplyNameProtocol>(binary);
  client_ = std::make_unique<message::MrcServiceClient>(protocol_);
  return {};
}

template <class Fn>
Failure CompanionClient::Call(const char* method, Fn&& fn) {
  using apache::thrift::TApplicationException;
  using apache::thrift::protocol::TProtocolException;
  using apache::thrift::transport::TTransportException;
  if (!client_) return {FailureKind::kOther, "not connected to " + Address()};
  const std::string tooLarge =
      "the reply from " + Address() + " is larger than " + std::to_string(kMaxMessageBytes >> 20) + " MiB";
  // The service answers in the binary protocol's strict form; a peer that
  // does not, or that does not know the service's calls, is something else.
  auto notService = [this](const std::string& detail) {
    return Failure{FailureKind::kOther,
                   "bad reply from " + Address() + ": this is not an MRC service (" + detail + ")"};
  };
  socket_->StartCall(timeoutMs_);
  protocol_->Expect(method);
  const bool firstCall = calls_++ == 0;
  try {
    fn(*client_);
    return {};
  } catch (const WrongReply& e) {
    return {FailureKind::kOther, "bad reply from " + Address() + ": it answered " + method +
                                     " with a reply to another call (\"" + Printable(e.what()) + "\")"};
  } catch (const TTransportException& e) {
    if (e.getType() == TTransportException::TIMED_OUT) {
      if (socket_->bytesRead() == 0) {
        // Silence: a web server waiting for the end of a line it cannot
        // parse, or a service that has not taken the connection up (all of
        // its connections in use). Only the former answers an end of line.
        const DeadlineSocket::Probed probed = socket_->ProbeForText(kProbeMs);
        if (!probed.text.empty()) {
          return notService("no reply within " + Seconds(timeoutMs_) + ", then to an end of line it answered " +
                            Quote(probed.text));
        }
        if (probed.closed && socket_->Elapsed() >= kAtOnceMs) {
          return notService("it closed the connection " + Elapsed(socket_->Elapsed()) +
                            " after the call, without a reply");
        }
        return {FailureKind::kTimedOut, "no reply from " + Address() + " within " + Seconds(timeoutMs_) +
                                            ": the service is busy (all of its connections are in use)"};
      }
      return {FailureKind::kTimedOut, "the reply from " + Address() + " did not come whole within " +
                                          Seconds(timeoutMs_) + " (" + std::to_string(socket_->bytesRead()) +
                                          " bytes came)"};
    }
    if (std::strstr(e.what(), "MaxMessageSize") != nullptr) return {FailureKind::kOther, tooLarge};
    if (e.getType() == TTransportException::END_OF_FILE && firstCall && socket_->bytesRead() == 0 &&
        socket_->Elapsed() >= std::min(kAtOnceMs, timeoutMs_)) {
      // A service closes a connection it cannot serve at once, and answers
      // one it serves: a peer that read the call, then gave up on it later,
      // speaks something else.
      return notService("it closed the connection " + Elapsed(socket_->Elapsed()) + " after the call, without a reply");
    }
    if (e.getType() == TTransportException::END_OF_FILE && firstCall && socket_->bytesRead() == 0) {
      // A service with every connection in use closes a new one at once.
      return {FailureKind::kTimedOut, "the headset at " + Address() +
                                          " closed the connection at once: the service is busy (all of its "
                                          "connections are in use)"};
    }
    if (e.getType() == TTransportException::END_OF_FILE) {
      return {FailureKind::kOther, "the headset at " + Address() + " closed the connection before it replied"};
    }
    return {FailureKind::kOther, "connection to " + Address() + " failed: " + e.what()};
  } catch (const TProtocolException& e) {
    if (e.getType() == TProtocolException::SIZE_LIMIT) return {FailureKind::kOther, tooLarge};
    if (e.getType() == TProtocolException::BAD_VERSION) return notService("it answered " + Quote(socket_->head()));
    return {FailureKind::kOther, "bad reply from " + Address() + ": " + e.what()};
  } catch (const TApplicationException& e) {
    // The message is the server's own text.
    if (e.getType() == TApplicationException::UNKNOWN_METHOD) {
      return notService("it does not know the call: " + Printable(e.what()));
    }
    return {FailureKind::kOther, "the headset at " + Address() + " answered with an error: " + Printable(e.what())};
  } catch (const std::exception& e) {
    return {FailureKind::kOther, "call to " + Address() + " failed: " + e.what()};
  }
}

Failure CompanionClient::GetPoseImage(message::PoseImage* out) {
  return Call("GetPoseImage", [out](message::MrcServiceClient& client) { client.GetPoseImage(*out); });
}

Failure CompanionClient::SendCommand(const message::CommandData& data) {
  return Call("SendCommand", [&data](message::MrcServiceClient& client) { client.SendCommand(data); });
}

Failure CompanionClient::CheckVRAppState(int32_t* state) {
  return Call("CheckVRAppState", [state](message::MrcServiceClient& client) { *state = client.CheckVRAppState(); });
}

Failure CompanionClient::GetCalibration(message::Calibration* out, bool* reported) {
  using apache::thrift::TApplicationException;
  *reported = false;
  return Call("GetCalibration", [out, reported](message::MrcServiceClient& client) {
    try {
      client.GetCalibration(*out);
      *reported = true;
    } catch (const TApplicationException& e) {
      // The whole exception reply has been read: the connection goes on.
      if (e.getType() != TApplicationException::UNKNOWN_METHOD) throw;
    }
  });
}

namespace {

uint32_t BigEndian(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// The bytes of filtered rows that a picture's image data must inflate to:
// one filter byte and the packed samples per row, for each interlace pass.
uint64_t FilteredBytes(const spng_ihdr& ihdr) {
  int channels = 1;
  switch (ihdr.color_type) {
    case SPNG_COLOR_TYPE_TRUECOLOR:
      channels = 3;
      break;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
      channels = 2;
      break;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
      channels = 4;
      break;
    default:  // greyscale, palette
      break;
  }
  const uint64_t bits = uint64_t(channels) * ihdr.bit_depth;
  auto rows = [bits](uint64_t w, uint64_t h) { return w == 0 || h == 0 ? 0 : h * (1 + (w * bits + 7) / 8); };
  if (ihdr.interlace_method == 0) return rows(ihdr.width, ihdr.height);
  static const int kPasses[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                    {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};  // x0, y0, dx, dy
  uint64_t total = 0;
  for (const auto& p : kPasses) {
    const uint64_t w = ihdr.width > uint32_t(p[0]) ? (ihdr.width - p[0] + p[2] - 1) / p[2] : 0;
    const uint64_t h = ihdr.height > uint32_t(p[1]) ? (ihdr.height - p[1] + p[3] - 1) / p[3] : 0;
    total += rows(w, h);
  }
  return total;
}

// Inflates the image data (every IDAT chunk, in order) into a small scratch
// buffer, counting: "" when it comes to exactly `expected` bytes, else why
// not. Stops as soon as it passes them, so a stream that would inflate to
// gigabytes costs no more than one that fits.
std::string CheckImageData(const std::string& bytes, uint64_t expected) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return "no memory to inflate it";
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  std::vector<unsigned char> scratch(64 * 1024);
  uint64_t inflated = 0;
  bool ended = false;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  for (size_t at = 8; at + 12 <= bytes.size() && !ended;) {
    const uint32_t length = BigEndian(data + at);
    if (length > bytes.size() - at - 12) break;  // libspng names a cut chunk
    if (std::memcmp(data + at + 4, "IDAT", 4) == 0) {
      z.next_in = const_cast<unsigned char*>(data + at + 8);
      z.avail_in = length;
      while (z.avail_in > 0 && !ended) {
        z.next_out = scratch.data();
        z.avail_out = uInt(scratch.size());
        const int rc = inflate(&z, Z_NO_FLUSH);
        inflated += scratch.size() - z.avail_out;
        if (inflated > expected) {
          return "its image data inflates to more than the " + std::to_string(expected) + " bytes its pixels take";
        }
        if (rc == Z_STREAM_END) ended = true;
        if (rc != Z_OK && rc != Z_STREAM_END) return "its image data does not inflate";
      }
    }
    at += 12 + size_t(length);
  }
  if (ended && inflated < expected) return "its image data is shorter than its pixels";
  return "";  // a stream cut short: libspng tells
}

}  // namespace

Failure CompanionClient::SendMove(const message::CommandData& move, bool* supported, bool* taken) {
  using apache::thrift::TApplicationException;
  *supported = false;
  *taken = false;
  return Call("SendMove", [&move, supported, taken](message::MrcServiceClient& client) {
    try {
      *taken = client.SendMove(move);
      *supported = true;
    } catch (const TApplicationException& e) {
      if (e.getType() != TApplicationException::UNKNOWN_METHOD) throw;
    }
  });
}

PngInfo DecodePng(const std::string& bytes) {
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  PngInfo info;
  if (bytes.size() < 8 || std::memcmp(bytes.data(), kSignature, 8) != 0) {
    info.problem = "no PNG signature";
    return info;
  }
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(0), &spng_ctx_free);
  if (!ctx) {
    info.problem = "no memory to decode it";
    return info;
  }
  // Ancillary chunks are kept by libspng: no more than the reply could hold.
  spng_set_chunk_limits(ctx.get(), size_t(kMaxMessageBytes), size_t(kMaxMessageBytes));
  spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size());
  spng_ihdr ihdr{};
  int rc = spng_get_ihdr(ctx.get(), &ihdr);
  if (rc != 0) {
    info.problem = std::string("its header does not decode: ") + spng_strerror(rc);
    return info;
  }
  const uint32_t w = ihdr.width, h = ihdr.height;
  if (w > kMaxPictureSide || h > kMaxPictureSide) {
    const std::string most = std::to_string(kMaxPictureSide);
    info.problem = "it is " + std::to_string(w) + " x " + std::to_string(h) + " pixels, larger than the " + most +
                   " x " + most + " taken in";
    return info;
  }
  size_t decodedBytes = 0;
  rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &decodedBytes);
  if (rc != 0 || decodedBytes > kMaxDecodedBytes) {
    info.problem = "it is " + std::to_string(w) + " x " + std::to_string(h) + " pixels, more than the " +
                   std::to_string(kMaxDecodedBytes >> 20) + " MiB of pixels taken in";
    return info;
  }
  const std::string data = CheckImageData(bytes, FilteredBytes(ihdr));
  if (!data.empty()) {
    info.problem = "it does not decode: " + data;
    return info;
  }
  // Row by row: what a decode holds is a few rows, whatever the picture.
  rc = spng_decode_image(ctx.get(), nullptr, 0, SPNG_FMT_RGBA8, SPNG_DECODE_PROGRESSIVE);
  std::vector<unsigned char> row(size_t(w) * 4);
  while (rc == 0) rc = spng_decode_row(ctx.get(), row.data(), row.size());
  if (rc != SPNG_EOI) {
    info.problem = std::string("it does not decode, truncated or damaged: ") + spng_strerror(rc);
    return info;
  }
  info.valid = w > 0 && h > 0;
  info.width = w;
  info.height = h;
  if (!info.valid) info.problem = "it has no pixels";
  return info;
}

std::string Printable(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f && c != '\\') {
      out += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\x%02x", u);
      out += hex;
    }
  }
  return out;
}

std::string NotPngMessage(const std::string& address, const std::string& bytes, const PngInfo& png) {
  std::string head;
  for (size_t i = 0; i < bytes.size() && i < 8; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof(hex), "%02x ", static_cast<unsigned char>(bytes[i]));
    head += hex;
  }
  if (!head.empty()) head.pop_back();
  return "the image reply from " + address + " is not a PNG file (" + std::to_string(bytes.size()) +
         " bytes starting " + head + "; " + png.problem + ")";
}

}  // namespace companion
