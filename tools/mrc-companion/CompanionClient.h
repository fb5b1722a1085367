// A companion device's connection to the headset's MRC service: one TCP
// connection (connected here, with a time-out), the generated MrcService
// client over a buffered transport and the binary protocol. Every call comes
// back as a Failure whose kind the command line turns into its exit status.
//
// Threads: one thread owns a client and makes every call on it.
// Ownership: the client owns its socket; it is closed when the client goes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "MrcService.h"

namespace apache::thrift::transport {
class TSocket;
class TTransport;
}  // namespace apache::thrift::transport

namespace companion {

enum class FailureKind {
  kNone,
  kRefused,     // nothing listens at the address
  kTimedOut,    // no connection or no reply within the time-out
  kNotPng,      // an image reply whose bytes are not a PNG file
  kNoSnapshot,  // an image reply that is empty: no snapshot taken yet
  kOther,       // address, transport, protocol or server errors
};

struct Failure {
  FailureKind kind = FailureKind::kNone;
  std::string message;
  explicit operator bool() const { return kind != FailureKind::kNone; }
};

// Replies up to this size are read (the client's Thrift max message size and
// string limit): room for a snapshot PNG of 8 MiB with plenty to spare, while
// a reply that claims more is refused before anything is allocated for it.
constexpr int kMaxMessageBytes = 16 * 1024 * 1024;

class CompanionClient {
 public:
  CompanionClient(std::string host, int port, int timeoutMs);
  ~CompanionClient();
  CompanionClient(const CompanionClient&) = delete;
  CompanionClient& operator=(const CompanionClient&) = delete;

  Failure Connect();
  Failure GetPoseImage(message::PoseImage* out);
  Failure SendCommand(const message::CommandData& data);
  Failure CheckVRAppState(int32_t* state);

  std::string Address() const;

 private:
  template <class Fn>
  Failure Call(Fn&& fn);

  std::string host_;
  int port_;
  int timeoutMs_;
  std::shared_ptr<apache::thrift::transport::TSocket> socket_;
  std::shared_ptr<apache::thrift::transport::TTransport> transport_;
  std::unique_ptr<message::MrcServiceClient> client_;
};

struct PngInfo {
  bool valid = false;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Reads the signature and the IHDR chunk of a PNG file held in `bytes`.
PngInfo ReadPngHeader(const std::string& bytes);

}  // namespace companion
