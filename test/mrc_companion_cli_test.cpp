// mrc-companion as a person or a script runs it: the real binary against an
// MrcService server of the test's own (the generated processor over a handler
// whose replies each case sets, on loopback TCP), against ports where nothing
// answers, and against a peer that is not a Thrift server at all.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TSimpleServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MrcService.h"
#include "TempDir.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>
#pragma GCC diagnostic pop

extern char** environ;

namespace {

using apache::thrift::protocol::TBinaryProtocolFactory;
using apache::thrift::server::TServerEventHandler;
using apache::thrift::server::TSimpleServer;
using apache::thrift::transport::TBufferedTransportFactory;
using apache::thrift::transport::TServerSocket;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs mrc-companion with `args`; its output goes to files of the test's folder.
Outcome Companion(const TempDir& dir, const std::vector<std::string>& args) {
  std::vector<std::string> all = {LUMO_COMPANION_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string out = dir.File("stdout"), err = dir.File("stderr");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  Outcome run;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = ReadFile(out);
  run.err = ReadFile(err);
  return run;
}

// What the server answers, and what it was sent.
class ScriptedHandler : public message::MrcServiceIf {
 public:
  void SendCommand(const message::CommandData& data) override {
    std::lock_guard<std::mutex> lock(mutex);
    commands.push_back(data);
  }
  void GetPoseImage(message::PoseImage& out) override {
    std::lock_guard<std::mutex> lock(mutex);
    out = image;
  }
  int32_t CheckVRAppState() override { return pageState.load(); }

  std::mutex mutex;  // guards image and commands
  message::PoseImage image;
  std::vector<message::CommandData> commands;
  std::atomic<int32_t> pageState{0};
};

class ListeningSignal : public TServerEventHandler {
 public:
  void preServe() override {
    std::lock_guard<std::mutex> lock(mutex);
    listening = true;
    changed.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [this] { return listening; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool listening = false;
};

// The service's own server setup (buffered transport, binary protocol) on a
// free loopback port, serving on a thread of its own until the test ends.
class ScriptedServer {
 public:
  ScriptedServer() : handler(std::make_shared<ScriptedHandler>()) {
    socket_ = std::make_shared<TServerSocket>("127.0.0.1", 0);
    server_ = std::make_unique<TSimpleServer>(std::make_shared<message::MrcServiceProcessor>(handler), socket_,
                                              std::make_shared<TBufferedTransportFactory>(),
                                              std::make_shared<TBinaryProtocolFactory>());
    auto signal = std::make_shared<ListeningSignal>();
    server_->setServerEventHandler(signal);
    thread_ = std::thread([this] { server_->serve(); });
    if (signal->Wait()) port = socket_->getPort();
  }
  ~ScriptedServer() {
    server_->stop();
    thread_.join();
  }
  void SetImage(const std::string& bytes, int w = 540, int h = 960) {
    std::lock_guard<std::mutex> lock(handler->mutex);
    handler->image.buffer = bytes;
    handler->image.length = static_cast<int32_t>(bytes.size());
    handler->image.w = w;
    handler->image.h = h;
  }

  std::shared_ptr<ScriptedHandler> handler;
  int port = 0;

 private:
  std::shared_ptr<TServerSocket> socket_;
  std::unique_ptr<TSimpleServer> server_;
  std::thread thread_;
};

// A TCP socket of the test's own on a free loopback port: bound only (nothing
// listens, so connections are refused) or listening (connections complete,
// but no one ever accepts or answers).
class RawPort {
 public:
  explicit RawPort(bool listen) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(a);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
    if (listen) ::listen(fd_, 4);
  }
  ~RawPort() { close(fd_); }
  int fd() const { return fd_; }
  int port = 0;

 private:
  int fd_ = -1;
};

std::string Png(int w, int h) {
  std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4, 0x80);
  int length = 0;
  unsigned char* png = stbi_write_png_to_mem(rgba.data(), w * 4, w, h, 4, &length);
  std::string bytes(reinterpret_cast<char*>(png), static_cast<size_t>(length));
  STBIW_FREE(png);
  return bytes;
}

// A file that starts like a PNG of w x h and is `size` bytes long.
std::string PngSized(int w, int h, size_t size) {
  std::string bytes = Png(w, h);
  bytes.resize(size, '\0');
  return bytes;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(CompanionImage, SavesTheSnapshotByteForByte) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* says;
  };
  // A small snapshot, and one of 9 MiB: the client's message limit leaves
  // room for a PNG of about 8 MiB.
  const std::vector<Case> cases = {
      {"small", Png(4, 3), "PNG 4x3 (locator texture 540x960)"},
      {"9 MiB", PngSized(720, 1280, 9u << 20), "PNG 720x1280"},
  };
  ScriptedServer server;
  ASSERT_GT(server.port, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    server.SetImage(c.bytes);
    const Outcome run = Companion(dir, {"--port", std::to_string(server.port), "image", "-o", dir.File("locator.png")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Contains(run.out, c.says)) << run.out;
    bool ok = false;
    EXPECT_TRUE(ReadFile(dir.File("locator.png"), &ok) == c.bytes);
    EXPECT_TRUE(ok);
  }
}

TEST(CompanionImage, EachFailureHasItsOwnExitStatusAndOneLine) {
  ScriptedServer server;
  ASSERT_GT(server.port, 0);
  RawPort refusing(false);
  RawPort silent(true);
  struct Case {
    const char* name;
    int port;
    std::string reply;
    int status;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"nothing listens", refusing.port, "", 3, "connection refused"},
      {"no answer", silent.port, "", 4, "no reply from 127.0.0.1:"},
      {"not a PNG", server.port, "GIF89a, not what a snapshot is", 5, "is not a PNG file"},
      {"no snapshot yet", server.port, "", 6, "no snapshot yet"},
      {"larger than the limit", server.port, PngSized(16, 16, (16u << 20) + 1), 1, "larger than 16 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    server.SetImage(c.reply);
    const Outcome run =
        Companion(dir, {"--port", std::to_string(c.port), "--timeout", "1", "image", "-o", dir.File("locator.png")});
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(Contains(run.err, c.says)) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
    EXPECT_FALSE(FileExists(dir.File("locator.png")));
  }
}

TEST(CompanionImage, APeerThatIsNotTheServiceIsNamedAsSuch) {
  // Something else on the port (here a web server's refusal): the companion
  // reads versioned replies only and says so, instead of taking the text for
  // a message header with a huge length.
  RawPort other(true);
  std::thread peer([&other] {
    const int fd = accept(other.fd(), nullptr, nullptr);
    if (fd < 0) return;
    char request[256];
    (void)!read(fd, request, sizeof(request));
    const char answer[] = "HTTP/1.1 400 Bad Request\r\nconnection: close\r\n\r\n";
    (void)!write(fd, answer, sizeof(answer) - 1);
    close(fd);
  });
  TempDir dir;
  const Outcome run = Companion(dir, {"--port", std::to_string(other.port), "--timeout", "5", "state"});
  peer.join();
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(Contains(run.err, "bad reply from 127.0.0.1:")) << run.err;
}

TEST(CompanionCommand, CarriesItsValuesAndDefaultsTheOthersToZero) {
  ScriptedServer server;
  ASSERT_GT(server.port, 0);
  TempDir dir;
  const std::string port = std::to_string(server.port);
  Outcome run = Companion(
      dir, {"--port", port, "command", "--id", "-3", "--offset", "-0.25", "0.5", "--fov", "60.5", "--pitch", "-4.5"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(Contains(run.out, "sent command -3")) << run.out;
  run = Companion(dir, {"command", "--port", port, "--id", "1"});
  EXPECT_EQ(run.status, 0) << run.err;

  std::lock_guard<std::mutex> lock(server.handler->mutex);
  ASSERT_EQ(server.handler->commands.size(), 2u);
  const message::CommandData& full = server.handler->commands[0];
  EXPECT_EQ(full.id, -3);
  EXPECT_EQ(full.offset.x, -0.25);
  EXPECT_EQ(full.offset.y, 0.5);
  EXPECT_EQ(full.camera.fov, 60.5);
  EXPECT_EQ(full.camera.pitch, -4.5);
  const message::CommandData& bare = server.handler->commands[1];
  EXPECT_EQ(bare.id, 1);
  EXPECT_EQ(bare.offset.x, 0);
  EXPECT_EQ(bare.offset.y, 0);
  EXPECT_EQ(bare.camera.fov, 0);
  EXPECT_EQ(bare.camera.pitch, 0);
}

TEST(CompanionState, PrintsThePageState) {
  ScriptedServer server;
  ASSERT_GT(server.port, 0);
  server.handler->pageState = -2;
  TempDir dir;
  const Outcome run = Companion(dir, {"--host", "localhost", "--port", std::to_string(server.port), "state"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "page state: -2\n");
}

TEST(CompanionUsage, WrongCommandLinesExitWithTwoAndHelpExplains) {
  TempDir dir;
  const std::vector<std::vector<std::string>> wrong = {
      {},
      {"image"},
      {"command", "--offset", "1"},
      {"command", "--offset", "1", "x", "--id", "1"},
      {"command"},
      {"--port", "70000", "state"},
      {"--timeout", "0", "state"},
      {"state", "extra"},
      {"frobnicate"},
      {"--colour", "state"},
  };
  for (const auto& args : wrong) {
    const Outcome run = Companion(dir, args);
    EXPECT_EQ(run.status, 2) << (args.empty() ? "(none)" : args[0]);
    EXPECT_TRUE(Contains(run.err, "mrc-companion --help")) << run.err;
  }
  const Outcome help = Companion(dir, {"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* part : {"image -o FILE", "state", "command --id N", "--host HOST", "default 127.0.0.1",
                           "default 9292", "16 MiB", "Exit status", "connection refused", "not a PNG"}) {
    EXPECT_TRUE(Contains(help.out, part)) << part;
  }
}
