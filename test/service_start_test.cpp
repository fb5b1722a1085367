// Starting the service: the port it listens on (IPv6 and IPv4), the worker
// pool it needs, a port already taken; its sockets closed on exec and a
// forked child that leaves it alone; the built-in test client; where
// Thrift's own messages go.

#include <android/log.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "ServicePeer.h"
#include "ServiceServer.h"
#include "TempDir.h"
#include "WireRequests.h"

namespace {

using std::chrono::seconds;

// The tests start the service in their own process, through the exported calls or the singletons
// behind them, and judge it by the captured log, by files under the temporary storage root and by
// what a client process or raw connection receives. Starting needs a worker pool: without one,
// StartService and StartTestClient log an error and start nothing. Two tests count that error, so
// they need a process in which no pool has been made yet. Servers and test clients run on workers,
// so results are waited for, while lines logged by the calling thread are checked at once.
class ServiceStart : public ::testing::Test {
 protected:
  void SetUp() override {
    logcapture::Install();
    HostDevice_SetStorageRoot(storage_.path().c_str());
    // No Java host to ask for a folder of the app's own: the shared folder is
    // writable, as before Android 11 or with all-files access.
    HostDevice_SetScopedStorage(nullptr);
    // With the property unset, StartService uses the port it is given; a value left over from
    // another test would override it.
    HostDevice_SetProperty(service::kPortProperty, nullptr);
  }
  TempDir storage_;
};

// A property value (with {P} for a free port) and where the server goes:
// the property's port, the argument's, or nowhere.
struct PortCase {
  const char* name;
  // Null and "" are separate cases, though both end at the argument's port.
  const char* property;  // null: unset
  enum { kProperty, kArgument, kNone } listens;
  // This is the number after parsing, not the property's text: "{P}abc" is logged as the bare
  // port.
  const char* logged;  // the port in "LumoLocator::StartService %d"; {P} or {A}
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in messages instead
// of the struct's raw bytes.
void PrintTo(const PortCase& c, std::ostream* out) { *out << c.name; }

class PortProperty : public ServiceStart, public ::testing::WithParamInterface<PortCase> {};

// Fill("{P}abc", 40001, 40002) gives "40001abc". The text must not be null, so the caller tests
// the property first.
std::string Fill(std::string text, int propertyPort, int argumentPort) {
  // Searching from the start again still ends, since the digits put in hold no braces.
  for (size_t at; (at = text.find("{P}")) != std::string::npos;) text.replace(at, 3, std::to_string(propertyPort));
  for (size_t at; (at = text.find("{A}")) != std::string::npos;) text.replace(at, 3, std::to_string(argumentPort));
  return text;
}

TEST_P(PortProperty, ChoosesThePort) {
  const PortCase& c = GetParam();
  const int propertyPort = peer::FreePort();
  const int argumentPort = peer::FreePort();
  // One port must listen and the other must not; equal numbers would make those two checks
  // contradict each other.
  ASSERT_NE(propertyPort, argumentPort);
  if (c.property != nullptr) {
    HostDevice_SetProperty(service::kPortProperty, Fill(c.property, propertyPort, argumentPort).c_str());
  }
  Singleton<ThreadManager>::Instance().Init(2);
  Singleton<LumoLocator>::Instance().StartService(argumentPort);
  // Checked without waiting: the line has to be written before StartService returns.
  EXPECT_TRUE(logcapture::Contains("LumoLocator::StartService " + Fill(c.logged, propertyPort, argumentPort), 4))
      << logcapture::Dump();
  switch (c.listens) {
    case PortCase::kProperty:
    case PortCase::kArgument: {
      const int port = c.listens == PortCase::kProperty ? propertyPort : argumentPort;
      // The socket is opened on a worker thread, some time after StartService has returned.
      ASSERT_TRUE(peer::WaitForListening(port)) << logcapture::Dump();
      EXPECT_EQ(peer::RunClient(port, {"state"}).output, "state 0\n");
      EXPECT_FALSE(peer::IsListening(c.listens == PortCase::kProperty ? argumentPort : propertyPort));
      break;
    }
    case PortCase::kNone:
      // Waiting for the failure comes first. Otherwise the ports could look closed just because
      // the server had not tried yet.
      ASSERT_TRUE(logcapture::WaitFor("InitSDKService Error!")) << logcapture::Dump();
      EXPECT_EQ(logcapture::Count("InitSDKService Error!", 6), 1);
      EXPECT_FALSE(peer::IsListening(propertyPort));
      EXPECT_FALSE(peer::IsListening(argumentPort));
      break;
  }
}

// The number is read as strtol would: leading blanks and a sign are accepted, and reading stops at
// the first other character. Zero or no digits means the argument's port. A negative or too large
// number does not fall back but fails. Values past int are clamped: cut to 32 bits, 4294976588
// would become 4294976588 - 4294967296 = 9292, a port that could be opened.
INSTANTIATE_TEST_SUITE_P(Values, PortProperty,
                         ::testing::Values(PortCase{"Unset", nullptr, PortCase::kArgument, "{A}"},
                                           PortCase{"Empty", "", PortCase::kArgument, "{A}"},
                                           PortCase{"Zero", "0", PortCase::kArgument, "{A}"},
                                           PortCase{"NoLeadingDigits", "abc{P}", PortCase::kArgument, "{A}"},
                                           PortCase{"Number", "{P}", PortCase::kProperty, "{P}"},
                                           PortCase{"NumberThenLetters", "{P}abc", PortCase::kProperty, "{P}"},
                                           PortCase{"SpaceSignNumber", " \t+{P} 1", PortCase::kProperty, "{P}"},
                                           PortCase{"Negative", "-1", PortCase::kNone, "-1"},
                                           PortCase{"Above65535", "70000", PortCase::kNone, "70000"},
                                           // Past the int range: no wrap-around into a valid port.
                                           PortCase{"PastIntMax", "4294976588", PortCase::kNone, "2147483647"},
                                           PortCase{"PastIntMin", "-99999999999", PortCase::kNone, "-2147483648"}),
                         [](const ::testing::TestParamInfo<PortCase>& info) { return std::string(info.param.name); });

TEST_F(ServiceStart, TheExportAsksFor9292AndNeedsTheWorkerPool) {
  StartService();
  EXPECT_TRUE(logcapture::Contains("LumoLocator::StartService 9292", 4));
  EXPECT_EQ(logcapture::Count("ThreadManager workThreadPool is null!", 6), 1) << logcapture::Dump();
  // No wait is needed for this absence: without a pool there is no worker that could log the line
  // later.
  EXPECT_FALSE(logcapture::Contains("MrcServiceHandler Start"));
  // After setup the same call starts the server.
  const int port = service::StartOnFreePort();
  ASSERT_GT(port, 0) << logcapture::Dump();
  EXPECT_EQ(peer::RunClient(port, {"state"}).output, "state 0\n");
}

TEST_F(ServiceStart, APortInUseFailsOnceAndTheFirstServerKeepsServing) {
  const int port = service::StartOnFreePort();
  ASSERT_GT(port, 0);
  StartService();
  ASSERT_TRUE(logcapture::WaitFor("InitSDKService Error!")) << logcapture::Dump();
  // Two lines for one working server: the second attempt logs its start before it fails on the
  // port.
  EXPECT_EQ(logcapture::Count("MrcServiceHandler Start"), 2);
  // Set after the failure, so the 9 in the reply shows that the first server still answers and
  // with the current state.
  SetAppPageState(9);
  EXPECT_EQ(peer::RunClient(port, {"state"}).output, "state 9\n");
  // The failed server gave its worker back: the test client runs on it.
  StartTestClient("127.0.0.1", port);
  EXPECT_TRUE(logcapture::WaitFor("LumoLocator::test save")) << logcapture::Dump();
  EXPECT_EQ(logcapture::Count("InitSDKService Error!", 6), 1);
}

TEST_F(ServiceStart, TestClientWithoutAPoolOrAServerWritesNothing) {
  StartTestClient("127.0.0.1", peer::FreePort());
  EXPECT_EQ(logcapture::Count("ThreadManager workThreadPool is null!", 6), 1);
  Singleton<ThreadManager>::Instance().Init(2);
  StartTestClient("127.0.0.1", peer::FreePort());
  ASSERT_TRUE(logcapture::WaitFor("test client Error!")) << logcapture::Dump();
  EXPECT_EQ(logcapture::Count("test client Error!", 6), 1);
  // This line is logged once the client has connected, so its absence tells a refused connection
  // from a server that does not answer.
  EXPECT_FALSE(logcapture::Contains("LumoLocator::test client start"));
  EXPECT_FALSE(FileExists(storage_.File("came_locator_test2.png")));
}

TEST_F(ServiceStart, TestClientFetchesOneImageIntoItsFile) {
  const int port = service::StartOnFreePort();
  ASSERT_GT(port, 0);
  const std::string file = storage_.File("came_locator_test2.png");
  {
    // The host may free its text right after the call.
    auto host = std::make_unique<std::string>("127.0.0.1");
    StartTestClient(host->c_str(), port);
  }
  ASSERT_TRUE(logcapture::WaitFor("LumoLocator::test save")) << logcapture::Dump();
  EXPECT_TRUE(logcapture::Contains("LumoLocator::test client start", 4));
  EXPECT_TRUE(logcapture::Contains("LumoLocator::test GetPoseImage 0", 4));
  // ReadFile returns "" here for a file that exists but is empty; ok tells that from a missing
  // file.
  bool ok = false;
  EXPECT_EQ(ReadFile(file, &ok), "");
  EXPECT_TRUE(ok);

  // The length is given because a plain literal would end at its first zero, after 4 bytes. The 19
  // bytes are the 18 written here plus the literal's own terminating zero.
  const std::string png("\x89PNG\0\0 with zeros\0", 19);
  service::StoreSnapshot(png);
  // Without this the next wait would be met by the first run's "test save" line, and the file
  // could be read too early.
  logcapture::Clear();
  StartTestClient("localhost", port);
  ASSERT_TRUE(logcapture::WaitFor("LumoLocator::test save")) << logcapture::Dump();
  EXPECT_TRUE(logcapture::Contains("LumoLocator::test GetPoseImage 19", 4));
  EXPECT_EQ(ReadFile(file), png);
}

TEST_F(ServiceStart, TestClientGivesUpOnASilentServer) {
  // Without time-outs it would wait for good and keep a worker from the
  // compositor's render loop.
  Singleton<ThreadManager>::Instance().Init(2);
  const int port = peer::FreePort();
  peer::PeerProcess silent(peer::ClientArgv("127.0.0.1", port, {"--serve-silent"}));
  // The peer must be listening first: a refused connection logs the same error and would hide
  // whether the time-out works.
  ASSERT_EQ(silent.WaitForLine("listening"), "listening");
  StartTestClient("127.0.0.1", port);
  // The 90 seconds are an upper bound for the test; the wait ends as soon as the client gives up.
  ASSERT_TRUE(logcapture::WaitFor("test client Error!", 1, std::chrono::seconds(90))) << logcapture::Dump();
  EXPECT_TRUE(logcapture::Contains("LumoLocator::test client start", 4));
  EXPECT_FALSE(FileExists(storage_.File("came_locator_test2.png")));
}

// Sends this process's stderr to a file for as long as it lives.
class StderrToFile {
 public:
  // Flushing first sends text buffered so far to the old stderr. After dup2, descriptor 2 refers
  // to the file by itself, so fd can be closed.
  explicit StderrToFile(const std::string& path) {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  // The flush comes before the switch back, so buffered text still lands in the file, which is
  // complete once the scope ends.
  ~StderrToFile() {
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }

 private:
  // An owned duplicate of the original stderr, restored and closed by the destructor.
  int saved_ = -1;
};

TEST_F(ServiceStart, ThriftsOwnMessagesGoToTheLogAsWarningsNotToStderr) {
  const std::string errors = storage_.File("stderr.txt");
  {
    StderrToFile redirect(errors);
    // The test client's refused connection, then a request the server
    // cannot read: each side's Thrift says so.
    Singleton<ThreadManager>::Instance().Init(2);
    StartTestClient("127.0.0.1", peer::FreePort());
    ASSERT_TRUE(logcapture::WaitFor("test client Error!")) << logcapture::Dump();
    const int port = service::StartOnFreePort();
    ASSERT_GT(port, 0);
    peer::RawConnection connection(port);
    // The bytes contain zeros, so the length is explicit; a plain literal would end after two
    // bytes.
    connection.Send(std::string("\x80\x02\x00\x01\x00\x00\x00\x04Ping\x00\x00\x00\x01", 16));
    EXPECT_TRUE(connection.WaitUntilClosed());
    // Waited for inside the scope, so that stderr is still redirected when the server's Thrift
    // reports the request.
    ASSERT_TRUE(logcapture::WaitForPrefix("TConnectedClient processing exception")) << logcapture::Dump();
  }
  for (const char* prefix : {"TSocket::open()", "TConnectedClient processing exception"}) {
    const std::vector<LogLine> lines = logcapture::WithPrefix(prefix);
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(lines.empty()) << prefix << "\n" << logcapture::Dump();
    for (const LogLine& line : lines) {
      EXPECT_EQ(line.priority, ANDROID_LOG_WARN) << line.text;
      EXPECT_EQ(line.tag, "MRCTool");
    }
  }
  EXPECT_EQ(ReadFile(errors), "");
}

// The process's sockets on this TCP port (listening and connected), from
// /proc/net: their descriptors here.
std::vector<int> SocketsOnPort(int port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // The first line holds the column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // The queue sizes are one field joined by a colon, and so are the timer's values, which
      // makes the inode the tenth field.
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const size_t colon = local.rfind(':');
      // The port follows the last colon in hexadecimal: 9292 appears as 244C.
      if (colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
    }
  }
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor may be gone by the time its link is read; the error then leaves an empty
    // target, which is skipped.
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target.rfind("socket:[", 0) != 0) continue;
    // For "socket:[12345]", 14 characters long, this takes 14 - 9 = 5 characters from position 8:
    // "12345".
    if (inodes.count(target.substr(8, target.size() - 9)) != 0) fds.push_back(std::stoi(entry.path().filename()));
  }
  return fds;
}

