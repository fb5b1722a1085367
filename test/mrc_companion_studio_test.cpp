// mrc-companion studio, its HTTP side, as a browser would meet it: the real
// program on a free loopback port, in front of an MrcService server of the
// test's own (or of nothing), asked with cpp-httplib's client. The page
// itself in a real browser is test/studio_browser_test.py.

#include <httplib.h>
#include <json/json.h>
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "companion_fixture.h"

using namespace companion_test;

namespace {

// Polls the test every 20 ms and gives up once the deadline has passed. The test runs before the
// clock is read, so it is tried at least once and a success found late still counts. A test that
// blocks, such as an HTTP request, can stretch the wait past the limit.
bool WaitFor(const std::function<bool()>& test, double seconds = 30) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!test()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Leaves it to the caller's expectations to notice bad text: the parse result is not looked at,
// and text of which nothing could be read gives a null value, whose members read as null, 0 or an
// empty string.
Json::Value ParseJson(const std::string& text) {
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::istringstream in(text);
  std::string errors;
  Json::parseFromStream(builder, in, &root, &errors);
  return root;
}

// `mrc-companion [global args] studio --listen 127.0.0.1:0 [args]` in a
// process of its own, in the test's folder; stopped with SIGTERM at the end.
class StudioProcess {
 public:
  // Returns only when the program has named its address, has exited, or 30 seconds are over. A
  // port still at 0 afterwards means no address was seen, so tests check it before they send
  // requests.
  StudioProcess(const TempDir& dir, std::vector<std::string> global, std::vector<std::string> args,
                std::string listen = "127.0.0.1:0")
      : out_(dir.File("studio.out")), err_(dir.File("studio.err")) {
    // Global arguments have to stand before the subcommand and the studio's own after it, which is
    // why the two lists are passed separately.
    std::vector<std::string> all = {LUMO_COMPANION_PATH};
    all.insert(all.end(), global.begin(), global.end());
    all.insert(all.end(), {"studio", "--listen", listen});
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of all, so the list must be complete by now: a later
    // insertion could move the strings and leave argv dangling. The null pointer added after the
    // loop ends the array, as posix_spawn requires.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output goes to files rather than pipes, so the child cannot block on a full pipe and a test
    // can read what was written so far while the program still runs.
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order they were added: both output files are opened before the
    // folder changes. The change lets a test pass a bare name such as profile.json and have it
    // found in its own folder.
    posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
    // posix_spawn returns an error number, not -1. After a failure pid_ is 0, which Stop and
    // Exited both take as no process; that matters because kill with pid 0 would signal the test's
    // own process group.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    // Up and listening once it names its address; or gone.
    WaitFor([this] { return Out().find("open http://") != std::string::npos || Exited(); });
    const std::string out = Out();
    const size_t at = out.find("open http://");
    if (at != std::string::npos) {
      const size_t colon = out.find(':', at + 12);
      port = std::atoi(out.c_str() + colon + 1);
      client_ = std::make_unique<httplib::Client>("127.0.0.1", port);
      client_->set_read_timeout(30);
    }
  }
  ~StudioProcess() { Stop(); }

  // SIGTERM, then its exit status.
  int Stop() {
    if (pid_ > 0 && !Exited()) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      // A death by signal is told apart as 128 plus its number, as shells do it: a program that
      // SIGTERM (15) simply kills gives 143, while one that handles the signal and ends normally
      // can give 0.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    pid_ = 0;
    return status_;
  }
  // Asks without blocking. A child can be reaped only once, so the status has to be kept here;
  // later calls answer from status_ and do not call waitpid again.
  bool Exited() {
    if (status_ >= 0) return true;
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }
  // Gives -1 if the program is still running after WaitFor's 30 seconds, which no expected exit
  // status equals.
  int ExitStatus() {
    WaitFor([this] { return Exited(); });
    return status_;
  }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }

  std::string Own() const { return "127.0.0.1:" + std::to_string(port); }
  pid_t pid() const { return pid_; }
  httplib::Headers PageHeaders() const { return {{"Origin", "http://" + Own()}}; }

  // A Host among the headers takes the place of the one httplib would fill in from the client's
  // address and port. The tests use this to pose as a browser that reached the studio under
  // another name.
  httplib::Result Get(const std::string& path, const httplib::Headers& headers = {}) {
    return client_->Get(path.c_str(), headers);
  }
  httplib::Result Post(const std::string& path, const std::string& body, const httplib::Headers& headers,
                       const char* type = "application/json") {
    return client_->Post(path.c_str(), headers, body, type);
  }
  // As the page sends: its own Origin, JSON.
  httplib::Result Send(const std::string& body) { return Post("/api/send", body, PageHeaders()); }
  // A failed request gives a null value instead of an error, so a poll such as WaitFor on a member
  // just goes round again. It also means that an isNull check alone does not prove that the studio
  // answered.
  Json::Value Status() {
    const httplib::Result r = Get("/api/status");
    return r && r->status == 200 ? ParseJson(r->body) : Json::Value();
  }

  int port = 0;

 private:
  std::string out_, err_;
  pid_t pid_ = 0;
  // -1 until the child has been reaped, then its exit code or 128 plus the signal; Exited relies
  // on real statuses never being negative.
  int status_ = -1;
  // Stays null when the program never named an address, and Get and Post use it unchecked.
  std::unique_ptr<httplib::Client> client_;
};

// Turns a request that got no response at all into -1, so that an expectation fails with a number
// instead of reading an empty result.
int StatusOf(const httplib::Result& r) { return r ? r->status : -1; }

