#include "MrcServiceHost.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/system_properties.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TSimpleServer.h>
#include <thrift/transport/TServerSocket.h>
#include <thrift/transport/TSocket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "Log.h"
#include "LumoSnapshot.h"
#include "MrcServiceHandler.h"
#include "PlatformSeams.h"

namespace mrchost {

namespace {

using apache::thrift::server::TSimpleServer;
using apache::thrift::transport::TServerSocket;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransportException;

constexpr const char* kPortProperty = "persist.sys.mrc.port";
constexpr const char* kTestClientFile = "/storage/emulated/0/came_locator_test2.png";
constexpr int kTestClientDelayMs = 10;

// The server serves one connection at a time: a companion that vanished
// without closing (Wi-Fi lost, phone asleep) would hold it for good. Keepalive
// frees it within about half a minute; a live peer answers the probes.
constexpr int kKeepAliveIdleSeconds = 10;
constexpr int kKeepAliveIntervalSeconds = 5;
constexpr int kKeepAliveProbes = 3;
// Keepalive only probes an idle connection; the user time-out gives a reply
// left unacknowledged by a vanished peer the same bound.
constexpr unsigned kUnackedTimeoutMs = (kKeepAliveIdleSeconds + kKeepAliveIntervalSeconds * kKeepAliveProbes) * 1000;

// A test client stuck on a silent server would keep a worker for good (and
// with two workers the compositor's render loop could never start).
constexpr int kTestClientConnectTimeoutMs = 5000;
constexpr int kTestClientIoTimeoutMs = 10000;

// atoi's reading of the property (leading space, a sign, digits up to the
// first other character; none gives 0) without atoi's undefined overflow:
// out-of-range numbers saturate, and no port accepts them.
}  // namespace

int PortProperty() {
  char value[PROP_VALUE_MAX] = {0};
  __system_property_get(kPortProperty, value);
  const long parsed = std::strtol(value, nullptr, 10);
  return static_cast<int>(std::clamp<long>(parsed, INT_MIN, INT_MAX));
}

namespace {

void EnableKeepAlive(THRIFT_SOCKET fd) {
  const int on = 1;
  const int idle = kKeepAliveIdleSeconds;
  const int interval = kKeepAliveIntervalSeconds;
  const int probes = kKeepAliveProbes;
  const unsigned unacked = kUnackedTimeoutMs;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval)) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes)) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacked, sizeof(unacked)) != 0) {
    LOGE("InitSDKService keepalive Error! %s", std::strerror(errno));
  }
}

}  // namespace

// Keeps its worker for as long as it serves.
void Serve(int port) {
  std::shared_ptr<MrcServiceHandler> handler;
  std::shared_ptr<apache::thrift::TProcessor> processor;
  try {
    handler = std::make_shared<MrcServiceHandler>();
    processor = std::make_shared<message::MrcServiceProcessor>(handler);
  } catch (...) {
    LOGE("InitSDKService Error!");
    return;
  }
  try {
    if (port < 0 || port > 65535) throw TTransportException(TTransportException::BAD_ARGS, "port out of range");
    auto serverSocket = std::make_shared<TServerSocket>(port);
    serverSocket->setAcceptCallback(EnableKeepAlive);
    TSimpleServer server(processor, serverSocket, std::make_shared<mrcwire::RequestBoundedTransportFactory>(),
                         mrcwire::ServerProtocolFactory());
    server.serve();
  } catch (const std::exception& e) {
    LOGE("InitSDKService Error!");
    LOGI("InitSDKService: %s", e.what());
  } catch (...) {
    LOGE("InitSDKService Error!");
  }
}

void FetchOneImage(const std::string& host, int port) {
  try {
    auto socket = std::make_shared<TSocket>(host, port, mrcwire::ClientConfiguration());
    socket->setConnTimeout(kTestClientConnectTimeoutMs);
    socket->setRecvTimeout(kTestClientIoTimeoutMs);
    socket->setSendTimeout(kTestClientIoTimeoutMs);
    auto protocol = std::make_shared<apache::thrift::protocol::TBinaryProtocol>(
        socket, mrcwire::kClientStringLimit, mrcwire::kClientContainerLimit, false, true);
    message::MrcServiceClient client(protocol);
    socket->open();
    LOGI("LumoLocator::test client start");
    std::this_thread::sleep_for(std::chrono::milliseconds(kTestClientDelayMs));
    message::PoseImage image;
    client.GetPoseImage(image);
    LOGI("LumoLocator::test GetPoseImage %d", int(image.length));
    if (!LumoSnapshot::WriteFile(DevicePath(kTestClientFile), reinterpret_cast<const uint8_t*>(image.buffer.data()),
                                 image.buffer.size())) {
      LOGI("SaveToPng Error!");
      return;
    }
    LOGI("LumoLocator::test save");
  } catch (...) {
    LOGE("test client Error!");
  }
}

}  // namespace mrchost
