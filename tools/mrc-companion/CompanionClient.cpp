#include "CompanionClient.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <thrift/TApplicationException.h>
#include <thrift/TConfiguration.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

namespace companion {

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
  const std::string address = host + ":" + std::to_string(port);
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

CompanionClient::CompanionClient(std::string host, int port, int timeoutMs)
    : host_(std::move(host)), port_(port), timeoutMs_(timeoutMs) {}

CompanionClient::~CompanionClient() {
  if (transport_) {
    try {
      transport_->close();
    } catch (const std::exception&) {
      // Closing a broken connection: nothing left to do.
    }
  }
}

std::string CompanionClient::Address() const { return host_ + ":" + std::to_string(port_); }

Failure CompanionClient::Connect() {
  Failure failure;
  const int fd = ConnectSocket(host_, port_, timeoutMs_, &failure);
  if (fd < 0) return failure;
  auto config = std::make_shared<TConfiguration>(kMaxMessageBytes);
  socket_ = std::make_shared<TSocket>(fd, config);  // owns fd from here on
  socket_->setRecvTimeout(timeoutMs_);
  socket_->setSendTimeout(timeoutMs_);
  transport_ = std::make_shared<TBufferedTransport>(socket_, config);
  // Strict reads: the service always writes versioned messages, so a peer
  // that does not (some other server on the port) is named as such.
  auto protocol = std::make_shared<TBinaryProtocol>(transport_, kMaxMessageBytes, kMaxMessageBytes, true, true);
  client_ = std::make_unique<message::MrcServiceClient>(protocol);
  return {};
}

template <class Fn>
Failure CompanionClient::Call(Fn&& fn) {
  using apache::thrift::TApplicationException;
  using apache::thrift::protocol::TProtocolException;
  using apache::thrift::transport::TTransportException;
  if (!client_) return {FailureKind::kOther, "not connected to " + Address()};
  const std::string tooLarge =
      "the reply from " + Address() + " is larger than " + std::to_string(kMaxMessageBytes >> 20) + " MiB";
  try {
    fn(*client_);
    return {};
  } catch (const TTransportException& e) {
    if (e.getType() == TTransportException::TIMED_OUT) {
      return {FailureKind::kTimedOut, "no reply from " + Address() + " within " + Seconds(timeoutMs_)};
    }
    if (std::strstr(e.what(), "MaxMessageSize") != nullptr) return {FailureKind::kOther, tooLarge};
    if (e.getType() == TTransportException::END_OF_FILE) {
      return {FailureKind::kOther, "the headset at " + Address() + " closed the connection before it replied"};
    }
    return {FailureKind::kOther, "connection to " + Address() + " failed: " + e.what()};
  } catch (const TProtocolException& e) {
    if (e.getType() == TProtocolException::SIZE_LIMIT) return {FailureKind::kOther, tooLarge};
    return {FailureKind::kOther, "bad reply from " + Address() + ": " + e.what()};
  } catch (const TApplicationException& e) {
    return {FailureKind::kOther, "the headset at " + Address() + " answered with an error: " + e.what()};
  } catch (const std::exception& e) {
    return {FailureKind::kOther, "call to " + Address() + " failed: " + e.what()};
  }
}

Failure CompanionClient::GetPoseImage(message::PoseImage* out) {
  return Call([out](message::MrcServiceClient& client) { client.GetPoseImage(*out); });
}

Failure CompanionClient::SendCommand(const message::CommandData& data) {
  return Call([&data](message::MrcServiceClient& client) { client.SendCommand(data); });
}

Failure CompanionClient::CheckVRAppState(int32_t* state) {
  return Call([state](message::MrcServiceClient& client) { *state = client.CheckVRAppState(); });
}

PngInfo ReadPngHeader(const std::string& bytes) {
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  PngInfo info;
  // Signature, then the IHDR chunk: length 13, type, width, height (big endian).
  if (bytes.size() < 24 || std::memcmp(bytes.data(), kSignature, 8) != 0) return info;
  if (bytes.compare(12, 4, "IHDR") != 0) return info;
  auto word = [&bytes](size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
  };
  info.width = word(16);
  info.height = word(20);
  info.valid = info.width > 0 && info.height > 0;
  return info;
}

}  // namespace companion