// Codes and floats unlike the built-in profile's, so that the mapping shows.
const char kTestProfile[] = R"({
  "name": "test profile",
  "actions": {
    "shift": {"code": 7, "floats": {"offset.y": "x", "offset.x": "y"},
              "values": {"x": {"start": 0, "min": -3e38, "max": 3e38, "step": 0.01, "positive": "left"},
                         "y": {"start": 0, "min": -1, "max": 1, "step": 0.01, "positive": "down"}}},
    "lens": {"code": 8, "floats": {"camera.fov": "fov", "offset.x": "pitch"},
             "values": {"fov": {"start": 50, "min": 1, "max": 179, "step": 1},
                        "pitch": {"start": 0, "min": -45, "max": 45, "step": 1}}},
    "pose": {"code": -9, "floats": {}, "values": {}}
  }
})";

// Holds the fields as they go over the wire, not the profile's value names: under the test profile
// a lens pitch of -10 belongs in ox, and pitch stays 0.
struct Sent {
  int32_t id;
  double ox, oy, fov, pitch;
};

// Takes the handler's mutex because the server's side adds commands from elsewhere, so a caller
// must not hold it already. Order and count must match exactly, and an empty list checks that
// nothing arrived. Fields are compared without tolerance, so the tests send numbers that binary
// floats hold exactly, such as 0.25 or 70.
void ExpectCommands(ScriptedServer& server, const std::vector<Sent>& want) {
  std::lock_guard<std::mutex> lock(server.handler->mutex);
  const auto& got = server.handler->commands;
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("command " + std::to_string(i));
    EXPECT_EQ(got[i].id, want[i].id);
    EXPECT_EQ(got[i].offset.x, want[i].ox);
    EXPECT_EQ(got[i].offset.y, want[i].oy);
    EXPECT_EQ(got[i].camera.fov, want[i].fov);
    EXPECT_EQ(got[i].camera.pitch, want[i].pitch);
  }
}

}  // namespace

TEST(CompanionStudio, CommandsFollowTheProfileAndUndoGoesBack) {
  ScriptedServer server;
  ASSERT_GT(server.port, 0);
  TempDir dir;
  // Has to be written before the process starts, since the studio reads its profile at start-up.
  WriteFile(dir.File("profile.json"), kTestProfile);
  StudioProcess studio(dir, {"--port", std::to_string(server.port)}, {"--profile", "profile.json"});
  ASSERT_GT(studio.port, 0) << studio.Err();
  EXPECT_EQ(studio.Status()["current"]["lens"]["fov"].asDouble(), 50);  // the profile's start

  EXPECT_EQ(StatusOf(studio.Send(R"({"action":"shift","values":{"x":0.25,"y":-0.5}})")), 200);
  EXPECT_EQ(StatusOf(studio.Send(R"({"action":"lens","values":{"fov":70,"pitch":-10}})")), 200);
  EXPECT_EQ(StatusOf(studio.Send(R"({"action":"pose"})")), 200);
  // Undo skips the pose (it has no values to go back to): lens, then shift.
  EXPECT_EQ(StatusOf(studio.Post("/api/undo", "{}", studio.PageHeaders())), 200);
  EXPECT_EQ(StatusOf(studio.Post("/api/undo", "{}", studio.PageHeaders())), 200);
  // The two actions with values have been undone, so a third undo is a conflict with the state
  // rather than a bad request. That it sends nothing shows in the list below: three commands and
  // two undos make five.
  const httplib::Result none = studio.Post("/api/undo", "{}", studio.PageHeaders());
  EXPECT_EQ(StatusOf(none), 409);

  ExpectCommands(server, {
                             {7, -0.5, 0.25, 0, 0},  // x rides on offset.y, y on offset.x
                             {8, -10, 0, 70, 0},     // pitch rides on offset.x
                             {-9, 0, 0, 0, 0},
                             {8, 0, 0, 50, 0},  // back to the start
                             {7, 0, 0, 0, 0},
                         });
  const Json::Value status = studio.Status();
  // An undo is itself a command and gets an entry of its own, marked as undo, so the history holds
  // five entries and not one. The size is asserted because the lines below index into it.
  ASSERT_EQ(status["history"].size(), 5u);
  EXPECT_EQ(status["history"][0]["action"].asString(), "shift");  // newest first
  EXPECT_TRUE(status["history"][0]["undo"].asBool());
  // Entry 4 is the oldest, the first shift: its x of 0.25 is recorded under offset.y, the float
  // that carried it.
  EXPECT_EQ(status["history"][4]["floats"]["offset.y"].asDouble(), 0.25);
  EXPECT_EQ(status["current"]["shift"]["x"].asDouble(), 0);
  EXPECT_TRUE(status["undo"].isNull());
  // Stopped before the output is read, so that the closing line is in the file by then. A status
  // of 0 shows that SIGTERM was handled and did not kill the program.
  EXPECT_EQ(studio.Stop(), 0);
  EXPECT_TRUE(Contains(studio.Out(), "stopped")) << studio.Out();
}

