// The studio's HTTP server: cpp-httplib's, with each connection served
// under limits that no client can slip past, so that one client can neither
// hold the page nor swell the process.
//
// - A whole request (its line, headers and body) must arrive within
//   kRequestDeadline of the moment the connection is taken up (or, on a
//   kept-alive connection, of its first byte): a client sending a byte now
//   and then is dropped instead of holding one of the workers for good.
// - A request takes at most kRequestBytes from the connection, and a body
//   is refused before any of it is read when it is chunked (its length is
//   not known) or longer than the payload limit; that connection is closed.
// - A reply must be taken whole within kReplyDeadline.
//
// Threads: the listening thread accepts; each connection is served on one
// of the pool's workers, where its handlers run too (a handler may ask for
// the connection to be closed after its reply, CloseAfterReply). The
// descriptor belongs to the worker serving it, which closes it.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>

namespace studio {

class StudioServer : public httplib::Server {
 public:
  static constexpr std::chrono::seconds kRequestDeadline{5};
  static constexpr std::chrono::seconds kReplyDeadline{10};
  // The request line and the headers, and a body within the payload limit.
  static constexpr size_t kHeaderBytes = 64 * 1024;

  // `payloadMax`: the longest body taken (set_payload_max_length is set to it).
  explicit StudioServer(size_t payloadMax);

  // On a handler's thread: the connection closes once this reply is out.
  static void CloseAfterReply();
  // Why a request's body is refused before it is read ("" when it is not),
  // with the status to answer.
  std::string BodyRefusal(const httplib::Request& req, int* status) const;

 private:
  bool process_and_close_socket(socket_t sock) override;

  const size_t payloadMax_;
};

}  // namespace studio