TEST_F(ServiceStart, ItsSocketsAreClosedOnExec) {
  // A child the application starts must not keep the port.
  const int port = service::StartOnFreePort();
  ASSERT_GT(port, 0);
  peer::RawConnection connection(port);
  ASSERT_TRUE(connection.Send(wire::CheckStateRequest()));
  // The kernel completes a connection before the server accepts it. The reply proves that the
  // accepted socket exists, so it can be counted below.
  ASSERT_EQ(connection.Receive(wire::CheckStateReply(0).size()), wire::CheckStateReply(0));
  const std::vector<int> fds = SocketsOnPort(port);
  EXPECT_GE(fds.size(), 2u) << "the listening and the accepted socket";
  for (int fd : fds) EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "socket " << fd;
}

TEST_F(ServiceStart, ItListensOnIPv6AndIPv4AtOnce) {
  const int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 loopback{};
  loopback.sin6_family = AF_INET6;
  loopback.sin6_addr = in6addr_loopback;
  // Creating an IPv6 socket can succeed on a host without the address ::1; binding to it shows
  // that the address is there. Port 0 lets the kernel pick one.
  const bool ipv6 = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&loopback), sizeof(loopback)) == 0;
  if (probe >= 0) close(probe);
  if (!ipv6) GTEST_SKIP() << "this host has no IPv6 loopback";
  const int port = service::StartOnFreePort();
  ASSERT_GT(port, 0);
  SetAppPageState(6);
  EXPECT_EQ(peer::Run(peer::ClientArgv("::1", port, {"state"})).output, "state 6\n");
  EXPECT_EQ(peer::RunClient(port, {"state"}).output, "state 6\n");
}