TEST(CompanionStudio, ValuesAreCheckedBeforeAnythingIsSent) {
  ScriptedServer server;
  ASSERT_GT(server.port, 0);
  TempDir dir;
  WriteFile(dir.File("profile.json"), kTestProfile);
  StudioProcess studio(dir, {"--port", std::to_string(server.port)}, {"--profile", "profile.json"});
  ASSERT_GT(studio.port, 0) << studio.Err();
  struct Case {
    const char* body;
    const char* says;
  };
  // Several bodies break more than one rule, and the text pins which one is reported. A fov of 0
  // or 180 is also outside the profile's 1 to 179, yet the (0, 180) rule answers; 1e39 is beyond
  // x's 3e38 too, yet the float range, about 3.4e38, is named. A pitch of 50 breaks only the
  // profile's range.
  const std::vector<Case> cases = {
      {R"({"action":"lens","values":{"fov":0,"pitch":0}})", "fov 0 is not above 0 and below 180"},
      {R"({"action":"lens","values":{"fov":180,"pitch":0}})", "fov 180 is not above 0"},
      {R"({"action":"lens","values":{"fov":-5,"pitch":0}})", "fov -5"},
      {R"({"action":"lens","values":{"fov":60,"pitch":50}})", "pitch 50 lies outside its range -45 to 45"},
      {R"({"action":"shift","values":{"x":1e39,"y":0}})", "outside the float range"},
      {R"({"action":"shift","values":{"x":1e400,"y":0}})", ""},  // not finite, or not JSON
      {R"({"action":"shift","values":{"x":"0.1","y":0}})", "needs a number for x"},
      {R"({"action":"shift","values":{"x":0.1}})", "needs a number for y"},
      {R"({"action":"shift","values":{"x":0.1,"y":0,"z":1}})", "has no value \"z\""},
      {R"({"action":"shift","values":[0.1,0]})", "must be a JSON object"},
      {R"({"action":"zoom","values":{}})", "no action \"zoom\""},
      {R"(shift 0.1 0)", "not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Send adds the page's Origin and the JSON type, so the request passes the origin checks and
    // the 400 can only be about the body.
    const httplib::Result r = studio.Send(c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(Contains(ParseJson(r->body)["error"].asString(), c.says)) << r->body;
  }
  ExpectCommands(server, {});
  EXPECT_EQ(studio.Status()["history"].size(), 0u);
}

TEST(CompanionStudio, OnlyItsOwnPageMayChangeAnything) {
  ScriptedServer server;
  ASSERT_GT(server.port, 0);
  TempDir dir;
  StudioProcess studio(dir, {"--port", std::to_string(server.port)}, {});
  ASSERT_GT(studio.port, 0) << studio.Err();
  const std::string p = std::to_string(studio.port);
  const std::string own = "http://127.0.0.1:" + p;
  // A valid command for the built-in profile, the same in each POST case, so that headers and
  // content type alone decide between 200 and 403.
  const std::string shift = R"({"action":"shift","values":{"x":0.1,"y":0}})";
  struct Case {
    const char* name;
    bool post;
    httplib::Headers headers;
    const char* type;
    int status;
  };
  // Two rules meet here. Host must be a loopback address or localhost, with the studio's port; a
  // POST also needs an Origin equal to the address it was sent to, and JSON. The last case has
  // matching Origin and Host and still fails on the name. JSON matters because a browser lets
  // another site's form post text/plain without a CORS preflight, but not application/json.
  const std::vector<Case> cases = {
      {"the page", false, {}, nullptr, 200},
      {"by localhost", false, {{"Host", "localhost:" + p}}, nullptr, 200},
      {"by IPv6 loopback", false, {{"Host", "[::1]:" + p}}, nullptr, 200},
      {"another name (DNS rebinding)", false, {{"Host", "rebound.example:" + p}}, nullptr, 403},
      {"another port", false, {{"Host", "127.0.0.1:1"}}, nullptr, 403},
      {"no port", false, {{"Host", "127.0.0.1"}}, nullptr, 403},
      {"status for another site", false, {{"Origin", "http://elsewhere.example"}}, nullptr, 403},
      // Fetch metadata on a read: another site's <img> or script is refused.
      {"the page, typed in", false, {{"Sec-Fetch-Site", "none"}}, nullptr, 200},
      {"the page, from itself", false, {{"Sec-Fetch-Site", "same-origin"}}, nullptr, 200},
      {"read for another site", false, {{"Sec-Fetch-Site", "cross-site"}}, nullptr, 403},
      {"read for a sibling site", false, {{"Sec-Fetch-Site", "same-site"}}, nullptr, 403},
      {"command from the page", true, {{"Origin", own}}, "application/json", 200},
      {"command from the page, fetch metadata",
       true,
       {{"Origin", own}, {"Sec-Fetch-Site", "same-origin"}},
       "application/json",
       200},
      {"command without Origin", true, {}, "application/json", 403},
      {"command from another site", true, {{"Origin", "http://elsewhere.example"}}, "application/json", 403},
      {"command from another port", true, {{"Origin", "http://127.0.0.1:1"}}, "application/json", 403},
      {"command from localhost's page to 127.0.0.1",
       true,
       {{"Origin", "http://localhost:" + p}},
       "application/json",
       403},
      {"command from an opaque origin", true, {{"Origin", "null"}}, "application/json", 403},
      {"command over https's origin", true, {{"Origin", "https://127.0.0.1:" + p}}, "application/json", 403},
      {"command marked cross-site", true, {{"Origin", own}, {"Sec-Fetch-Site", "cross-site"}}, "application/json", 403},
      {"command as a plain form", true, {{"Origin", own}}, "text/plain", 403},
      {"command under another name",
       true,
       {{"Host", "rebound.example:" + p}, {"Origin", "http://rebound.example:" + p}},
       "application/json",
       403},
  };
  // Kept in step with the studio's own counter, which the last line compares: 15 refusals from the
  // table, then the picture and the escaped path, 17 in all.
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const httplib::Result r = c.post ? studio.Post("/api/send", shift, c.headers, c.type) : studio.Get("/", c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    // Never framed by another page, whatever the answer.
    EXPECT_TRUE(Contains(r->get_header_value("Content-Security-Policy"), "frame-ancestors 'none'"));
    EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY");
    // Nor read by another site's page.
    EXPECT_EQ(r->get_header_value("Cross-Origin-Resource-Policy"), "same-origin");
    if (c.status == 403) {
      ++refused;
      EXPECT_TRUE(Contains(r->body, "refused")) << r->body;
    }
  }
  // What another site's page can load: the locator picture, through an <img>.
  server.SetImage(Png(4, 4), 4, 4);
  // The studio fetches the picture in its own time, so the route is polled until it has one. These
  // requests are allowed ones and leave the refusal count alone.
  ASSERT_TRUE(WaitFor([&] { return StatusOf(studio.Get("/api/picture")) == 200; }));
  // The same path has just answered 200 without this header, so a 403 here comes from the fetch
  // metadata and not from a missing picture.
  const httplib::Result image = studio.Get("/api/picture", {{"Sec-Fetch-Site", "cross-site"}});
  ASSERT_TRUE(image);
  EXPECT_EQ(image->status, 403);
  EXPECT_EQ(image->get_header_value("Cross-Origin-Resource-Policy"), "same-origin");
  ++refused;
  // A refused request's path goes to the terminal escaped.
  const httplib::Result escape = studio.Get("/%1b]0;owned%07%1b[2J", {{"Host", "rebound.example:" + p}});
  ASSERT_TRUE(escape);
  EXPECT_EQ(escape->status, 403);
  ++refused;
  // %1b and %07 decode to the control characters ESC and BEL. The log must show them as the
  // visible text \x1b and \x07; written raw, they could retitle or clear the terminal of whoever
  // runs the studio. The next check looks for a raw ESC byte.
  EXPECT_TRUE(Contains(studio.Err(), "refused GET /\\x1b]0;owned\\x07\\x1b[2J: ")) << studio.Err();
  EXPECT_FALSE(Contains(studio.Err(), "\x1b")) << studio.Err();
  std::lock_guard<std::mutex> lock(server.handler->mutex);
  // Just the two POST cases that expect 200 reached the headset; the refused ones sent nothing on.
  EXPECT_EQ(server.handler->commands.size(), 2u);
  EXPECT_EQ(studio.Status()["refused"].asInt(), refused);
}

TEST(CompanionStudio, ShowsTheHeadsetAndFindsItAgain) {
  // A port where nothing listens yet.
  auto reserved = std::make_unique<RawPort>(false);
  const int port = reserved->port;
  TempDir dir;
  StudioProcess studio(dir, {"--port", std::to_string(port), "--timeout", "1"}, {});
  ASSERT_GT(studio.port, 0) << studio.Err();
  Json::Value s;
  ASSERT_TRUE(WaitFor([&] { return (s = studio.Status())["headset"]["known"].asBool(); }));
  EXPECT_FALSE(s["headset"]["reachable"].asBool());
  EXPECT_TRUE(Contains(s["headset"]["problem"].asString(), "connection refused")) << s;
  EXPECT_TRUE(s["picture"].isNull());
  const httplib::Result notSent = studio.Send(R"({"action":"pose"})");
  ASSERT_TRUE(notSent);
  EXPECT_EQ(notSent->status, 502);
  EXPECT_TRUE(Contains(notSent->body, "not sent")) << notSent->body;
  EXPECT_EQ(StatusOf(studio.Get("/api/picture")), 404);

  // The headset comes: the studio finds it by itself.
  reserved.reset();
  ScriptedServer server(port);
  ASSERT_EQ(server.port, port);
  const std::string png = Png(36, 64);
  server.SetImage(png, 36, 64);
  server.handler->pageState = 3;
  ASSERT_TRUE(WaitFor([&] { return !(s = studio.Status())["picture"].isNull(); })) << s;
  EXPECT_TRUE(s["headset"]["reachable"].asBool());
  EXPECT_EQ(s["pageState"].asInt(), 3);
  EXPECT_EQ(s["picture"]["width"].asInt(), 36);
  EXPECT_EQ(s["picture"]["height"].asInt(), 64);
  EXPECT_EQ(s["picture"]["texture"][0].asInt(), 36);
  httplib::Result picture = studio.Get("/api/picture");
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->get_header_value("Content-Type"), "image/png");
  EXPECT_TRUE(picture->body == png);
  const uint64_t seq = s["picture"]["seq"].asUInt64();

  // A picture that does not decode whole is never served: the last one stays.
  server.SetImage(png.substr(0, png.size() - 20), 36, 64);
  ASSERT_TRUE(WaitFor([&] { return Contains((s = studio.Status())["headset"]["problem"].asString(), "not a PNG"); }))
      << s;
  EXPECT_EQ(s["picture"]["seq"].asUInt64(), seq);
  picture = studio.Get("/api/picture");
  ASSERT_TRUE(picture);
  EXPECT_TRUE(picture->body == png);

  // Nor one larger than a snapshot can be: refused from its header, and the
  // studio stays up.
  server.SetImage(PngHeaderOnly(16384, 16384, 16), 36, 64);
  ASSERT_TRUE(WaitFor([&] {
    return Contains((s = studio.Status())["headset"]["problem"].asString(), "larger than the 8192 x 8192");
  })) << s;
  EXPECT_EQ(s["picture"]["seq"].asUInt64(), seq);
  EXPECT_FALSE(studio.Exited());

  // Nor one whose image data inflates far past its rows (2 GiB from a
  // 64 x 64 picture): refused without decoding it all.
  server.SetImage(PngInflatingPastItsRows(64, 64, uint64_t(2) << 30), 64, 64);
  ASSERT_TRUE(WaitFor([&] {
    return Contains((s = studio.Status())["headset"]["problem"].asString(), "inflates to more than");
  })) << s;
  EXPECT_EQ(s["picture"]["seq"].asUInt64(), seq);
  EXPECT_FALSE(studio.Exited());

  const std::string out = studio.Out();
  const size_t lost = out.find("does not answer");
  const size_t found = out.find("answers\n");
  EXPECT_NE(lost, std::string::npos) << out;
  EXPECT_NE(found, std::string::npos) << out;
  EXPECT_LT(lost, found) << out;
}

TEST(CompanionStudio, StartsFromTheHeadsetsCalibrationAndFollowsWhatItReports) {
  ScriptedServer server;
  ASSERT_GT(server.port, 0);
  message::Calibration c;
  c.fov = 50;
  c.pitch = 3;
  c.yaw = 10;
  // The setter also raises the flag by which Thrift decides whether an optional field is written;
  // filling in x and y alone would not do that.
  c.__set_shift(message::iVec2());
  c.shift.x = -0.25;
  c.shift.y = 0.125;
  server.SetCalibration(c);
  TempDir dir;
  StudioProcess studio(dir, {"--port", std::to_string(server.port)}, {});  // the built-in profile
  ASSERT_GT(studio.port, 0) << studio.Err();
  Json::Value s;
  // Until a calibration has arrived the values are still the profile's, so the source is waited
  // for before the numbers are compared.
  ASSERT_TRUE(WaitFor([&] { return (s = studio.Status())["source"]["shift"].asString() == "headset"; })) << s;
  EXPECT_EQ(s["current"]["shift"]["x"].asDouble(), -0.25);
  EXPECT_EQ(s["current"]["shift"]["y"].asDouble(), 0.125);
  EXPECT_EQ(s["source"]["lens"].asString(), "headset");
  EXPECT_EQ(s["current"]["lens"]["fov"].asDouble(), 50);
  EXPECT_EQ(s["current"]["lens"]["pitch"].asDouble(), 3);
  EXPECT_EQ(s["calibration"]["reported"]["yaw"].asDouble(), 10);
  EXPECT_FALSE(s["calibration"]["unsupported"].asBool());

  // A shift goes out as sent; once the headset has had time to run it, what
  // it reports wins (this one keeps its calibration), and undo goes back to
  // what the headset had before.
  EXPECT_EQ(StatusOf(studio.Send(R"({"action":"shift","values":{"x":0.5,"y":0}})")), 200);
  // A command that went out sets the source to "sent", so this wait ends with a report taken in
  // after it.
  ASSERT_TRUE(WaitFor([&] { return (s = studio.Status())["source"]["shift"].asString() == "headset"; })) << s;
  EXPECT_EQ(s["current"]["shift"]["x"].asDouble(), -0.25);
  // Undo goes back to the value reported before the send, -0.25, and not to the profile's start of
  // 0.
  EXPECT_EQ(s["undo"]["values"]["x"].asDouble(), -0.25);
  EXPECT_EQ(StatusOf(studio.Post("/api/undo", "{}", studio.PageHeaders())), 200);
  ExpectCommands(server, {{1, 0.5, 0, 0, 0}, {1, -0.25, 0.125, 0, 0}});
}

// Mended: the reply to a command comes before the headset runs it, so on a
// busy headset a calibration read after the settling time could still hold
// the values from before it; the studio took those as current, and the
// next move or undo started from them. A headset that says commands still
// wait there is not believed until none do.
TEST(CompanionStudio, ValuesReadWhileCommandsWaitOnTheHeadsetAreNotTaken) {
  ScriptedServer server;
  ASSERT_GT(server.port, 0);
  message::Calibration c;
  c.fov = 50;
  c.pitch = 3;
  c.__set_shift(message::iVec2());
  c.shift.x = -0.25;
  c.shift.y = 0.125;
  c.__set_commandsWaiting(0);
  server.SetCalibration(c);
  TempDir dir;
  StudioProcess studio(dir, {"--port", std::to_string(server.port)}, {});
  ASSERT_GT(studio.port, 0) << studio.Err();
  Json::Value s;
  ASSERT_TRUE(WaitFor([&] { return (s = studio.Status())["source"]["shift"].asString() == "headset"; })) << s;

  // The headset takes the shift but has not run it: it still reports the
  // old shift, with one command waiting, read after read.
  message::Calibration busy = c;
  busy.commandsWaiting = 1;
  server.SetCalibration(busy);
  EXPECT_EQ(StatusOf(studio.Send(R"({"action":"shift","values":{"x":0.5,"y":0}})")), 200);
  auto reads = [&] {
    std::lock_guard<std::mutex> lock(server.handler->mutex);
    return server.handler->calibrationReads;
  };
  const uint64_t readsAfterSend = reads();
  ASSERT_TRUE(WaitFor([&] {
    studio.Status();  // keeps the page watching
    return reads() >= readsAfterSend + 2;
  }));
  s = studio.Status();
  EXPECT_EQ(s["source"]["shift"].asString(), "sent") << s;
  EXPECT_EQ(s["current"]["shift"]["x"].asDouble(), 0.5) << s;

  // It has run: the read-back is taken, and undo goes back from there.
  // The headset holds floats: its report of 0.4665 is that value as asked
  // for, so undo goes back to it exactly, however soon after it came.
  EXPECT_EQ(StatusOf(studio.Send(R"({"action":"shift","values":{"x":0.4665,"y":0}})")), 200);
  message::Calibration ran = c;
  ran.shift.x = double(float(0.4665));
  ran.shift.y = 0;
  server.SetCalibration(ran);
  ASSERT_TRUE(WaitFor([&] { return (s = studio.Status())["source"]["shift"].asString() == "headset"; })) << s;
  EXPECT_EQ(s["current"]["shift"]["x"].asDouble(), 0.4665);
  EXPECT_EQ(StatusOf(studio.Send(R"({"action":"shift","values":{"x":0.5,"y":0}})")), 200);
  EXPECT_EQ(StatusOf(studio.Post("/api/undo", "{}", studio.PageHeaders())), 200);
  ExpectCommands(server, {{1, 0.5, 0, 0, 0}, {1, 0.4665, 0, 0, 0}, {1, 0.5, 0, 0, 0}, {1, 0.4665, 0, 0, 0}});
}

// Mended: two pages nudging the same headset a moment apart each sent the
// absolute value computed from what it last saw, so the later wiped out
// the other's move. A page now sends its change as a move from the values
// it showed, which the headset adds to what it holds then; where the
// headset cannot take moves, the values go out as before.
TEST(CompanionStudio, TwoPagesSendMovesThatBothCount) {
  for (const Headset headset : {Headset::kCurrent, Headset::kBeforeMoves}) {
    SCOPED_TRACE(headset == Headset::kCurrent ? "today's headset" : "a headset from before moves");
    ScriptedServer server(0, headset);
    ASSERT_GT(server.port, 0);
    {
      std::lock_guard<std::mutex> lock(server.handler->mutex);
      server.handler->takeMoves = true;
    }
    message::Calibration c;
    c.fov = 50;
    c.pitch = 3;
    c.__set_shift(message::iVec2());
    c.shift.x = -0.25;
    c.shift.y = 0.125;
    server.SetCalibration(c);
    TempDir dirA, dirB;
    StudioProcess a(dirA, {"--port", std::to_string(server.port)}, {});
    StudioProcess b(dirB, {"--port", std::to_string(server.port)}, {});
    ASSERT_GT(a.port, 0) << a.Err();
    ASSERT_GT(b.port, 0) << b.Err();
    for (StudioProcess* page : {&a, &b}) {
      Json::Value s;
      ASSERT_TRUE(WaitFor([&] { return (s = page->Status())["source"]["shift"].asString() == "headset"; })) << s;
    }
    EXPECT_EQ(StatusOf(a.Send(R"({"action":"shift","values":{"x":0.5,"y":0.125}})")), 200);
    EXPECT_EQ(StatusOf(b.Send(R"({"action":"shift","values":{"x":-0.25,"y":-0.375}})")), 200);
    EXPECT_EQ(StatusOf(b.Send(R"({"action":"lens","values":{"fov":52,"pitch":3}})")), 200);
    if (headset == Headset::kCurrent) {
      std::lock_guard<std::mutex> lock(server.handler->mutex);
      const auto& moves = server.handler->moves;
      ASSERT_EQ(moves.size(), 3u);
      EXPECT_EQ(moves[0].id, 1);
      EXPECT_EQ(moves[0].offset.x, 0.75);
      EXPECT_EQ(moves[0].offset.y, 0);
      EXPECT_EQ(moves[1].offset.x, 0);
      EXPECT_EQ(moves[1].offset.y, -0.5);
      EXPECT_EQ(moves[2].id, 2);
      EXPECT_EQ(moves[2].camera.fov, 2);
      EXPECT_EQ(moves[2].camera.pitch, 0);
      EXPECT_TRUE(server.handler->commands.empty());
    } else {
      ExpectCommands(server, {{1, 0.5, 0.125, 0, 0}, {1, -0.25, -0.375, 0, 0}, {2, 0, 0, 52, 3}});
    }
  }
}

TEST(CompanionStudio, AnOlderHeadsetLeavesTheProfilesValuesAndSaysSo) {
  // Its service answers GetCalibration as an unknown method.
  ScriptedServer server(0, Headset::kBeforeCalibration);
  ASSERT_GT(server.port, 0);
  server.SetImage(Png(36, 64), 36, 64);
  TempDir dir;
  StudioProcess studio(dir, {"--port", std::to_string(server.port)}, {});
  ASSERT_GT(studio.port, 0) << studio.Err();
  Json::Value s;
  ASSERT_TRUE(WaitFor([&] { return (s = studio.Status())["calibration"]["unsupported"].asBool(); })) << s;
  // An unknown-method reply is still an answer, so the missing call must not make the headset
  // count as unreachable.
  EXPECT_TRUE(s["headset"]["reachable"].asBool()) << s;
  EXPECT_TRUE(s["calibration"]["reported"].isNull());
  EXPECT_EQ(s["source"]["shift"].asString(), "profile");
  EXPECT_EQ(s["current"]["shift"]["x"].asDouble(), 0);
  EXPECT_EQ(s["current"]["lens"]["fov"].asDouble(), 60);  // the built-in profile's start
  // Everything else works as before.
  ASSERT_TRUE(WaitFor([&] { return !(s = studio.Status())["picture"].isNull(); })) << s;
  EXPECT_EQ(StatusOf(studio.Send(R"({"action":"lens","values":{"fov":70,"pitch":0}})")), 200);
  ExpectCommands(server, {{2, 0, 0, 70, 0}});
  // No calibration can replace what was sent here, so the source stays at "sent", where a newer
  // headset's report would take over.
  EXPECT_EQ(studio.Status()["source"]["lens"].asString(), "sent");
}

TEST(CompanionStudio, ServesItsIcon) {
  TempDir dir;
  // The icon has to be served with no headset behind the studio.
  StudioProcess studio(dir, {"--port", "1"}, {});
  ASSERT_GT(studio.port, 0) << studio.Err();
  for (const char* path : {"/favicon.svg", "/favicon.ico"}) {
    SCOPED_TRACE(path);
    const httplib::Result r = studio.Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "image/svg+xml");
    EXPECT_TRUE(Contains(r->body, "<svg"));
  }
}

