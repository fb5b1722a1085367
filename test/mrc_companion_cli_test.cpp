// mrc-companion as a person or a script runs it: the real binary against an
// MrcService server of the test's own (the generated processor over a handler
// whose replies each case sets, on loopback TCP), against ports where nothing
// answers, and against a peer that is not a Thrift server at all.

#include "companion_fixture.h"

using namespace companion_test;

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

// A service with every connection in use: it accepts each new one and closes
// it at once.
class ClosingPort {
 public:
  ClosingPort() : raw_(true) {
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = accept(raw_.fd(), nullptr, nullptr);
        if (fd < 0 || stop_) {
          if (fd >= 0) close(fd);
          return;
        }
        close(fd);
      }
    });
  }
  ~ClosingPort() {
    stop_ = true;
    // Wakes the accept.
    RawPort poke(false);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(raw_.port));
    connect(poke.fd(), reinterpret_cast<sockaddr*>(&a), sizeof(a));
    thread_.join();
  }
  int port() const { return raw_.port; }

 private:
  RawPort raw_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(CompanionImage, EachFailureHasItsOwnExitStatusAndOneLine) {
  ScriptedServer server;
  ASSERT_GT(server.port, 0);
  RawPort refusing(false);
  RawPort silent(true);
  ClosingPort closing;
  struct Case {
    const char* name;
    int port;
    std::string reply;
    int status;
    std::vector<const char*> says;
  };
  const std::string whole = Png(360, 640);
  const std::vector<Case> cases = {
      {"nothing listens", refusing.port, "", 3, {"connection refused"}},
      // The connection opens (the kernel accepts it) but the service serves
      // someone else: no byte of a reply comes.
      {"no answer",
       silent.port,
       "",
       4,
       {"no reply from 127.0.0.1:", "the service is busy (all of its connections are in use)"}},
      {"closed at once",
       closing.port(),
       "",
       4,
       {"closed the connection at once", "the service is busy (all of its connections are in use)"}},
      {"not a PNG", server.port, "GIF89a, not what a snapshot is", 5, {"is not a PNG file"}},
      // A whole header but only half the picture: decoding tells.
      {"truncated PNG", server.port, whole.substr(0, whole.size() / 2), 5, {"is not a PNG file", "truncated"}},
      {"no snapshot yet", server.port, "", 6, {"no snapshot yet"}},
      {"larger than the limit", server.port, PngSized(16, 16, (16u << 20) + 1), 1, {"larger than 16 MiB"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    server.SetImage(c.reply);
    const Outcome run =
        Companion(dir, {"--port", std::to_string(c.port), "--timeout", "1", "image", "-o", dir.File("locator.png")});
    EXPECT_EQ(run.status, c.status) << run.err;
    for (const char* part : c.says) EXPECT_TRUE(Contains(run.err, part)) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
    EXPECT_FALSE(FileExists(dir.File("locator.png")));
  }
}

// Mended: a reply carrying a 16384 x 16384 PNG made the decoder ask for
// gigabytes; where that failed, stb_image gave no reason, and a null pointer
// added to a std::string ended the companion with SIGSEGV. The header is read
// first now. Outside the sanitizers (which need the address space for their
// shadow) the companion runs with 1 GiB of address space, as a small device
// would give it, so that the old decode fails there as it did.
TEST(CompanionImage, APictureLargerThanASnapshotCanBeIsRefusedFromItsHeader) {
  struct Case {
    const char* name;
    std::string png;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"16384 x 16384, 16 bits", PngHeaderOnly(16384, 16384, 16), "it is 16384 x 16384 pixels"},
      {"16384 x 16384, 8 bits", PngHeaderOnly(16384, 16384, 8), "it is 16384 x 16384 pixels"},
      {"one row too wide", PngHeaderOnly(8193, 1, 8), "it is 8193 x 1 pixels"},
      {"one column too tall", PngHeaderOnly(1, 8193, 8), "it is 1 x 8193 pixels"},
  };
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const std::vector<std::string> small = {};
#else
  const std::vector<std::string> small = {"/bin/sh", "-c", "ulimit -v 1048576 && exec \"$0\" \"$@\""};
#endif
  ScriptedServer server;
  ASSERT_GT(server.port, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    server.SetImage(c.png);
    const Outcome run =
        Companion(dir, {"--port", std::to_string(server.port), "image", "-o", dir.File("locator.png")}, small);
    EXPECT_EQ(run.status, 5) << run.err;
    EXPECT_TRUE(Contains(run.err, "is not a PNG file")) << run.err;
    EXPECT_TRUE(Contains(run.err, c.says)) << run.err;
    EXPECT_TRUE(Contains(run.err, "larger than the 8192 x 8192 taken in")) << run.err;
    EXPECT_FALSE(FileExists(dir.File("locator.png")));
  }
}

// Mended: a 64 x 64 PNG whose image data inflates to 2 GiB was taken in
// (exit 0), stb_image growing its buffer to 2 GiB on the way. What a decode
// may hold is bounded by the picture's own size: image data that inflates
// past the picture's rows is refused as soon as it does, and a picture of
// more than 64 MiB of pixels from its header.
TEST(CompanionImage, APictureThatWouldDecodeIntoMoreThanItsOwnSizeIsRefused) {
  struct Case {
    const char* name;
    std::string png;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"64 x 64 inflating to 2 GiB", PngInflatingPastItsRows(64, 64, uint64_t(2) << 30),
       "its image data inflates to more than the 16448 bytes its pixels take"},
      {"8192 x 8192", PngHeaderOnly(8192, 8192, 8), "more than the 64 MiB of pixels taken in"},
  };
  ScriptedServer server;
  ASSERT_GT(server.port, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(c.png.size(), size_t(4) << 20);
    TempDir dir;
    server.SetImage(c.png);
    const Outcome run = Companion(dir, {"--port", std::to_string(server.port), "image", "-o", dir.File("locator.png")});
    EXPECT_EQ(run.status, 5) << run.err;
    EXPECT_TRUE(Contains(run.err, "is not a PNG file")) << run.err;
    EXPECT_TRUE(Contains(run.err, c.says)) << run.err;
    EXPECT_FALSE(FileExists(dir.File("locator.png")));
  }
  // Its rows alone, the stream ended where they end: a picture like any other.
  TempDir dir;
  server.SetImage(PngInflatingPastItsRows(64, 64, 0));
  const Outcome run = Companion(dir, {"--port", std::to_string(server.port), "image", "-o", dir.File("locator.png")});
  EXPECT_EQ(run.status, 0) << run.err;
}

