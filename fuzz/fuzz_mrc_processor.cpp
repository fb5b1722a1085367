// Feeds bytes to MrcServiceProcessor through a memory transport, wrapped and
// limited as the server wraps a connection: requests until the input is
// used up or the processor gives up, as one connection would.

#include <android/log.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "LumoLocator.h"
#include "LumoSnapshot.h"
#include "MrcService.h"
#include "MrcServiceHandler.h"
#include "ThreadManager.h"

namespace {

void Quiet(const __android_logger_data*, const char*) {}
void TakeCommand(int32_t, float, float, float, float) {}

struct Server {
  Server() {
    __android_log_set_logger(Quiet);
    Singleton<LumoLocator>::Instance().commandCallback_ = TakeCommand;
    // A stored snapshot with zero bytes in it, so that replies carry one.
    static const uint8_t png[] = {0x89, 'P', 'N', 'G', 0, 0, 1, 2};
    auto* data = static_cast<uint8_t*>(std::malloc(sizeof(png)));
    std::memcpy(data, png, sizeof(png));
    Singleton<LumoSnapshot>::Instance().Replace(data, int32_t(sizeof(png)), 0, 0);
  }
  std::shared_ptr<message::MrcServiceProcessor> processor = std::make_shared<message::MrcServiceProcessor>(
      std::make_shared<MrcServiceHandler>(Singleton<LumoLocator>::Instance(), Singleton<LumoSnapshot>::Instance(),
                                          Singleton<ThreadManager>::Instance()));
  std::shared_ptr<apache::thrift::protocol::TProtocolFactory> protocols = mrcwire::ServerProtocolFactory();
  mrcwire::RequestBoundedTransportFactory transports;
};

}  // namespace

// Thrift's enum loads of wire bytes are not ours to report (see the file).
extern "C" const char* __ubsan_default_options() { return "suppressions=" LUMO_UBSAN_SUPPRESSIONS; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server server;
  using apache::thrift::transport::TMemoryBuffer;
  auto input = std::make_shared<TMemoryBuffer>(const_cast<uint8_t*>(data), uint32_t(size));
  auto output = std::make_shared<TMemoryBuffer>();
  auto in = server.protocols->getProtocol(server.transports.getTransport(input));
  auto out = server.protocols->getProtocol(server.transports.getTransport(output));
  try {
    for (int requests = 0; requests < 64 && input->available_read() > 0; ++requests) {
      if (!server.processor->process(in, out, nullptr)) break;
      output->resetBuffer();
    }
  } catch (const apache::thrift::TException&) {
    // What the server's connection does with it: close.
  }
  // The host's frames: each request queued at most one command.
  for (int frame = 0; frame < 64; ++frame) Singleton<ThreadManager>::Instance().Tick();
  return 0;
}