TEST(CompanionStudio, AProfileThatIsNotUsableStopsItAtOnce) {
  struct Case {
    const char* name;
    std::string text;
    const char* says;
  };
  // Valid on its own, so in the case that adds a "colour" key the extra key is the only thing
  // wrong.
  const std::string lens = R"("lens": {"code": 2, "floats": {"camera.fov": "fov"},
                                       "values": {"fov": {"start": 60, "min": 10, "max": 120, "step": 1}}})";
  // The numbers sit right at the limits: 4294967296 is 2 to the 32nd, one more than 32 bits hold,
  // and a maximum of 180 is itself outside the open range (0, 180).
  const std::vector<Case> cases = {
      {"not JSON", "{ actions", "not JSON"},
      {"no actions", "{}", "needs \"actions\""},
      {"a key of its own", "{\"actions\": {" + lens + "}, \"colour\": 1}", "unknown key \"colour\""},
      {"an action the page lacks", R"({"actions": {"zoom": {"code": 1, "floats": {}, "values": {}}}})",
       "unknown key \"zoom\""},
      {"a field of view up to 180", R"({"actions": {"lens": {"code": 2, "floats": {"camera.fov": "fov"},
         "values": {"fov": {"start": 60, "min": 10, "max": 180, "step": 1}}}}})",
       "a field of view lies within (0, 180)"},
      {"a code that is not 32 bits", R"({"actions": {"pose": {"code": 4294967296, "floats": {}, "values": {}}}})",
       "\"code\" needs a whole number"},
      {"a value no float carries", R"({"actions": {"lens": {"code": 2, "floats": {},
         "values": {"fov": {"start": 60, "min": 10, "max": 120, "step": 1}}}}})",
       "every value needs a float"},
      {"a float of no command", R"({"actions": {"lens": {"code": 2, "floats": {"camera.zoom": "fov"},
         "values": {"fov": {"start": 60, "min": 10, "max": 120, "step": 1}}}}})",
       "is not a float of a command"},
      {"a shift without directions", R"({"actions": {"shift": {"code": 1,
         "floats": {"offset.x": "x", "offset.y": "y"},
         "values": {"x": {"start": 0, "min": -1, "max": 1, "step": 0.1},
                    "y": {"start": 0, "min": -1, "max": 1, "step": 0.1, "positive": "up"}}}}})",
       "\"positive\" is right or left"},
      {"setting what no action has", R"({"actions": {"pose": {"code": 3, "floats": {}, "values": {},
         "sets": {"shift": {"x": 0}}}}})",
       "which is no other action here"},
      {"a start outside its range", R"({"actions": {"lens": {"code": 2, "floats": {"camera.pitch": "pitch"},
         "values": {"pitch": {"start": 60, "min": -45, "max": 45, "step": 1}}}}})",
       "\"start\" lies outside"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir.File("profile.json"), c.text);
    StudioProcess studio(dir, {}, {"--profile", "profile.json"});
    // The program must end by itself: no signal has been sent at this point. The port stays 0
    // because it never named an address, so a bad profile is found before anything is served.
    EXPECT_EQ(studio.ExitStatus(), 1);
    EXPECT_EQ(studio.port, 0);
    EXPECT_TRUE(Contains(studio.Err(), "profile.json is not usable")) << studio.Err();
    EXPECT_TRUE(Contains(studio.Err(), c.says)) << studio.Err();
  }
  TempDir dir;
  // A file that cannot be read gets a message of its own, apart from that for a file whose content
  // is wrong.
  StudioProcess missing(dir, {}, {"--profile", "missing.json"});
  EXPECT_EQ(missing.ExitStatus(), 1);
  EXPECT_TRUE(Contains(missing.Err(), "cannot read the profile missing.json")) << missing.Err();
}

