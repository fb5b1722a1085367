// The server side of the MrcService contract, and the wire limits that the
// server and the clients of this library are assembled with.
//
// Threads: the handler's three methods run on the RPC server's worker, one
// request at a time, so the handler holds no lock of its own. It reads the
// locator's fields whole and copies the stored snapshot out of LumoSnapshot.
// SendCommand only queues a task; the command callback runs later on the
// thread that drains the main-thread queue (OnLocatorUpdate).
// Ownership: the server task owns the handler (shared with the processor); the
// handler owns nothing. A RequestBoundedTransport is made per accepted
// connection and used only on the server's worker, which owns it with the
// connection.
#pragma once

#include <thrift/TConfiguration.h>
#include <thrift/protocol/TProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <cstdint>
#include <memory>

#include "MrcService.h"

class MrcServiceHandler : virtual public message::MrcServiceIf {
 public:
  MrcServiceHandler();
  ~MrcServiceHandler() override {}

  void SendCommand(const message::CommandData& data) override;
  void GetPoseImage(message::PoseImage& out) override;
  int32_t CheckVRAppState() override;
};

// Anyone on the network can connect, so a hostile length must never turn
// into a large allocation.
namespace mrcwire {

// The server only reads requests: the largest, SendCommand, is under 100
// bytes. Strings are method names (and fields a newer companion may add,
// which are skipped), so a few KiB is plenty.
constexpr int kServerMaxMessageSize = 64 * 1024;
constexpr int32_t kServerStringLimit = 4 * 1024;
constexpr int32_t kServerContainerLimit = 1024;

// Clients read snapshots: a 3840 x 2160 screen gives a 1920 x 1080 locator
// texture, whose RGBA PNG is at most about 8 MiB.
constexpr int kClientMaxMessageSize = 16 * 1024 * 1024;
constexpr int32_t kClientStringLimit = kClientMaxMessageSize;
constexpr int32_t kClientContainerLimit = 1024;

std::shared_ptr<apache::thrift::TConfiguration> ServerConfiguration();
std::shared_ptr<apache::thrift::TConfiguration> ClientConfiguration();

// Buffered, unframed transport that counts each request against the
// server's maximum message size. Thrift's own buffered transport never
// resets that count, so with a small maximum a long-lived connection would
// be cut after enough requests; this one starts afresh at every readEnd.
class RequestBoundedTransport : public apache::thrift::transport::TBufferedTransport {
 public:
  explicit RequestBoundedTransport(std::shared_ptr<apache::thrift::transport::TTransport> transport);
  uint32_t readEnd() override;
};

class RequestBoundedTransportFactory : public apache::thrift::transport::TBufferedTransportFactory {
 public:
  std::shared_ptr<apache::thrift::transport::TTransport> getTransport(
      std::shared_ptr<apache::thrift::transport::TTransport> transport) override;
};

// Binary protocol, strict write on and strict read off (old unversioned
// requests are still served), with the server's size limits.
std::shared_ptr<apache::thrift::protocol::TProtocolFactory> ServerProtocolFactory();

}  // namespace mrcwire
