#include "StudioServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

namespace studio {

namespace {

using Clock = std::chrono::steady_clock;

// Set by a handler on the worker that serves its connection.
thread_local bool closeAfterReply = false;

int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

// Waits for `events` on the socket until the deadline; false when it passed
// first (or the wait failed).
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, MillisecondsLeft(deadline));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

void Address(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t size = sizeof(address);
  const int got = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size)
                       : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ip.clear();
  port = -1;
  if (got != 0) return;
  char text[INET6_ADDRSTRLEN] = {0};
  if (address.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
    port = ntohs(a.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof(text));
    port = ntohs(a.sin6_port);
  }
  ip = text;
}

// The connection as the library reads and writes it, held to a deadline
// and a byte budget per request, and to a deadline per reply. Buffered:
// the library reads a request's line and headers a byte at a time. What is
// buffered past one request belongs to the next on the connection.
class LimitedStream : public httplib::Stream {
 public:
  explicit LimitedStream(int fd) : fd_(fd) {}

  // Before each request: the time and bytes it has.
  void BeginRequest(Clock::time_point deadline, size_t budget) {
    readDeadline_ = deadline;
    budget_ = budget;
    writing_ = false;
  }
  // Whether a request's first byte comes by the deadline.
  bool AwaitRequest(Clock::time_point deadline) { return begin_ < end_ || WaitFor(fd_, POLLIN, deadline); }

  bool is_readable() const override { return begin_ < end_ || WaitFor(fd_, POLLIN, readDeadline_); }
  bool is_writable() const override { return WaitFor(fd_, POLLOUT, writeDeadline_); }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (budget_ == 0) return -1;  // the request is longer than any of ours
    if (begin_ == end_) {
      if (!WaitFor(fd_, POLLIN, readDeadline_)) return -1;
      ssize_t n;
      do {
        n = ::recv(fd_, buffer_, sizeof(buffer_), 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<size_t>(n);
    }
    const size_t n = std::min({size, end_ - begin_, budget_});
    std::memcpy(ptr, buffer_ + begin_, n);
    begin_ += n;
    budget_ -= n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!writing_) {
      writing_ = true;
      writeDeadline_ = Clock::now() + StudioServer::kReplyDeadline;
    }
    if (!WaitFor(fd_, POLLOUT, writeDeadline_)) return -1;
    ssize_t n;
    do {
      n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { Address(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { Address(fd_, false, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  const int fd_;
  char buffer_[4096];
  size_t begin_ = 0;
  size_t end_ = 0;
  Clock::time_point readDeadline_;
  Clock::time_point writeDeadline_ = Clock::now() + StudioServer::kReplyDeadline;
  size_t budget_ = 0;
  bool writing_ = false;
};

// The accepted descriptor, shut down and closed when its worker is done.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

 private:
  const int fd_;
};

}  // namespace

StudioServer::StudioServer(size_t payloadMax) : payloadMax_(payloadMax) { set_payload_max_length(payloadMax); }

void StudioServer::CloseAfterReply() { closeAfterReply = true; }

std::string StudioServer::BodyRefusal(const httplib::Request& req, int* status) const {
  if (req.has_header("Transfer-Encoding")) {
    *status = 411;
    return "a body must come with its length (Content-Length), not in chunks";
  }
  const std::string length = req.get_header_value("Content-Length");
  if (!length.empty()) {
    const bool digits =
        length.size() <= 18 && std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || std::stoull(length) > payloadMax_) {
      *status = 413;
      return "a body is at most " + std::to_string(payloadMax_) + " bytes";
    }
  }
  return "";
}

bool StudioServer::process_and_close_socket(socket_t sock) {
  const Connection connection(sock);
  LimitedStream stream(sock);
  const size_t budget = kHeaderBytes + payloadMax_;
  // The first request is timed from the moment a worker takes the
  // connection up; a later one from its first byte, which must come within
  // the keep-alive time.
  Clock::time_point deadline = Clock::now() + kRequestDeadline;
  bool served = false;
  for (size_t n = 0; n < keep_alive_max_count_ && svr_sock_ != INVALID_SOCKET; ++n) {
    if (n > 0) {
      if (!stream.AwaitRequest(Clock::now() + std::chrono::seconds(keep_alive_timeout_sec_))) break;
      deadline = Clock::now() + kRequestDeadline;
    }
    stream.BeginRequest(deadline, budget);
    closeAfterReply = false;
    bool closed = false;
    const bool last = n + 1 == keep_alive_max_count_ || svr_sock_ == INVALID_SOCKET;
    served = process_request(stream, last, closed, nullptr);
    if (!served || closed || closeAfterReply) break;
  }
  closeAfterReply = false;
  return served;
}

}  // namespace studio