TEST(CompanionStudio, ServingTheNetworkWarnsAndStillRefusesNames) {
  TempDir dir;
  StudioProcess studio(dir, {"--port", "1"}, {}, "0.0.0.0:0");
  ASSERT_GT(studio.port, 0) << studio.Err();
  EXPECT_TRUE(Contains(studio.Out(), "warning: listening on 0.0.0.0:" + std::to_string(studio.port))) << studio.Out();
  const std::string p = std::to_string(studio.port);
  // Any address of this machine may be in Host (a phone uses its network
  // address), no name but localhost.
  EXPECT_EQ(StatusOf(studio.Get("/", {{"Host", "192.0.2.7:" + p}})), 200);
  // Accepting literal addresses does not open the door to DNS rebinding, which needs a name that
  // can be pointed elsewhere. IPv6 stands in brackets so that its colons are not taken for the one
  // before the port.
  EXPECT_EQ(StatusOf(studio.Get("/", {{"Host", "[2001:db8::7]:" + p}})), 200);
  EXPECT_EQ(StatusOf(studio.Get("/", {{"Host", "localhost:" + p}})), 200);
  EXPECT_EQ(StatusOf(studio.Get("/", {{"Host", "studio.example:" + p}})), 403);

  TempDir quiet;
  StudioProcess loopback(quiet, {"--port", "1"}, {});
  ASSERT_GT(loopback.port, 0) << loopback.Err();
  EXPECT_FALSE(Contains(loopback.Out(), "warning")) << loopback.Out();
  // The same kind of Host that passed above is refused here: the wider rule holds only when the
  // studio listens beyond loopback.
  EXPECT_EQ(StatusOf(loopback.Get("/", {{"Host", "192.0.2.7:" + std::to_string(loopback.port)}})), 403);
}