TEST_F(ServiceStart, AForkedChildThatExitsLeavesTheParentsServerServing) {
  const int port = service::StartOnFreePort();
  ASSERT_GT(port, 0);
  SetAppPageState(5);
  peer::RawConnection held(port);
  ASSERT_TRUE(held.Send(wire::CheckStateRequest()));
  // A full exchange before the fork ensures that the child inherits an accepted connection that is
  // in use.
  ASSERT_EQ(held.Receive(wire::CheckStateReply(5).size()), wire::CheckStateReply(5));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // fork copies the calling thread alone. Exit handlers that wait for a server thread would hang
  // in the child, and a shutdown() there would also cut the sockets it shares with the parent;
  // _exit would skip those handlers and test nothing.
  if (child == 0) std::exit(0);  // exit handlers run
  int status = 0;
  pid_t ended = 0;
  // Polls for up to 3000 x 10 ms = 30 s, so a hanging child fails the test rather than blocking
  // it.
  for (int i = 0; i < 3000 && (ended = waitpid(child, &status, WNOHANG)) == 0; ++i) usleep(10000);
  if (ended == 0) {
    kill(child, SIGKILL);
    // Collects the killed child; WIFEXITED is then false, as it died from a signal.
    waitpid(child, &status, 0);
  }
  EXPECT_NE(ended, 0) << "the child hung at exit";
  EXPECT_TRUE(WIFEXITED(status)) << status;
#ifndef __SANITIZE_ADDRESS__
  // LeakSanitizer counts what the parent's threads (absent in the child) hold
  // as the child's leaks, and exits with its own status.
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
  // The parent's connection and server are untouched.
  EXPECT_TRUE(held.Send(wire::CheckStateRequest()));
  EXPECT_EQ(held.Receive(wire::CheckStateReply(5).size(), seconds(20)), wire::CheckStateReply(5));
  // The held connection above shows that accepted sockets survived; this new one shows that the
  // listening socket did too.
  EXPECT_EQ(peer::RunClient(port, {"state"}, seconds(30)).output, "state 5\n");
}

}  // namespace
