// A companion device's connection to the headset's MRC service: one TCP
// connection (connected here, with a time-out), the generated MrcService
// client over a buffered transport and the binary protocol. Every call comes
// back as a Failure whose kind the command line turns into its exit status.
//
// Threads: one thread owns a client and makes every call on it.
// Ownership: the client owns its socket; it is closed when the client goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "MrcService.h"
#include "MrcWireSizes.h"

namespace apache::thrift::transport {
class TTransport;
}  // namespace apache::thrift::transport

namespace companion {

enum class FailureKind {
  kNone,
  kRefused,     // nothing listens at the address
  kTimedOut,    // no connection or no whole reply within the time-out
  kNotPng,      // an image reply whose bytes are not a whole PNG file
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
// The library stores no snapshot larger than this allows (MrcWireSizes.h).
constexpr int kMaxMessageBytes = mrcwire::kClientMaxMessageSize;

class DeadlineSocket;
class ReplyNameProtocol;

class CompanionClient {
 public:
  // `host` may be a name, an IPv4 address or an IPv6 address (bare or in
  // brackets). `timeoutMs` limits the connect, and each call from sending its
  // request to the last byte of its reply.
  CompanionClient(std::string host, int port, int timeoutMs);
  ~CompanionClient();
  CompanionClient(const CompanionClient&) = delete;
  CompanionClient& operator=(const CompanionClient&) = delete;

  Failure Connect();
  Failure GetPoseImage(message::PoseImage* out);
  Failure SendCommand(const message::CommandData& data);
  Failure CheckVRAppState(int32_t* state);
  // The headset's calibration. A headset whose service predates the call
  // answers it as an unknown method: that is no failure, `*reported` is
  // false then (and the connection goes on).
  Failure GetCalibration(message::Calibration* out, bool* reported);
  // A move of the shift and the lens by the command's values (SendMove).
  // `*supported` is false when the headset's service predates the call (no
  // failure: the connection goes on), `*taken` false when the headset has
  // no shift to move from.
  Failure SendMove(const message::CommandData& move, bool* supported, bool* taken);

  // host:port, IPv6 addresses in brackets ("[::1]:9292").
  std::string Address() const;

 private:
  template <class Fn>
  Failure Call(const char* method, Fn&& fn);

  std::string host_;
  int port_;
  int timeoutMs_;
  int calls_ = 0;  // calls made on this connection
  std::shared_ptr<DeadlineSocket> socket_;
  std::shared_ptr<apache::thrift::transport::TTransport> transport_;
  std::shared_ptr<ReplyNameProtocol> protocol_;
  std::unique_ptr<message::MrcServiceClient> client_;
};

// host:port as a person writes it: IPv6 addresses in brackets.
std::string FormatAddress(const std::string& host, int port);

// The largest picture taken in, a side: a snapshot is a few hundred pixels
// a side, and a header that claims more is refused before anything is
// decoded (16384 x 16384 would cost gigabytes).
constexpr uint32_t kMaxPictureSide = 8192;
// What a decode may hold of pixels (RGBA, 8 bits): a 2160 x 3840 snapshot
// takes 32 MiB.
constexpr size_t kMaxDecodedBytes = 64 * 1024 * 1024;

struct PngInfo {
  bool valid = false;
  uint32_t width = 0;
  uint32_t height = 0;
  std::string problem;  // why it is not valid
};

// Decodes the whole PNG file held in `bytes` (and throws the pixels away):
// only a file that decodes counts as a PNG, not one whose header looks right.
// Its header is read first: a picture larger than kMaxPictureSide a side or
// kMaxDecodedBytes of pixels is not decoded at all, and image data that
// inflates to more than the picture's rows is refused as soon as it passes
// them. A decode holds a few rows at a time (libspng, row by row).
PngInfo DecodePng(const std::string& bytes);

// Text that came from the other side, safe to print: printable ASCII as it
// is, every other byte (terminal escape codes, line breaks) as \xNN.
std::string Printable(const std::string& text);

// "the image reply from ADDRESS is not a PNG file (...)", with its size and
// first bytes or the reason it does not decode.
std::string NotPngMessage(const std::string& address, const std::string& bytes, const PngInfo& png);

}  // namespace companion