TEST(CompanionStudio, APortInUseIsAnErrorNotAShare) {
  // cpp-httplib's own socket options include SO_REUSEPORT, under which a
  // second studio would bind the same port and take every other request.
  TempDir dir;
  StudioProcess first(dir, {"--port", "1"}, {});
  ASSERT_GT(first.port, 0) << first.Err();
  // A folder of its own, since both programs write studio.out and studio.err and the second would
  // empty the first one's files.
  TempDir other;
  // Asks for the exact address the first one holds, in place of port 0, with which the system
  // would pick a free port and no clash could occur.
  StudioProcess second(other, {"--port", "1"}, {}, first.Own());
  EXPECT_EQ(second.ExitStatus(), 1) << second.Out();
  EXPECT_TRUE(Contains(second.Err(), "cannot listen on " + first.Own())) << second.Err();
}

// Python's own web server, in the test's folder, on a free loopback port.
class PythonWebServer {
 public:
  explicit PythonWebServer(const TempDir& dir) : out_(dir.File("web.out")) {
    std::vector<std::string> all = {"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1"};
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    const char kSays[] = " port ";  // "Serving HTTP on 127.0.0.1 port N (...)"
    WaitFor([this, &kSays] { return ReadFile(out_).find(kSays) != std::string::npos; });
    const std::string out = ReadFile(out_);
    const size_t at = out.find(kSays);
    if (at != std::string::npos) port = std::atoi(out.c_str() + at + sizeof(kSays) - 1);
  }
  ~PythonWebServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port = 0;

