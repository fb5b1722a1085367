#include "CompanionClient.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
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

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
// stb_image's own limit; DecodePng refuses more than kMaxPictureSide first.
#define STBI_MAX_DIMENSIONS 16384
#include <stb_image.h>
#pragma GCC diagnostic pop

namespace companion {

// The client's socket: every call gets one deadline for its whole reply (the
// receive time-out of each read is what is left of it), and the first bytes
// of the reply are kept to name a peer that speaks something else.
class DeadlineSocket : public apache::thrift::transport::TSocket {
 public:
  DeadlineSocket(int fd, std::shared_ptr<apache::thrift::TConfiguration> config) : TSocket(fd, std::move(config)) {}

  void StartCall(int timeoutMs) {
    deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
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

 private:
  static constexpr size_t kHeadBytes = 40;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now();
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
using apache::thrift::transport::TBufferedTransport;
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
  transport_ = std::make_shared<TBufferedTransport>(socket_, config);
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
        // The connection is open (the kernel accepted it) but the service
        // has not taken it up: all of its connections are in use.
        return {FailureKind::kTimedOut, "no reply from " + Address() + " within " + Seconds(timeoutMs_) +
                                            ": the service is busy (all of its connections are in use)"};
      }
      return {FailureKind::kTimedOut, "the reply from " + Address() + " did not come whole within " +
                                          Seconds(timeoutMs_) + " (" + std::to_string(socket_->bytesRead()) +
                                          " bytes came)"};
    }
    if (std::strstr(e.what(), "MaxMessageSize") != nullptr) return {FailureKind::kOther, tooLarge};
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
  if (bytes.size() > static_cast<size_t>(INT_MAX)) {
    info.problem = "too large to decode";
    return info;
  }
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  const int length = static_cast<int>(bytes.size());
  // stb_image gives no reason for some failures (a decode buffer it could
  // not allocate).
  auto reason = [] {
    const char* r = stbi_failure_reason();
    return std::string(r != nullptr ? r : "no reason given");
  };
  int w = 0, h = 0, channels = 0;
  if (stbi_info_from_memory(data, length, &w, &h, &channels) == 0) {
    info.problem = "its header does not decode: " + reason();
    return info;
  }
  if (uint32_t(w) > kMaxPictureSide || uint32_t(h) > kMaxPictureSide) {
    const std::string most = std::to_string(kMaxPictureSide);
    info.problem = "it is " + std::to_string(w) + " x " + std::to_string(h) + " pixels, larger than the " + most +
                   " x " + most + " taken in";
    return info;
  }
  stbi_uc* pixels = stbi_load_from_memory(data, length, &w, &h, &channels, 0);
  if (pixels == nullptr) {
    info.problem = "it does not decode, truncated or damaged: " + reason();
    return info;
  }
  stbi_image_free(pixels);
  info.valid = w > 0 && h > 0;
  info.width = static_cast<uint32_t>(w);
  info.height = static_cast<uint32_t>(h);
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