// A raw peer's one reply to whatever it is asked.
class OneReplyPeer {
 public:
  explicit OneReplyPeer(std::string reply)
      : port_(true), thread_([this, reply] {
          const int fd = accept(port_.fd(), nullptr, nullptr);
          if (fd < 0) return;
          char request[256];
          (void)!read(fd, request, sizeof(request));
          (void)!write(fd, reply.data(), reply.size());
          close(fd);
        }) {}
  ~OneReplyPeer() { thread_.join(); }
  int port() const { return port_.port; }

 private:
  RawPort port_;
  std::thread thread_;
};

// A strict binary-protocol message: type 2 reply, 3 exception.
std::string Message(int type, const std::string& name, const std::string& body) {
  auto be32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  return be32(0x80010000u | uint32_t(type)) + be32(uint32_t(name.size())) + name + be32(0) + body;
}

// Mended: a reply under another call's name was skipped by the generated
// client, which then waited for one more and said "closed the connection";
// and text from the server (a reply's name, an exception's message) reached
// the terminal raw, escape codes and all.
TEST(CompanionReplies, AreNamedForWhatTheyAreAndTheirTextIsPrintedEscaped) {
  const std::string stateResult("\x08\x00\x00\x00\x00\x00\x05\x00", 8);  // field 0: i32 5, stop
  auto exception = [](const std::string& text, int type) {
    auto be32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
    return std::string("\x0b\x00\x01", 3) + be32(uint32_t(text.size())) + text + std::string("\x08\x00\x02", 3) +
           be32(uint32_t(type)) + std::string(1, '\0');
  };
  struct Case {
    const char* name;
    std::string reply;
    std::vector<const char*> says;
  };
  const std::vector<Case> cases = {
      {"a reply to another call",
       Message(2, "GetPoseImage", stateResult),
       {"it answered CheckVRAppState with a reply to another call (\"GetPoseImage\")"}},
      {"a name that is terminal codes",
       Message(2, "\x1b]0;owned\x07\x1b[2J", stateResult),
       {"with a reply to another call (\"\\x1b]0;owned\\x07\\x1b[2J\")"}},
      {"an error message that is terminal codes",
       Message(3, "CheckVRAppState", exception("\x1b[31mboom\n", 6)),
       {"answered with an error: \\x1b[31mboom\\x0a"}},
      {"an unknown call's message that is terminal codes",
       Message(3, "CheckVRAppState", exception("no \x1b[5mCheckVRAppState", 1)),
       {"this is not an MRC service (it does not know the call: no \\x1b[5mCheckVRAppState)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Outcome run;
    {
      OneReplyPeer peer(c.reply);
      run = Companion(dir, {"--port", std::to_string(peer.port()), "--timeout", "5", "state"});
    }
    EXPECT_EQ(run.status, 1) << run.err;
    for (const char* part : c.says) EXPECT_TRUE(Contains(run.err, part)) << run.err;
    EXPECT_FALSE(Contains(run.err, "closed the connection")) << run.err;
    EXPECT_FALSE(Contains(run.err, "\x1b")) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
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
  // In the companion's words, with what the peer said, not Thrift's.
  EXPECT_TRUE(Contains(run.err, "this is not an MRC service")) << run.err;
  EXPECT_TRUE(Contains(run.err, "HTTP/1.1 400")) << run.err;
  EXPECT_FALSE(Contains(run.err, "version identifier")) << run.err;
}

TEST(CompanionTimeout, LimitsTheWholeReplyNotEachRead) {
  // A peer that answers CheckVRAppState correctly but one byte every 200 ms
  // (about 7 s in all): every single read comes well within the 1 s limit,
  // the whole reply does not.
  RawPort slow(true);
  std::thread peer([&slow] {
    const int fd = accept(slow.fd(), nullptr, nullptr);
    if (fd < 0) return;
    char request[256];
    (void)!read(fd, request, sizeof(request));
    std::string reply("\x80\x01\x00\x02", 4);  // strict header: version 1, reply
    const std::string name = "CheckVRAppState";
    reply += std::string("\0\0\0", 3) + char(name.size()) + name;
    reply += std::string("\0\0\0\0", 4);                      // sequence id
    reply += std::string("\x08\x00\x00\x00\x00\x00\x07", 7);  // field 0 (success): i32 7
    reply += '\0';                                            // stop
    for (char byte : reply) {
      if (send(fd, &byte, 1, MSG_NOSIGNAL) != 1) break;  // the companion gave up
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    close(fd);
  });
  TempDir dir;
  const Outcome run = Companion(dir, {"--port", std::to_string(slow.port), "--timeout", "1", "state"});
  peer.join();
  EXPECT_EQ(run.status, 4) << run.out << run.err;
  EXPECT_TRUE(Contains(run.err, "within 1 s")) << run.err;
  EXPECT_TRUE(run.out.empty()) << run.out;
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

// A nudge that keeps another companion's moves: sent as a move, and a
// failure with its reason where the headset takes none.
TEST(CompanionCommand, MoveGoesOutAsAMoveOrSaysWhyNot) {
  struct Case {
    const char* name;
    Headset headset;
    bool takes;
    int status;
    std::string says;
  };
  const Case cases[] = {
      {"taken", Headset::kCurrent, true, 0, "sent move 1: offset 0.05 -0.1"},
      {"no shift to move from", Headset::kCurrent, false, 1, "holds no shift to move from yet"},
      {"a headset from before moves", Headset::kBeforeMoves, true, 1, "takes no moves (an older application)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(0, c.headset);
    ASSERT_GT(server.port, 0);
    {
      std::lock_guard<std::mutex> lock(server.handler->mutex);
      server.handler->takeMoves = c.takes;
    }
    TempDir dir;
    const Outcome run = Companion(
        dir, {"--port", std::to_string(server.port), "command", "--id", "1", "--offset", "0.05", "-0.1", "--move"});
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(Contains(run.out + run.err, c.says)) << run.out << run.err;
    std::lock_guard<std::mutex> lock(server.handler->mutex);
    EXPECT_TRUE(server.handler->commands.empty()) << "sent as a value";
    ASSERT_EQ(server.handler->moves.size(), c.status == 0 ? 1u : 0u);
    if (c.status == 0) {
      EXPECT_EQ(server.handler->moves[0].offset.x, 0.05);
      EXPECT_EQ(server.handler->moves[0].offset.y, -0.1);
    }
  }
}

TEST(CompanionState, PrintsThePageStateAndTheCalibration) {
  message::Calibration c;
  c.position.x = 0.35;
  c.position.y = 1.45;
  c.position.z = 2.6;
  c.rotation.w = 1;
  c.offset.y = -0.125;
  c.fov = 60;
  c.pitch = 8;
  c.yaw = 10;
  c.width = 720;
  c.height = 1280;
  const std::string calibration =
      "calibration: position 0.35 1.45 2.6, rotation 0 0 0 1 (x y z w), offset 0 -0.125 0, fov 60, pitch 8, yaw 10 "
      "(degrees), render size 720 x 1280\n";
  message::Calibration shifted = c;
  shifted.__set_shift(message::iVec2());
  shifted.shift.x = -0.271468163;
  shifted.shift.y = 0.0721687824;
  struct Case {
    const char* name;
    Headset headset;
    message::Calibration calibration;
    std::string out;
  };
  const Case cases[] = {
      {"with a shift", Headset::kCurrent, shifted,
       "page state: -2\n" + calibration +
           "shift: -0.271468163 0.0721687824 (picture widths, heights: the shift that gives this offset and yaw)\n"},
      {"no shift yet", Headset::kCurrent, c,
       "page state: -2\n" + calibration + "shift: none (no texture size yet, or a yaw no shift gives)\n"},
      {"an older headset", Headset::kBeforeCalibration, c,
       "page state: -2\ncalibration: not reported (the headset's service has no GetCalibration: an older "
       "application)\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptedServer server(0, k.headset);
    ASSERT_GT(server.port, 0);
    server.handler->pageState = -2;
    server.SetCalibration(k.calibration);
    TempDir dir;
    const Outcome run = Companion(dir, {"--host", "localhost", "--port", std::to_string(server.port), "state"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, k.out);
    EXPECT_EQ(run.err, "");
  }
}

TEST(CompanionConventions, VersionEqualsFormStandardOutputAndBracketedIpv6) {
  ScriptedServer server;
  ASSERT_GT(server.port, 0);
  server.handler->pageState = 4;
  const std::string png = Png(36, 64);
  server.SetImage(png, 36, 64);
  RawPort refusing6(false, AF_INET6);
  const std::string port = std::to_string(server.port);
  const std::string port6 = std::to_string(refusing6.port);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;  // standard output exactly, or "" for none
    std::string err;  // part of standard error, or "" for none
  };
  const std::string state =
      "page state: 4\ncalibration: position 0 0 0, rotation 0 0 0 0 (x y z w), offset 0 0 0, fov 0, pitch 0, yaw 0 "
      "(degrees), render size 0 x 0\nshift: none (no texture size yet, or a yaw no shift gives)\n";
  std::vector<Case> cases = {
      {"--version", {"--version"}, 0, "mrc-companion " LUMO_VERSION "\n", ""},
      {"--port=N", {"--port=" + port, "state"}, 0, state, ""},
      {"--host=H", {"--host=localhost", "state", "--port=" + port}, 0, state, ""},
      // The picture itself on standard output; the report goes to standard error.
      {"-o -", {"--port", port, "image", "-o", "-"}, 0, png, "PNG 36x64"},
  };
  if (refusing6.port > 0) {
    cases.push_back({"IPv6", {"--host", "::1", "--port", port6, "state"}, 3, "", "cannot connect to [::1]:"});
    cases.push_back({"IPv6 in brackets", {"--host", "[::1]", "--port", port6, "state"}, 3, "", "[::1]:" + port6});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Outcome run = Companion(dir, c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(run.out == c.out) << run.out.size() << " bytes: " << run.out.substr(0, 80);
    if (c.err.empty()) {
      EXPECT_TRUE(run.err.empty()) << run.err;
    } else {
      EXPECT_TRUE(Contains(run.err, c.err)) << run.err;
    }
    EXPECT_FALSE(FileExists(dir.File("-")));
  }
}

TEST(CompanionCommand, ValuesOutsideTheFloatRangeAreRefusedBeforeAnythingIsSent) {
  // The headset reads floats: 1e300 would arrive as infinity (and was saved
  // as a yaw of -90 degrees).
  ScriptedServer server;
  ASSERT_GT(server.port, 0);
  const std::string port = std::to_string(server.port);
  const std::vector<std::vector<std::string>> refused = {
      {"--offset", "1e300", "0"}, {"--offset", "0", "-3.5e38"}, {"--fov", "1e39"}, {"--pitch", "-inf"},
      {"--fov", "nan"},
  };
  for (const auto& values : refused) {
    SCOPED_TRACE(values[1]);
    std::vector<std::string> args = {"--port", port, "command", "--id", "1"};
    args.insert(args.end(), values.begin(), values.end());
    TempDir dir;
    const Outcome run = Companion(dir, args);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_TRUE(Contains(run.err, "float")) << run.err;
  }
  // The largest float still goes through.
  TempDir dir;
  const Outcome run = Companion(dir, {"--port", port, "command", "--id", "1", "--offset", "3.4e38", "-3.4e38"});
  EXPECT_EQ(run.status, 0) << run.err;
  std::lock_guard<std::mutex> lock(server.handler->mutex);
  ASSERT_EQ(server.handler->commands.size(), 1u);
  EXPECT_EQ(server.handler->commands[0].offset.x, 3.4e38);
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
      {"state", "-o", "state.txt"},  // -o belongs to image
      {"--port=x", "state"},
      {"studio", "--listen", "nowhere"},
      // Brackets hold a whole IPv6 address; nothing else is looked up.
      {"--host", "[::1", "state"},
      {"--host", "::1]", "state"},
      {"--host", "[::1]x", "state"},
      {"--host", "[headset.example]", "image", "-o", "x.png"},
  };
  for (const auto& args : wrong) {
    const Outcome run = Companion(dir, args);
    EXPECT_EQ(run.status, 2) << (args.empty() ? "(none)" : args[0]);
    EXPECT_TRUE(Contains(run.err, "mrc-companion --help")) << run.err;
    EXPECT_FALSE(Contains(run.err, "cannot resolve")) << run.err;
  }
  const Outcome help = Companion(dir, {"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* part :
       {"image -o FILE", "state", "command --id N", "--host HOST", "default 127.0.0.1", "default 9292", "16 MiB",
        "Exit status", "connection refused", "not a PNG", "-o -", "studio", "--listen", "--version"}) {
    EXPECT_TRUE(Contains(help.out, part)) << part;
  }
}