 private:
  std::string out_;
  pid_t pid_ = 0;
};

TEST(CompanionStudio, ACompanionPointedAtAWebServerSaysItIsNotAnMrcService) {
  // A web server waits for the end of a line that a call never sends, and
  // gives up on it in time (the studio after 5 s) or never: either way it is
  // not a busy service, which closes a connection it cannot serve at once.
  TempDir dir;
  StudioProcess studio(dir, {"--port", "1"}, {});
  ASSERT_GT(studio.port, 0) << studio.Err();
  TempDir served;
  PythonWebServer python(served);
  ASSERT_GT(python.port, 0);
  struct Case {
    const char* name;
    int port;
    const char* timeout;
  };
  for (const Case& c : {Case{"the studio", studio.port, "1"}, Case{"the studio, its own time-out", studio.port, "5"},
                        Case{"Python's web server", python.port, "1"}}) {
    SCOPED_TRACE(c.name);
    const Outcome run = Companion(dir, {"--port", std::to_string(c.port), "--timeout", c.timeout, "state"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(Contains(run.err, "this is not an MRC service")) << run.err;
    EXPECT_FALSE(Contains(run.err, "busy")) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
}
namespace {

// A /proc/PID/status figure in KiB ("VmHWM": the most the process has held).
long StatusKiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

// A connection of the test's own to the studio, as a hostile client holds it.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    // A send the studio no longer reads fails instead of waiting for good.
    const timeval wait{30, 0};
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // False once the studio has closed the connection (or it broke).
  bool Send(const std::string& bytes) {
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  bool ClosedByPeer() {
    pollfd p{fd_, POLLRDHUP, 0};
    return fd_ < 0 || (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0);
  }

 private:
  int fd_ = -1;
};

}  // namespace

// Mended: a chunked body was read whole whatever its size (the payload
// limit only held for bodies with a length), and the bytes of a refused
// request stayed on the connection as its next request line, which grew
// without bound: a 400 MiB chunked body grew the studio by 400 MiB, to any
// path. Now such a body is refused before any of it is read, the
// connection is closed, and no request takes more than a few KiB.
TEST(CompanionStudio, NoClientSwellsItsMemory) {
  TempDir dir;
  StudioProcess studio(dir, {"--port", "1"}, {});
  ASSERT_GT(studio.port, 0) << studio.Err();
  ASSERT_EQ(StatusOf(studio.Get("/api/status")), 200);
  const long before = StatusKiB(studio.pid(), "VmHWM");
  ASSERT_GT(before, 0);

  const std::string own = "Host: " + studio.Own() + "\r\nOrigin: http://" + studio.Own() + "\r\n";
  const std::string chunk = "100000\r\n" + std::string(0x100000, 'a') + "\r\n";  // 1 MiB
  struct Case {
    const char* name;
    std::string head;
    std::string repeated;
  };
  const Case cases[] = {
      {"chunked body, to the page's own command path",
       "POST /api/send HTTP/1.1\r\n" + own + "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
       chunk},
      {"chunked body, to no page, refused", "POST /nowhere HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       chunk},
      {"request line without an end", "GET /", std::string(0x100000, 'a')},
      {"headers without an end", "GET / HTTP/1.1\r\n" + own, "X-A: " + std::string(4000, 'a') + "\r\n"},
  };
  constexpr size_t kSent = size_t(128) << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection client(studio.port);
    ASSERT_TRUE(client.ok());
    bool open = client.Send(c.head);
    for (size_t sent = 0; open && sent < kSent; sent += c.repeated.size()) open = client.Send(c.repeated);
    EXPECT_FALSE(open && !WaitFor([&] { return client.ClosedByPeer(); }, 30)) << "the connection stayed open";
    const long grown = StatusKiB(studio.pid(), "VmHWM") - before;
    EXPECT_LT(grown, 32 * 1024) << "KiB more than before";
    EXPECT_EQ(StatusOf(studio.Get("/api/profile")), 200);
  }
}

// Mended: 20 connections sending a byte now and then took all 16 workers
// for as long as they went on, and no other request was answered. Now a
// request must arrive whole within its deadline, and the page is answered
// while such clients keep coming back.
TEST(CompanionStudio, SlowClientsDoNotHoldThePage) {
  TempDir dir;
  StudioProcess studio(dir, {"--port", "1"}, {});
  ASSERT_GT(studio.port, 0) << studio.Err();
  std::atomic<bool> stop{false};
  std::atomic<int> dropped{0};
  // A header line that never ends, a byte at a time (well within the
  // library's own time-out for one read); a dropped client comes back.
  const std::string head = "GET /api/profile HTTP/1.1\r\nX-Slow: ";
  auto trickle = [&](std::unique_ptr<RawConnection> c) {
    for (;;) {
      bool open = c->Send(head);
      while (open && !stop) {
        for (int t = 0; t < 10 && !stop; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        open = !c->ClosedByPeer() && c->Send("a");
      }
      if (stop) return;
      ++dropped;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      c = std::make_unique<RawConnection>(studio.port);
    }
  };
  // Connected one after another, each tried again while the studio's
  // accept queue is full (a slow machine takes them up late).
  ASSERT_EQ(StatusOf(studio.Get("/api/profile")), 200);
  std::vector<std::thread> slow;
  int connected = 0;
  for (int i = 0; i < 20; ++i) {
    std::unique_ptr<RawConnection> c;
    WaitFor([&] { return (c = std::make_unique<RawConnection>(studio.port))->ok(); });
    if (!c->ok()) continue;
    ++connected;
    slow.emplace_back(trickle, std::move(c));
  }
  int status = -1;
  bool droppedAny = false;
  const bool allConnected = connected == 20;
  if (allConnected) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // every worker taken up by now
    // Generous: a request is answered once the slow ones ahead of it have
    // used up their time.
    httplib::Client page("127.0.0.1", studio.port);
    page.set_read_timeout(60);
    status = StatusOf(page.Get("/api/profile"));
    // Each slow client finds out at its next byte.
    droppedAny = WaitFor([&] { return dropped > 0; });
  }
  stop = true;
  for (std::thread& t : slow) t.join();
  ASSERT_TRUE(allConnected) << connected << " of 20 slow clients connected";
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(droppedAny) << "no slow client was dropped";
}
