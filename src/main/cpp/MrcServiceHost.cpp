#include "MrcServiceHost.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/system_properties.h>
#include <thrift/TOutput.h>
#include <thrift/TProcessor.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TSocket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Log.h"
#include "LumoLocator.h"
#include "LumoSnapshot.h"
#include "LumoStorage.h"
#include "MrcServiceHandler.h"
#include "ThreadManager.h"
#include "ThreadScheduling.h"

using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransportException;

namespace mrchost {

namespace {

constexpr const char* kPortProperty = "persist.sys.mrc.port";
constexpr const char* kTestClientFile = "came_locator_test2.png";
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

// The test client's file: never through a link planted at its path.
bool WriteTestClientFile(const std::string& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  return close(fd) == 0 && written == bytes.size();
}

void FetchOneImage(const std::string& host, int port) {
  try {
    auto socket = std::make_shared<TSocket>(host, port, mrcwire::ClientConfiguration());
    socket->setConnTimeout(kTestClientConnectTimeoutMs);
    socket->setRecvTimeout(kTestClientIoTimeoutMs);
    socket->setSendTimeout(kTestClientIoTimeoutMs);
    auto transport = mrcwire::ClientTransport(socket);
    auto protocol = std::make_shared<apache::thrift::protocol::TBinaryProtocol>(
        transport, mrcwire::kClientStringLimit, mrcwire::kClientContainerLimit, false, true);
    message::MrcServiceClient client(protocol);
    transport->open();
    // Thrift opens its sockets without close-on-exec.
    fcntl(socket->getSocketFD(), F_SETFD, FD_CLOEXEC);
    LOGI("LumoLocator::test client start");
    std::this_thread::sleep_for(std::chrono::milliseconds(kTestClientDelayMs));
    message::PoseImage image;
    client.GetPoseImage(image);
    LOGI("LumoLocator::test GetPoseImage %d", int(image.length));
    if (!WriteTestClientFile(Singleton<LumoStorage>::Instance().FileBesideSnapshot(kTestClientFile), image.buffer)) {
      LOGI("SaveToPng Error!");
      return;
    }
    LOGI("LumoLocator::test save");
  } catch (...) {
    LOGE("test client Error!");
  }
}

using Clock = std::chrono::steady_clock;

int64_t Now() { return Clock::now().time_since_epoch().count(); }

// The listening socket: one dual-stack IPv6 socket where the system has
// IPv6 (IPv4 peers arrive as mapped addresses), else IPv4; and the event
// that wakes the accept loop to stop.
class Listener {
 public:
  explicit Listener(int port) {
    fd_ = Bind(AF_INET6, port);
    if (fd_ < 0 && (errno == EAFNOSUPPORT || errno == EADDRNOTAVAIL || errno == EPROTONOSUPPORT)) {
      fd_ = Bind(AF_INET, port);
    }
    if (fd_ < 0 || listen(fd_, kBacklog) != 0) Fail("cannot listen");
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) Fail("cannot make the stop event");
  }
  ~Listener() {
    if (fd_ >= 0) close(fd_);
    if (wake_ >= 0) close(wake_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int fd() const { return fd_; }
  int wake() const { return wake_; }

 private:
  static constexpr int kBacklog = 1024;

  static int Bind(int family, int port) {
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    const int off = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_storage address{};
    socklen_t size = 0;
    if (family == AF_INET6) {
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
      auto* six = reinterpret_cast<sockaddr_in6*>(&address);
      six->sin6_family = AF_INET6;
      six->sin6_addr = in6addr_any;
      six->sin6_port = htons(static_cast<uint16_t>(port));
      size = sizeof(*six);
    } else {
      auto* four = reinterpret_cast<sockaddr_in*>(&address);
      four->sin_family = AF_INET;
      four->sin_addr.s_addr = htonl(INADDR_ANY);
      four->sin_port = htons(static_cast<uint16_t>(port));
      size = sizeof(*four);
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0) {
      const int error = errno;
      close(fd);
      errno = error;
      return -1;
    }
    return fd;
  }

  [[noreturn]] static void Fail(const char* what) {
    throw TTransportException(TTransportException::NOT_OPEN, std::string(what) + ": " + std::strerror(errno));
  }

  int fd_ = -1;
  int wake_ = -1;
};

}  // namespace

}  // namespace mrchost

// The running servers and their connections, for the whole process (never
// destroyed: a forked child and a server task still queued at exit find it).
// Every field is guarded by mutex_.
class MrcServiceHost::Servers {
 public:
  struct Connection {
    Connection(int fd, std::string address, int64_t now) : fd(fd), address(std::move(address)), accepted(now) {
      activity.lastActive.store(now);
    }
    int fd;  // -1 once its thread let go of it
    const std::string address;
    const int64_t accepted;
    mrcwire::Activity activity;  // reported by its transport
    bool givingWay = false;      // shut down to make room: its thread ends soon
    bool ended = false;          // its thread is done and may be joined
    std::thread thread;
  };
  struct Server {
    int listen;
    int wake;
    std::vector<std::shared_ptr<Connection>> connections;
  };

