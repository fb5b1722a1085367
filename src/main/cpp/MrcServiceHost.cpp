#include "MrcServiceHost.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/system_properties.h>
#include <thrift/TOutput.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TServerSocket.h>
#include <thrift/transport/TSocket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "Log.h"
#include "LumoLocator.h"
#include "LumoSnapshot.h"
#include "MrcServiceHandler.h"
#include "PlatformSeams.h"
#include "ThreadManager.h"

using apache::thrift::protocol::TProtocol;
using apache::thrift::server::TServerEventHandler;
using apache::thrift::server::TThreadedServer;
using apache::thrift::transport::TServerSocket;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransportException;

namespace mrchost {

namespace {

constexpr const char* kPortProperty = "persist.sys.mrc.port";
constexpr const char* kTestClientFile = "/storage/emulated/0/came_locator_test2.png";
constexpr int kTestClientDelayMs = 10;

// A companion that vanished without closing (Wi-Fi lost, phone asleep) would
// hold one of the server's few connections. Keepalive frees it within about
// half a minute; a live peer answers the probes (and the idle time-out deals
// with a live one that says nothing).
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

constexpr const char* kConnectionThreadName = "LumoMRC_Conn";

// Thrift's own messages (a connection that died, a socket error) go to the
// library's log instead of stderr.
void ThriftOutput(const char* message) { __android_log_print(ANDROID_LOG_WARN, LUMO_LOG_TAG, "%s", message); }

}  // namespace

// atoi's reading of the property (leading space, a sign, digits up to the
// first other character; none gives 0) without atoi's undefined overflow:
// out-of-range numbers saturate, and no port accepts them.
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

int SocketOf(const std::shared_ptr<TProtocol>& protocol) {
  auto* transport =
      dynamic_cast<mrcwire::RequestBoundedTransport*>(protocol ? protocol->getTransport().get() : nullptr);
  return transport != nullptr ? transport->SocketFd() : -1;
}

}  // namespace

}  // namespace mrchost

class MrcServiceHost::Servers {
 public:
  struct Running {
    apache::thrift::server::TServer* server;
    bool listening;
  };

  // False once stopping: the server is not to serve.
  bool Register(Running* running) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return false;
    running_.push_back(running);
    return true;
  }

  void Unregister(Running* running) {
    std::lock_guard<std::mutex> lock(mutex_);
    running_.erase(std::remove(running_.begin(), running_.end(), running), running_.end());
    ended_.notify_all();
  }

  // On the server's thread once it listens: from then on stop() reaches it.
  void Listening(Running* running) {
    std::lock_guard<std::mutex> lock(mutex_);
    running->listening = true;
    if (stopping_) running->server->stop();
  }

  // On the connection's thread, at its start and before its socket closes.
  void ConnectionOpened(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.insert(fd);
    if (stopping_) shutdown(fd, SHUT_RDWR);
  }

  void ConnectionClosed(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.erase(fd);
  }

  void Stop() {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    for (Running* running : running_) {
      // Before it listens a server cannot be interrupted yet; Listening
      // stops it then.
      if (running->listening) running->server->stop();
    }
    // Also wakes a connection blocked in writing a reply, which the
    // server's interrupt does not reach.
    for (int fd : connections_) shutdown(fd, SHUT_RDWR);
    ended_.wait(lock, [this] { return running_.empty(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool stopping_ = false;          // guarded by mutex_
  std::vector<Running*> running_;  // guarded by mutex_
  std::set<int> connections_;      // sockets being served; guarded by mutex_
};

namespace mrchost {

namespace {

using Servers = MrcServiceHost::Servers;

// The server's events, on its threads: listening (the server's own), and
// each connection's start and end (on the connection's own thread).
class Events : public TServerEventHandler {
 public:
  Events(std::shared_ptr<Servers> servers, Servers::Running* running)
      : servers_(std::move(servers)), running_(running) {}

  void preServe() override { servers_->Listening(running_); }

  void* createContext(std::shared_ptr<TProtocol> input, std::shared_ptr<TProtocol>) override {
    prctl(PR_SET_NAME, kConnectionThreadName, 0, 0, 0);
    const int fd = SocketOf(input);
    if (fd >= 0) servers_->ConnectionOpened(fd);
    return nullptr;
  }

  // Runs before the connection's transports are closed, so the socket is
  // still this connection's.
  void deleteContext(void*, std::shared_ptr<TProtocol> input, std::shared_ptr<TProtocol>) override {
    const int fd = SocketOf(input);
    if (fd >= 0) servers_->ConnectionClosed(fd);
  }

 private:
  const std::shared_ptr<Servers> servers_;
  Servers::Running* const running_;
};

// The server task, on a worker, which it keeps for as long as it serves.
void Serve(const std::shared_ptr<Servers>& servers, int port) {
  std::shared_ptr<apache::thrift::TProcessorFactory> processors;
  try {
    processors = std::make_shared<message::MrcServiceProcessorFactory>(std::make_shared<MrcServiceHandlerFactory>(
        Singleton<LumoLocator>::Instance(), Singleton<LumoSnapshot>::Instance(), Singleton<ThreadManager>::Instance()));
  } catch (...) {
    LOGE("InitSDKService Error!");
    return;
  }
  try {
    if (port < 0 || port > 65535) throw TTransportException(TTransportException::BAD_ARGS, "port out of range");
    auto serverSocket = std::make_shared<TServerSocket>(port);
    serverSocket->setAcceptCallback(EnableKeepAlive);
    // Every connection gets the same per-request limits and transports of
    // its own; the connection threads are the server's, not the pool's.
    TThreadedServer server(processors, serverSocket, std::make_shared<mrcwire::RequestBoundedTransportFactory>(),
                           mrcwire::ServerProtocolFactory());
    server.setConcurrentClientLimit(mrcwire::kMaxConnections);
    Servers::Running running{&server, false};
    server.setServerEventHandler(std::make_shared<Events>(servers, &running));
    if (!servers->Register(&running)) return;
    struct Unregister {
      Servers* servers;
      Servers::Running* running;
      ~Unregister() { servers->Unregister(running); }
    } unregister{servers.get(), &running};
    // Returns once stopped, after every connection has ended.
    server.serve();
  } catch (const std::exception& e) {
    LOGE("InitSDKService Error!");
    LOGI("InitSDKService: %s", e.what());
  } catch (...) {
    LOGE("InitSDKService Error!");
  }
}

}  // namespace

}  // namespace mrchost

MrcServiceHost::MrcServiceHost() : servers_(std::make_shared<Servers>()) {
  // Connections use these until they end: constructed first, they are
  // destroyed after this instance has stopped every server.
  Singleton<ThreadManager>::Instance();
  Singleton<LumoLocator>::Instance();
  Singleton<LumoSnapshot>::Instance();
  apache::thrift::GlobalOutput.setOutputFunction(mrchost::ThriftOutput);
}

MrcServiceHost::~MrcServiceHost() { Stop(); }

void MrcServiceHost::Start(int port) {
  Singleton<ThreadManager>::Instance().CommitWork(mrchost::Serve, servers_, port);
}

void MrcServiceHost::StartTestClient(std::string host, int port) {
  Singleton<ThreadManager>::Instance().CommitWork(mrchost::FetchOneImage, std::move(host), port);
}

void MrcServiceHost::Stop() {
  Singleton<ThreadManager>::Instance().CloseRemoteCommands();
  servers_->Stop();
}
