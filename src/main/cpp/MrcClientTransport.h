// The transport every client of the service reads through (the library's
// test client, the companion and studio, the benchmarks): Thrift's buffered,
// unframed transport with a read buffer of kClientReadBuffer, which a read
// of at least that much, once the buffer is drained, bypasses: a snapshot
// goes from the socket straight into the reply's bytes, with no copy on the
// way and no read smaller than the buffer.
//
// Threads: one client's thread at a time, as every Thrift transport.
// Ownership: holds the transport under it (the socket) by shared pointer.
#pragma once

#include <thrift/TConfiguration.h>
#include <thrift/transport/TBufferTransports.h>

#include <cstdint>
#include <memory>
#include <utility>

#include "MrcWireSizes.h"

namespace mrcwire {

class ClientBufferedTransport : public apache::thrift::transport::TBufferedTransport {
 public:
  ClientBufferedTransport(std::shared_ptr<apache::thrift::transport::TTransport> socket,
                          std::shared_ptr<apache::thrift::TConfiguration> config)
      : TBufferedTransport(std::move(socket), kClientReadBuffer, uint32_t(DEFAULT_BUFFER_SIZE), std::move(config)) {}

  uint32_t readSlow(uint8_t* buf, uint32_t len) override {
    if (rBase_ == rBound_ && len >= rBufSize_) return transport_->read(buf, len);
    return TBufferedTransport::readSlow(buf, len);
  }
};

}  // namespace mrcwire