  static Servers& Instance() {
    static Servers* servers = new Servers();
    return *servers;
  }

  // False once stopping: the server is not to serve.
  bool Register(Server* server) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return false;
    running_.push_back(server);
    return true;
  }

  void Unregister(Server* server) {
    std::lock_guard<std::mutex> lock(mutex_);
    running_.erase(std::remove(running_.begin(), running_.end(), server), running_.end());
    ended_.notify_all();
  }

  // On the accept loop: serves the accepted socket on a thread of its own,
  // or refuses it (false; the caller closes it). `serve` runs on the new
  // thread. Every connection counts until its thread has ended: where room
  // must be made, the connections that go are shut down and the loop waits
  // (briefly) for their threads.
  template <class Serve>
  bool Admit(Server* server, int fd, const std::string& address, Serve serve) {
    std::unique_lock<std::mutex> lock(mutex_);
    const int64_t now = mrchost::Now();
    const bool flooding = Opened(address, now);
    const auto giveUp = std::chrono::steady_clock::now() + kRoomWait;
    for (;;) {
      if (stopping_) return false;
      Reap(server);
      std::map<std::string, int> held;
      for (const auto& c : server->connections) ++held[c->address];
      const int total = static_cast<int>(server->connections.size());
      const int mine = held.count(address) != 0 ? held[address] : 0;
      const bool addressFull = mine >= mrcwire::kConnectionsPerAddress;
      if (!addressFull && total < mrcwire::kMaxConnections) break;
      // Connections whose peers have closed make room first: they are gone
      // whether or not their threads have noticed (a companion that
      // reconnects at once still gets in), but they count until they end.
      bool going = false;
      for (const auto& c : server->connections) {
        if (addressFull && c->address != address) continue;
        if (!c->givingWay && c->fd >= 0 && mrcwire::PeerClosed(c->fd)) {
          c->givingWay = true;
          // Reset: a reply it does not take is dropped at once, not kept
          // by the system for a peer that may never read it.
          const linger reset{1, 0};
          setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
          shutdown(c->fd, SHUT_RDWR);
        }
        going = going || c->givingWay;
      }
      if (!going) {
        if (addressFull || mine > 0 || flooding) {
          Refused(address);
          return false;
        }
        Connection* victim = Victim(server, held, now);
        if (victim == nullptr) {
          Refused(address);
          return false;
        }
        victim->givingWay = true;
        if (victim->fd >= 0) shutdown(victim->fd, SHUT_RDWR);
        GaveWay(victim->address, address, now);
      }
      const uint64_t seen = released_;
      if (!roomMade_.wait_until(lock, giveUp, [&] { return stopping_ || released_ != seen; })) {
        Refused(address);
        return false;
      }
    }
    auto connection = std::make_shared<Connection>(fd, address, now);
    try {
      connection->thread = std::thread(serve, connection);
    } catch (const std::system_error& e) {
      LOGE("MrcServiceHandler cannot start a connection thread: %s", e.what());
      return false;
    }
    server->connections.push_back(std::move(connection));
    return true;
  }

  // On a connection's thread, before its socket closes, once everything it
  // served with is released.
  void Release(Connection* connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    connection->fd = -1;
    connection->ended = true;
    ++released_;
    roomMade_.notify_all();
  }

  // On the accept loop once it stopped: every connection ends, then it is
  // joined.
  void EndAll(Server* server) {
    std::vector<std::shared_ptr<Connection>> connections;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& c : server->connections) {
        if (c->fd >= 0) shutdown(c->fd, SHUT_RDWR);
      }
      connections.swap(server->connections);
    }
    for (const auto& c : connections) {
      if (c->thread.joinable()) c->thread.join();
    }
  }

  void Stop() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (forked_) return;
    stopping_ = true;
    roomMade_.notify_all();
    const uint64_t one = 1;
    for (Server* server : running_) {
      if (write(server->wake, &one, sizeof(one)) < 0) LOGE("InitSDKService stop Error! %s", std::strerror(errno));
      // Also wakes a connection blocked in writing a reply.
      for (const auto& c : server->connections) {
        if (c->fd >= 0) shutdown(c->fd, SHUT_RDWR);
      }
    }
    ended_.wait(lock, [this] { return running_.empty(); });
  }

  bool forked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return forked_;
  }

 private:
  // How long the accept loop waits for the threads of connections that make
  // room to end (they were shut down, so they end at once unless starved).
  static constexpr std::chrono::milliseconds kRoomWait{500};
  // Addresses whose openings are remembered; beyond that the stalest go.
  static constexpr size_t kOpeningsKept = 1024;

  // How fast an address opens connections: a bucket of kOpeningsBurst
  // openings that refills at kOpeningsPerSecond.
  struct Openings {
    double left = mrcwire::kOpeningsBurst;
    int64_t at = 0;             // when `left` was counted
    int64_t floodingUntil = 0;  // no eviction for it before this
  };

  Servers() { pthread_atfork(&PrepareFork, &ParentAfterFork, &ChildAfterFork); }

  static int64_t Ticks(std::chrono::nanoseconds d) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d).count();
  }

  // Under mutex_: counts one opening from `address`; whether it opens
  // connections too fast to take another's place.
  bool Opened(const std::string& address, int64_t now) {
    const double perTick = mrcwire::kOpeningsPerSecond / double(Ticks(std::chrono::seconds(1)));
    auto refill = [&](Openings& o) {
      o.left = std::min(mrcwire::kOpeningsBurst, o.left + double(now - o.at) * perTick);
      o.at = now;
    };
    if (openings_.size() >= kOpeningsKept && openings_.count(address) == 0) {
      // Forget the addresses that are back to a full bucket, else the stalest.
      for (auto it = openings_.begin(); it != openings_.end();) {
        refill(it->second);
        it = it->second.left >= mrcwire::kOpeningsBurst && it->second.floodingUntil <= now ? openings_.erase(it)
                                                                                           : std::next(it);
      }
      while (openings_.size() >= kOpeningsKept) {
        auto stalest = std::min_element(openings_.begin(), openings_.end(), [](const auto& a, const auto& b) {
          return a.second.floodingUntil < b.second.floodingUntil;
        });
        openings_.erase(stalest);
      }
    }
    auto inserted = openings_.try_emplace(address);
    Openings& o = inserted.first->second;
    if (inserted.second) o.at = now;
    refill(o);
    if (o.left >= 1) {
      o.left -= 1;
    } else {
      o.floodingUntil = now + Ticks(mrcwire::kFloodingHold);
    }
    return now < o.floodingUntil;
  }

  // Under mutex_: joins connections whose threads are done.
  static void Reap(Server* server) {
    auto& list = server->connections;
    for (auto it = list.begin(); it != list.end();) {
      if ((*it)->ended) {
        if ((*it)->thread.joinable()) (*it)->thread.join();
        it = list.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Under mutex_: whether `address` opens connections too fast, as last
  // counted.
  bool Flooding(const std::string& address, int64_t now) const {
    const auto found = openings_.find(address);
    return found != openings_.end() && now < found->second.floodingUntil;
  }

  // Under mutex_, every connection taken: the one to give way, or none.
  // Never one being served, nor one accepted within the grace (unless its
  // address opens connections too fast: the grace keeps devices from taking
  // each other's places in turn, not a flood its places); of the others, one
  // of the address holding the most, the longest idle.
  Connection* Victim(Server* server, const std::map<std::string, int>& held, int64_t now) const {
    const int64_t grace = Ticks(mrcwire::CurrentDeadlines().grace);
    Connection* victim = nullptr;
    int victimHeld = 0;
    for (const auto& c : server->connections) {
      if (c->ended || c->givingWay || c->activity.serving.load()) continue;
      if (now - c->accepted < grace && !Flooding(c->address, now)) continue;
      const int count = held.at(c->address);
      if (victim == nullptr || count > victimHeld ||
          (count == victimHeld && c->activity.lastActive.load() < victim->activity.lastActive.load())) {
        victim = c.get();
        victimHeld = count;
      }
    }
    return victim;
  }

  // Under mutex_: one line a second at most, however often it happens.
  void GaveWay(const std::string& from, const std::string& to, int64_t now) {
    if (lastGaveWayLine_ != 0 && now - lastGaveWayLine_ < Ticks(std::chrono::seconds(1))) {
      ++gaveWaySinceLine_;
      return;
    }
    if (gaveWaySinceLine_ == 0) {
      LOGI("MrcServiceHandler connection from %s closed: gives way to one from %s", from.c_str(), to.c_str());
    } else {
      LOGI("MrcServiceHandler connection from %s closed: gives way to one from %s (%d more since the last such line)",
           from.c_str(), to.c_str(), gaveWaySinceLine_);
    }
    gaveWaySinceLine_ = 0;
    lastGaveWayLine_ = now;
  }

  // Under mutex_: one line a second at most, however fast they come.
  void Refused(const std::string& address) {
    ++refusedSinceLine_;
    const int64_t now = mrchost::Now();
    if (lastRefusedLine_ != 0 && now - lastRefusedLine_ < Ticks(std::chrono::seconds(1))) return;
    LOGI("MrcServiceHandler connection from %s refused: busy (%d refused since the last such line)", address.c_str(),
         refusedSinceLine_);
    refusedSinceLine_ = 0;
    lastRefusedLine_ = now;
  }

  // A child has the parent's descriptors but none of its threads: it lets go
  // of its copies and leaves the parent's servers alone (stopping them
  // would interrupt the parent's, through the shared stop event and
  // sockets, and wait for threads the child does not have).
  static void PrepareFork() { Instance().mutex_.lock(); }
  static void ParentAfterFork() { Instance().mutex_.unlock(); }
  static void ChildAfterFork() {
    Servers& servers = Instance();
    for (Server* server : servers.running_) {
      close(server->listen);
      close(server->wake);
      for (const auto& c : server->connections) {
        if (c->fd >= 0) close(c->fd);
      }
    }
    servers.running_.clear();
    servers.forked_ = true;
    servers.stopping_ = true;
    servers.mutex_.unlock();
  }

  std::mutex mutex_;
  std::condition_variable ended_;
  std::condition_variable roomMade_;  // a connection's thread let go
  bool stopping_ = false;
  bool forked_ = false;
  std::vector<Server*> running_;
  uint64_t released_ = 0;  // connections whose threads let go, ever
  std::map<std::string, Openings> openings_;
  int refusedSinceLine_ = 0;
  int64_t lastRefusedLine_ = 0;
  int gaveWaySinceLine_ = 0;
  int64_t lastGaveWayLine_ = 0;
};

namespace mrchost {

namespace {

using Servers = MrcServiceHost::Servers;

void SetConnectionOptions(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  EnableKeepAlive(fd);
}

// A connection's thread: its requests one after another until it closes,
// breaks, times out or gives way.
void ServeConnection(Servers& servers, const std::shared_ptr<apache::thrift::TProcessorFactory>& processors,
                     const std::shared_ptr<Servers::Connection>& connection) {
  SetOwnScheduling(ThreadPriority::kNormal);
  prctl(PR_SET_NAME, kConnectionThreadName, 0, 0, 0);
  const int fd = connection->fd;
  SetConnectionOptions(fd);
  // The socket closes with its last owner, after Release.
  auto socket = std::make_shared<TSocket>(fd, mrcwire::ServerConfiguration());
  try {
    auto transport = std::make_shared<mrcwire::RequestBoundedTransport>(socket);
    transport->SetActivity(&connection->activity);
    auto protocols = mrcwire::ServerProtocolFactory();
    auto input = protocols->getProtocol(transport);
    auto output = protocols->getProtocol(transport);
    apache::thrift::TConnectionInfo info{input, output, socket};
    auto processor = processors->getProcessor(info);
    while (processor->process(input, output, nullptr)) {
    }
  } catch (const TTransportException& e) {
    // A peer that closed, broke off or ran out of time: nothing to add.
    if (e.getType() != TTransportException::END_OF_FILE && e.getType() != TTransportException::TIMED_OUT &&
        e.getType() != TTransportException::INTERRUPTED) {
      ThriftOutput((std::string("TConnectedClient died: ") + e.what()).c_str());
    }
  } catch (const std::exception& e) {
    ThriftOutput((std::string("TConnectedClient processing exception: ") + e.what()).c_str());
  }
  servers.Release(connection.get());
  socket->close();
}

// Accepts until stopped; each accepted socket is served, or refused at once.
void AcceptLoop(Servers& servers, Servers::Server* server, const Listener& listener,
                const std::shared_ptr<apache::thrift::TProcessorFactory>& processors) {
  for (;;) {
    pollfd fds[2] = {{listener.fd(), POLLIN, 0}, {listener.wake(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw TTransportException(TTransportException::UNKNOWN, std::string("poll: ") + std::strerror(errno));
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const int fd = accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory: wait a little rather than spin.
        pollfd wake{listener.wake(), POLLIN, 0};
        poll(&wake, 1, 100);
      }
      continue;
    }
    const std::string address = mrcwire::PeerAddress(fd);
    const bool served = servers.Admit(
        server, fd, address,
        [&servers, processors](std::shared_ptr<Servers::Connection> c) { ServeConnection(servers, processors, c); });
    if (!served) close(fd);
  }
}

// The server task, on a worker, which it keeps for as long as it serves.
void Serve(Servers& servers, int port) {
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
    Listener listener(port);
    Servers::Server server{listener.fd(), listener.wake(), {}};
    if (!servers.Register(&server)) return;
    struct End {
      Servers& servers;
      Servers::Server* server;
      ~End() {
        servers.EndAll(server);
        servers.Unregister(server);
      }
    } end{servers, &server};
    AcceptLoop(servers, &server, listener, processors);
  } catch (const std::exception& e) {
    LOGE("InitSDKService Error!");
    LOGI("InitSDKService: %s", e.what());
  } catch (...) {
    LOGE("InitSDKService Error!");
  }
}

}  // namespace

}  // namespace mrchost

MrcServiceHost::MrcServiceHost() : servers_(Servers::Instance()) {
  // Connections use these until they end: constructed first, they are
  // destroyed after this instance has stopped every server.
  Singleton<ThreadManager>::Instance();
  Singleton<LumoLocator>::Instance();
  Singleton<LumoSnapshot>::Instance();
  apache::thrift::GlobalOutput.setOutputFunction(mrchost::ThriftOutput);
}

MrcServiceHost::~MrcServiceHost() { Stop(); }

void MrcServiceHost::Start(int port) {
  Singleton<ThreadManager>::Instance().CommitWork(mrchost::Serve, std::ref(servers_), port);
}

void MrcServiceHost::StartTestClient(std::string host, int port) {
  Singleton<ThreadManager>::Instance().CommitWork(mrchost::FetchOneImage, std::move(host), port);
}

void MrcServiceHost::Stop() {
  // A forked child has no servers of its own to stop.
  if (servers_.forked()) return;
  Singleton<ThreadManager>::Instance().CloseRemoteCommands();
  servers_.Stop();
}
