// `./run demo` end to end, shortened: tools/demo.sh runs the headset
// simulator (the plugin in a real Java VM, the compositor on the test run's X
// display, the service on a free port) and mrc-companion's calibration round
// trip, and leaves its outputs in a folder of the test's own. The test checks
// what a person would look at: the composited frame, the fetched snapshot,
// the saved configuration, and that the summary's figures and the camera pose
// moved as the shift command says they must.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DecodedVideo.h"
#include "Emulated.h"
#include "TempDir.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>
#pragma GCC diagnostic pop

extern char** environ;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kPlaneDistance = 1.5;  // the configuration's reference plane

struct Quat {
  double x, y, z, w;
};

Quat Mul(const Quat& a, const Quat& b) {
  return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
          a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

Quat Conj(const Quat& q) { return {-q.x, -q.y, -q.z, q.w}; }

Quat AboutX(double degrees) { return {std::sin(degrees * kPi / 360), 0, 0, std::cos(degrees * kPi / 360)}; }
Quat AboutY(double degrees) { return {0, std::sin(degrees * kPi / 360), 0, std::cos(degrees * kPi / 360)}; }

// v turned by the unit quaternion q.
std::vector<double> Rotate(const Quat& q, const std::vector<double>& v) {
  const Quat r = Mul(Mul(q, Quat{v[0], v[1], v[2], 0}), Conj(q));
  return {r.x, r.y, r.z};
}

Quat QuatOf(const Json::Value& a) { return {a[0].asDouble(), a[1].asDouble(), a[2].asDouble(), a[3].asDouble()}; }

Json::Value ParseJson(const std::string& text) {
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::istringstream in(text);
  std::string errors;
  EXPECT_TRUE(Json::parseFromStream(builder, in, &root, &errors)) << errors;
  return root;
}

struct Image {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  const uint8_t* At(int x, int y) const { return rgb.data() + (static_cast<size_t>(y) * width + x) * 3; }
};

Image LoadPng(const std::string& path) {
  Image image;
  int channels = 0;
  unsigned char* pixels = stbi_load(path.c_str(), &image.width, &image.height, &channels, 3);
  if (pixels != nullptr) {
    image.rgb.assign(pixels, pixels + static_cast<size_t>(image.width) * image.height * 3);
    stbi_image_free(pixels);
  }
  return image;
}

bool Near(const uint8_t* p, int r, int g, int b, int tolerance = 3) {
  return std::abs(p[0] - r) <= tolerance && std::abs(p[1] - g) <= tolerance && std::abs(p[2] - b) <= tolerance;
}

// Share of the pixels of columns [x0, x1) that pass `test`.
template <class Test>
double Share(const Image& image, int x0, int x1, Test test) {
  long hits = 0;
  for (int y = 0; y < image.height; ++y) {
    for (int x = x0; x < x1; ++x) hits += test(image.At(x, y)) ? 1 : 0;
  }
  return double(hits) / double(static_cast<long>(x1 - x0) * image.height);
}

struct DemoRun {
  int status = -1;
  std::string output;  // what the demo printed (stdout and stderr)
  std::string out;     // its output folder
  std::string File(const std::string& name) const { return out + "/" + name; }
  Json::Value Summary() const { return ParseJson(ReadFile(File("summary.json"))); }
};

// A program started in a process group of its own (as a terminal starts
// one), its stdout and stderr in `log`; killed with its group if still running
// at the end.
class Spawned {
 public:
  Spawned(std::vector<std::string> args, const std::string& log, const std::vector<std::string>& env = {}) : log_(log) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The test's environment, with `env` ("NAME=value", or "NAME" to drop it) applied.
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string var = *e;
      bool replaced = false;
      for (const std::string& o : env) {
        const std::string name = o.substr(0, o.find('='));
        replaced = replaced || var.compare(0, name.size() + 1, name + "=") == 0;
      }
      if (!replaced) vars.push_back(var);
    }
    for (const std::string& o : env) {
      if (o.find('=') != std::string::npos) vars.push_back(o);
    }
    std::vector<char*> envp;
    for (std::string& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Spawned() {
    if (pid_ > 0 && status_ < 0) {
      kill(-pid_, SIGKILL);
      Wait(std::chrono::seconds(10));
    }
  }
  // Its exit status (128 + signal when killed); -1 when it has not ended by then.
  int Wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && status_ < 0) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else if (std::chrono::steady_clock::now() > deadline) {
        break;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    return status_;
  }
  // Ctrl-C on its terminal: SIGINT to the whole group.
  void Interrupt() const { kill(-pid_, SIGINT); }
  pid_t Group() const { return pid_; }
  std::string Output() const { return ReadFile(log_); }

 private:
  std::string log_;
  pid_t pid_ = -1;
  int status_ = -1;
};

std::vector<std::string> DemoCommand(std::vector<std::string> args) {
  std::vector<std::string> command = {"/bin/bash", std::string(LUMO_SOURCE_DIR) + "/tools/demo.sh", LUMO_BUILD_DIR};
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

// tools/demo.sh <build dir> --seconds S --out <dir>/<name> [extra], as `./run demo` runs it.
DemoRun RunDemo(const TempDir& dir, const char* seconds = "4", const std::string& name = "out",
                const std::vector<std::string>& extra = {}) {
  DemoRun run;
  run.out = dir.File(name);
  // A few frames whatever the CPU's speed (under qemu a frame or two a second).
  std::vector<std::string> args = {"--seconds", seconds, "--await-frames", "5", "--out", run.out};
  args.insert(args.end(), extra.begin(), extra.end());
  Spawned demo(DemoCommand(args), dir.File(name + ".log"));
  run.status = demo.Wait(std::chrono::minutes(5));
  run.output = demo.Output();
  return run;
}

// A port that something else listens on, for as long as it lives.
class TakenPort {
 public:
  TakenPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof(address);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && listen(fd_, 1) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~TakenPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

int FreePort() {
  TakenPort probe;
  return probe.port();  // free again once the probe is closed
}

std::string Companion(int port, const std::vector<std::string>& args) {
  std::string command = std::string(LUMO_BUILD_DIR) + "/bin/mrc-companion --port " + std::to_string(port);
  for (const std::string& a : args) command += " " + a;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  std::string out;
  char buffer[256];
  while (pipe != nullptr && fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
  if (pipe != nullptr) pclose(pipe);
  return out;
}

// The processes of process group `group` whose name is `comm`.
std::vector<pid_t> ProcessesOf(pid_t group, const std::string& comm) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFile(entry.path().string() + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.substr(stat.find('(') + 1, close - stat.find('(') - 1) != comm) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0, pgrp = 0;
    rest >> state >> parent >> pgrp;
    if (pgrp == group) found.push_back(std::stoi(name));
  }
  return found;
}

// The files under `folder` that process `pid` holds open without
// close-on-exec (a child it starts would keep them), and how many it holds.
std::vector<std::string> InheritedFiles(pid_t pid, const std::string& folder, int* held) {
  std::vector<std::string> inherited;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator(fds, ec)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), ec);
    if (ec || target.rfind(folder, 0) != 0) continue;
    ++*held;
    std::istringstream info(ReadFile("/proc/" + std::to_string(pid) + "/fdinfo/" + fd.path().filename().string()));
    std::string key, flags;
    while (info >> key && key != "flags:") info.ignore(1 << 20, '\n');
    info >> flags;
    if ((std::stoul(flags, nullptr, 8) & O_CLOEXEC) == 0) inherited.push_back(target);
  }
  return inherited;
}

// The independent Python peer's actions on one connection; what it printed.
std::string Peer(int port, const std::vector<std::string>& actions) {
  std::string command = std::string("/usr/bin/python3 ") + LUMO_SOURCE_DIR + "/test/peer/mrc_peer.py --gen-py " +
                        LUMO_BUILD_DIR + "/gen-py --port " + std::to_string(port);
  for (const std::string& a : actions) command += " " + a;
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[256];
  while (pipe != nullptr && fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
  if (pipe != nullptr) pclose(pipe);
  return out;
}

// Waits until `text` shows in the file.
bool WaitForText(const std::string& path, const std::string& text, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ReadFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Waits for a progress line of the headset that counts at least `frames`
// composited frames.
bool WaitForFramesComposited(const std::string& path, unsigned long long frames, std::chrono::seconds limit) {
  const std::string label = "frames composited";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = ReadFile(path);
    for (size_t at = text.find(label); at != std::string::npos; at = text.find(label, at + 1)) {
      if (std::strtoull(text.c_str() + at + label.size(), nullptr, 10) >= frames) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

void NamesItsFolderAndShowsProgressAndSummary(const DemoRun& demo) {
  EXPECT_NE(demo.output.find("outputs in " + demo.out), std::string::npos) << demo.output;
  EXPECT_NE(demo.output.find("frames composited"), std::string::npos) << demo.output;
  EXPECT_NE(demo.output.find("requests served"), std::string::npos) << demo.output;
  EXPECT_NE(demo.output.find("   capture.mp4 "), std::string::npos) << demo.output;  // the progress line
  EXPECT_NE(demo.output.find("recording           " + demo.File("capture.mp4") + ": "), std::string::npos)
      << demo.output;
  EXPECT_NE(demo.output.find("Calibration round trip"), std::string::npos) << demo.output;
  // The storage the demo starts from is said to be seeded, where it is printed.
  EXPECT_NE(demo.output.find("calibration: an earlier session's, seeded by the simulator (storage had none)"),
            std::string::npos)
      << demo.output;
  for (const char* name : {"presentation.png", "capture.mp4", "locator.png", "frametimes.png", "mrc_config.json",
                           "summary.txt", "summary.json", "plugin.log", "companion.txt", "README.txt"}) {
    EXPECT_TRUE(FileExists(demo.File(name))) << name;
  }
  // Zero is printed as zero, never "-0" or "-0.0000" (where a number stands
  // alone: not inside a name such as a temporary folder's "test-0K...").
  const std::regex negativeZero("(^|[^0-9A-Za-z._/-])-0(\\.0+)?($|[^0-9A-Za-z._])");
  for (const std::string& text : {demo.output, ReadFile(demo.File("summary.txt"))}) {
    std::smatch found;
    EXPECT_FALSE(std::regex_search(text, found, negativeZero)) << "\"" << found.str() << "\" in\n" << text;
  }
}

void SummaryCountsWhatHappened(const DemoRun& demo) {
  const Json::Value s = demo.Summary();
  EXPECT_TRUE(s["problems"].empty()) << s["problems"].toStyledString();
  EXPECT_GT(s["framesComposited"].asUInt64(), 0u);
  EXPECT_GT(s["compositedFps"].asDouble(), 0.0);
  EXPECT_LE(s["compositedFps"].asDouble(), 26.0);  // the compositor sleeps 40 ms after each frame
  EXPECT_GT(s["hostFrames"].asUInt64(), 0u);
  EXPECT_GE(s["snapshotsSaved"].asInt(), 1);
  EXPECT_GE(s["requests"]["GetPoseImage"].asInt(), 1);
  EXPECT_EQ(s["requests"]["CheckVRAppState"].asInt(), 1);
  EXPECT_EQ(s["requests"]["SendCommand"].asInt(), 1);
  EXPECT_EQ(s["requests"]["GetCalibration"].asInt(), 1);  // the companion's state
  EXPECT_EQ(s["requestsServed"].asInt(), s["requests"]["GetPoseImage"].asInt() + 3);
  ASSERT_EQ(s["commandsApplied"].asInt(), 1);
  EXPECT_EQ(s["commands"][0]["id"].asInt(), 1);
  EXPECT_EQ(s["commands"][0]["action"].asString(), "UpdatePosOffset");
  EXPECT_EQ(s["recentersReported"].asInt(), 1);
  EXPECT_EQ(s["captureInfoReports"].asInt(), 1);
  std::vector<std::string> calls;
  for (const Json::Value& c : s["javaCalls"]) calls.push_back(c.asString());
  EXPECT_EQ(calls, (std::vector<std::string>{"enableRecord(headset-sim,true)", "startMrcService(headset-sim,1)"}));
  const std::string log = ReadFile(demo.File("plugin.log"));
  EXPECT_NE(log.find("MRCTool: MrcServiceHandler sendCommand:1"), std::string::npos);
  EXPECT_NE(log.find("MRCTool: LumoImagerIPC::InitEGL Ok"), std::string::npos);
}

void ShiftCommandTurnsIntoYawAndOffsetInTheSavedFile(const DemoRun& demo) {
  const Json::Value s = demo.Summary();
  const Json::Value& cal = s["calibration"];
  ASSERT_TRUE(cal.isObject());
  const double shiftX = cal["command"]["offset"][0].asDouble();
  const double shiftY = cal["command"]["offset"][1].asDouble();
  EXPECT_NEAR(shiftX, -0.2, 1e-6);  // what tools/demo.sh sends
  EXPECT_NEAR(shiftY, -0.05, 1e-6);
  const Json::Value saved = ParseJson(ReadFile(demo.File("mrc_config.json")));
  const Json::Value& before = cal["configBefore"];
  EXPECT_EQ(saved, cal["configAfter"]);

  // The picture at the reference plane, and the turn that moves it sideways.
  const double fov = saved["fov"].asDouble();
  const double h = 2 * std::tan(fov / 2 * kPi / 180) * kPlaneDistance;
  const double w = s["locatorTexture"][0].asDouble() * h / s["locatorTexture"][1].asDouble();
  EXPECT_NEAR(saved["offsetY"].asDouble(), -(h * shiftY), 1e-5);
  EXPECT_NEAR(saved["yaw"].asDouble(), std::atan(-(w * shiftX) / kPlaneDistance) * 180 / kPi, 1e-4);
  for (const char* kept : {"posX", "posY", "posZ", "rotX", "rotY", "rotZ", "rotW", "offsetX", "offsetZ", "fov", "pitch",
                           "width", "height"}) {
    EXPECT_EQ(saved[kept].asFloat(), before[kept].asFloat()) << kept;  // the record holds floats
  }
}

// The summary shows the calibration at the start and at the end besides the
// first shift's round trip.
void SummaryShowsTheCalibrationAtStartAndEnd(const DemoRun& demo) {
  const Json::Value s = demo.Summary();
  const Json::Value& start = s["calibrationAtStart"];
  const Json::Value& end = s["calibrationAtEnd"];
  EXPECT_TRUE(start["seeded"].asBool());
  EXPECT_EQ(start["config"], s["calibration"]["configBefore"]);  // the shift was the first command
  EXPECT_EQ(end["config"], ParseJson(ReadFile(demo.File("mrc_config.json"))));
  EXPECT_EQ(start["pose"]["orientation"].size(), 4u);
  EXPECT_EQ(end["pose"]["orientation"].size(), 4u);
  const std::string text = ReadFile(demo.File("summary.txt"));
  for (const char* line :
       {"Calibration at the start (an earlier session's, seeded by the simulator: storage had none)\n"
        "  mrc_config.json       yaw 0.0000, pitch 8.0000, fov 60.0000, offset (0.0000, 0.0000, "
        "0.0000)\n                        camera at (0.3500, 1.4500, 2.6000)",
        "Calibration at the end (after shift 1, lens 0, pose 0)\n  mrc_config.json       yaw 7.40"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
  }
}

void NextCameraPoseFollowsTheNewCalibration(const DemoRun& demo) {
  const Json::Value s = demo.Summary();
  const Json::Value& cal = s["calibration"];
  ASSERT_TRUE(cal.isObject());
  const Json::Value& c0 = cal["configBefore"];
  const Json::Value& c1 = cal["configAfter"];
  // The pose is heading x half turn x yaw x pitch, moved by the offset in its
  // own axes: the new yaw turns it between heading and pitch, and the
  // position moves by the difference of the turned offsets.
  const Quat before = QuatOf(cal["poseBefore"]["orientation"]);
  const Quat after = QuatOf(cal["poseAfter"]["orientation"]);
  const Quat pitch = AboutX(c0["pitch"].asDouble());
  const Quat expected = Mul(Mul(Mul(before, Conj(pitch)), AboutY(c1["yaw"].asDouble() - c0["yaw"].asDouble())), pitch);
  const double sign = expected.w * after.w + expected.x * after.x + expected.y * after.y + expected.z * after.z < 0
                          ? -1.0
                          : 1.0;  // q and -q are the same turn
  EXPECT_NEAR(after.x, sign * expected.x, 2e-4);
  EXPECT_NEAR(after.y, sign * expected.y, 2e-4);
  EXPECT_NEAR(after.z, sign * expected.z, 2e-4);
  EXPECT_NEAR(after.w, sign * expected.w, 2e-4);
  EXPECT_GT(std::abs(after.w - before.w) + std::abs(after.x - before.x), 1e-3) << "the pose did not change";

  const std::vector<double> d0 =
      Rotate(before, {c0["offsetX"].asDouble(), c0["offsetY"].asDouble(), c0["offsetZ"].asDouble()});
  const std::vector<double> d1 =
      Rotate(after, {c1["offsetX"].asDouble(), c1["offsetY"].asDouble(), c1["offsetZ"].asDouble()});
  for (int i = 0; i < 3; ++i) {
    const double moved = cal["poseAfter"]["position"][i].asDouble() - cal["poseBefore"]["position"][i].asDouble();
    EXPECT_NEAR(moved, d1[i] - d0[i], 2e-4) << "axis " << i;
  }
}

// The composited picture: back camera left, front camera right (a portrait
// screen), each pixel's colour within `tolerance`.
void ShowsBothCameraPictures(const Image& frame, int tolerance) {
  const int half = frame.width / 2;
  auto key = [tolerance](const uint8_t* p) { return Near(p, 22, 255, 39, tolerance); };
  auto clearColour = [tolerance](const uint8_t* p) {
    return Near(p, 51, 76, 76, tolerance);  // the compositor's own clear
  };
  auto shirt = [](const uint8_t* p) { return p[0] > 150 && p[1] < 150 && p[2] < 90; };
  // Front camera: the player on the key colour.
  const double keyed = Share(frame, half, frame.width, key);
  EXPECT_GT(keyed, 0.4);
  EXPECT_LT(keyed, 0.97);
  EXPECT_GT(Share(frame, half, frame.width, shirt), 0.01);
  // Back camera: the room, sky above and floor below, and never the key colour.
  EXPECT_LT(Share(frame, 0, half, key), 0.001);
  EXPECT_LT(Share(frame, 0, frame.width, clearColour), 0.01);
  long skyBlue = 0, floorGrey = 0;
  for (int x = 0; x < half; ++x) {
    const uint8_t* top = frame.At(x, 2);
    const uint8_t* bottom = frame.At(x, frame.height - 3);
    skyBlue += top[2] > top[0] + 40 ? 1 : 0;
    floorGrey += std::abs(bottom[0] - bottom[2]) < 30 && bottom[0] > 60 ? 1 : 0;
  }
  EXPECT_GT(skyBlue, half * 9 / 10);
  EXPECT_GT(floorGrey, half * 9 / 10);
}

void PresentationFrameShowsBothCameraPictures(const DemoRun& demo) {
  const Json::Value s = demo.Summary();
  const Image frame = LoadPng(demo.File("presentation.png"));
  ASSERT_EQ(frame.width, s["window"][0].asInt());
  ASSERT_EQ(frame.height, s["window"][1].asInt());
  ShowsBothCameraPictures(frame, 3);
}

// The plugin's error lines in a summary that no run should have. An emulated
// CPU may take longer than the 2 s the surface's release may hold the host's
// thread: the one line that says so is no fault there.
int UnexpectedPluginErrors(const Json::Value& s) {
  int slowRelease = 0;
  for (const Json::Value& line : s["pluginErrors"]) {
    if (line.asString().find("the render loop still holds the surface after 2000 ms") != std::string::npos) {
      ++slowRelease;
    }
  }
  return s["pluginErrorLines"].asInt() - (RunsEmulated() ? slowRelease : 0);
}

// capture.mp4 holds every frame the summary says it wrote, at the
// presentation surface's size, its timestamps strictly increasing, and its
// pictures are the composited ones (within what H.264 at yuv420p changes).
void CaptureHoldsThePresentedFrames(const std::string& out) {
  const Json::Value s = ParseJson(ReadFile(out + "/summary.json"));
  const Json::Value& r = s["recording"];
  ASSERT_TRUE(r["on"].asBool()) << r;
  EXPECT_EQ(r["path"].asString(), out + "/capture.mp4");
  EXPECT_EQ(r["error"].asString(), "");
  const uint64_t written = r["framesWritten"].asUInt64();
  // How many depends on the machine's speed (qemu writes a few); two are
  // enough for the checks below, and none is lost unaccounted.
  ASSERT_GE(written, 2u) << r;
  EXPECT_EQ(written + r["framesDropped"].asUInt64(), r["framesPresented"].asUInt64());
  EXPECT_GE(r["framesPresented"].asUInt64(), s["framesComposited"].asUInt64());
  // Two frames apart (with two written: the first and the last).
  const uint64_t middle = written / 2 == written - 1 ? 0 : written / 2;
  const DecodedVideo video = DecodeVideo(out + "/capture.mp4", {middle, written - 1});
  ASSERT_TRUE(video.opened);
  EXPECT_EQ(video.codec, "h264");
  EXPECT_EQ(video.width, s["window"][0].asInt());
  EXPECT_EQ(video.height, s["window"][1].asInt());
  EXPECT_EQ(video.pts.size(), written);
  for (size_t i = 1; i < video.pts.size(); ++i) ASSERT_GT(video.pts[i], video.pts[i - 1]) << "frame " << i;
  ASSERT_EQ(video.kept.size(), 2u);
  for (const RgbPicture& picture : video.kept) {
    SCOPED_TRACE("a decoded frame");
    ShowsBothCameraPictures(Image{picture.width, picture.height, picture.rgb}, 12);
  }
}

void SummaryCountsPerMeaningAndShowsHitches(const DemoRun& demo) {
  const Json::Value s = demo.Summary();
  EXPECT_EQ(s["commandsByMeaning"]["shift"].asInt(), 1);
  EXPECT_EQ(s["commandsByMeaning"]["unknown"].asInt(), 0);
  EXPECT_TRUE(s["unknownCommandCodes"].empty());
  const std::string text = ReadFile(demo.File("summary.txt"));
  EXPECT_NE(text.find("commands applied    1 (shift 1, lens 0, pose 0, unknown 0)"), std::string::npos) << text;
  // The simulator's eglGetProcAddress hands out a presentation-time
  // function: no error line at all, and every frame has its time.
  EXPECT_EQ(s["pluginErrorLinesExpected"].asInt(), 0);
  EXPECT_EQ(UnexpectedPluginErrors(s), 0) << s["pluginErrors"].toStyledString();
  EXPECT_GT(s["presentationTimes"]["stamped"].asUInt64(), 0u);
  EXPECT_EQ(s["presentationTimes"]["unstamped"].asUInt64(), 0u);
  // Each thread's frames, and TakeScreenShot's cost once per snapshot.
  const Json::Value& f = s["frameTimes"];
  for (const char* series : {"mainThread", "renderThread", "takeScreenShot"}) {
    SCOPED_TRACE(series);
    EXPECT_GT(f[series]["count"].asUInt64(), 0u);
    EXPECT_GT(f[series]["p99Ms"].asDouble(), 0.0);
    EXPECT_GE(f[series]["longestMs"].asDouble(), f[series]["p99Ms"].asDouble());
  }
  EXPECT_EQ(f["mainThread"]["count"].asUInt64(), s["hostFrames"].asUInt64());
  EXPECT_EQ(f["takeScreenShot"]["count"].asUInt64(), s["snapshotsTaken"].asUInt64());
  // The render thread holds each snapshot for at least its own cost.
  EXPECT_GE(f["renderThread"]["longestMs"].asDouble(), f["takeScreenShot"]["longestMs"].asDouble());
  EXPECT_NE(text.find("render frames       p99 "), std::string::npos) << text;
  EXPECT_NE(text.find("TakeScreenShot      median "), std::string::npos) << text;
  const Image chart = LoadPng(demo.File("frametimes.png"));
  EXPECT_EQ(chart.width, 1400);
  EXPECT_EQ(chart.height, 640);
}

void LocatorSnapshotCameOverTheNetworkAsPng(const DemoRun& demo) {
  const Json::Value s = demo.Summary();
  const Image snapshot = LoadPng(demo.File("locator.png"));
  EXPECT_EQ(snapshot.width, s["locatorTexture"][0].asInt());
  EXPECT_EQ(snapshot.height, s["locatorTexture"][1].asInt());
  ASSERT_FALSE(snapshot.rgb.empty());
  // The locator's frame (yellow) runs round the picture's edge.
  EXPECT_TRUE(Near(snapshot.At(0, snapshot.height / 4), 255, 217, 26, 8));
  const std::string companion = ReadFile(demo.File("companion.txt"));
  EXPECT_NE(companion.find("image -o"), std::string::npos) << companion;
  EXPECT_NE(companion.find("saved "), std::string::npos) << companion;
}

}  // namespace

TEST(Demo, RunsEndToEndAndLeavesItsOutputs) {
  TempDir dir;
  // A folder of an earlier run, where the user has since put a file of theirs.
  mkdir(dir.File("out").c_str(), 0755);
  WriteFile(dir.File("out/.lumo-demo-output"), "");
  WriteFile(dir.File("out/summary.json"), "{\"stale\": true}\n");
  WriteFile(dir.File("out/notes.txt"), "mine\n");
  const DemoRun demo = RunDemo(dir);
  ASSERT_EQ(demo.status, 0) << demo.output;
  EXPECT_EQ(ReadFile(demo.File("notes.txt")), "mine\n");
  EXPECT_FALSE(demo.Summary().isMember("stale"));
  {
    SCOPED_TRACE("folder, progress, summary");
    NamesItsFolderAndShowsProgressAndSummary(demo);
  }
  {
    SCOPED_TRACE("summary figures");
    SummaryCountsWhatHappened(demo);
  }
  {
    SCOPED_TRACE("commands per meaning, expected error, frame times");
    SummaryCountsPerMeaningAndShowsHitches(demo);
  }
  {
    SCOPED_TRACE("saved configuration");
    ShiftCommandTurnsIntoYawAndOffsetInTheSavedFile(demo);
  }
  {
    SCOPED_TRACE("calibration at start and end");
    SummaryShowsTheCalibrationAtStartAndEnd(demo);
  }
  {
    SCOPED_TRACE("camera pose");
    NextCameraPoseFollowsTheNewCalibration(demo);
  }
  {
    SCOPED_TRACE("presentation frame");
    PresentationFrameShowsBothCameraPictures(demo);
  }
  {
    SCOPED_TRACE("locator snapshot");
    LocatorSnapshotCameOverTheNetworkAsPng(demo);
  }
  {
    SCOPED_TRACE("capture.mp4");
    CaptureHoldsThePresentedFrames(demo.out);
  }
}

// The recenter of a one-second run comes after the plugin's first poll, so it
// is reported like any other. This run records nothing (--no-record): the
// capture.mp4 of an earlier run goes, and none comes.
TEST(Demo, OneSecondRunReportsItsRecenter) {
  TempDir dir;
  mkdir(dir.File("out").c_str(), 0755);
  WriteFile(dir.File("out/.lumo-demo-output"), "");
  WriteFile(dir.File("out/capture.mp4"), "an earlier run's\n");
  const DemoRun demo = RunDemo(dir, "1", "out", {"--no-record"});
  ASSERT_EQ(demo.status, 0) << demo.output;
  const Json::Value s = demo.Summary();
  EXPECT_TRUE(s["problems"].empty()) << s["problems"].toStyledString();
  EXPECT_EQ(s["recentersSimulated"].asInt(), 1);
  EXPECT_EQ(s["recentersReported"].asInt(), 1);
  EXPECT_FALSE(s["recording"]["on"].asBool());
  EXPECT_FALSE(FileExists(demo.File("capture.mp4")));
  EXPECT_NE(ReadFile(demo.File("summary.txt")).find("recording           off (--no-record)"), std::string::npos);
}

// The engine side in C# (the package's bindings under Mono, in the process of
// the Java VM) does what the C++ side does: the same saved calibration, the
// same commands and recenter reported through the bindings' callbacks, one
// copy of the library for both runtimes.
TEST(Demo, CSharpEngineSideLeavesWhatTheCppSideLeaves) {
  TempDir dir;
  const DemoRun cpp = RunDemo(dir, "2", "cpp");
  const DemoRun cs = RunDemo(dir, "2", "csharp", {"--csharp"});
  ASSERT_EQ(cpp.status, 0) << cpp.output;
  ASSERT_EQ(cs.status, 0) << cs.output;
  const Json::Value a = cpp.Summary();
  const Json::Value b = cs.Summary();
  EXPECT_TRUE(b["problems"].empty()) << b["problems"].toStyledString();
  EXPECT_EQ(a["engineSide"]["language"].asString(), "C++");
  EXPECT_EQ(b["engineSide"]["language"].asString(), "C#");
  EXPECT_EQ(b["engineSide"]["runtime"].asString().rfind("Mono ", 0), 0u) << b["engineSide"];
  EXPECT_NE(ReadFile(cs.File("summary.txt")).find("engine side         C# bindings under Mono "), std::string::npos);
  EXPECT_EQ(b["pluginCopiesMapped"].asInt(), 1);
  for (const char* key : {"commandsApplied", "commandsByMeaning", "unknownCommandCodes", "recentersSimulated",
                          "recentersReported", "captureInfoReports", "javaCalls"}) {
    EXPECT_EQ(a[key], b[key]) << key;
  }
  ASSERT_EQ(b["commands"].size(), 1u);
  for (const char* key : {"id", "action", "offset"}) EXPECT_EQ(a["commands"][0][key], b["commands"][0][key]) << key;
  const Json::Value savedA = ParseJson(ReadFile(cpp.File("mrc_config.json")));
  const Json::Value savedB = ParseJson(ReadFile(cs.File("mrc_config.json")));
  ASSERT_TRUE(savedB.isObject());
  EXPECT_EQ(savedB, b["calibration"]["configAfter"]);
  for (const std::string& key : savedA.getMemberNames()) {
    EXPECT_NEAR(savedA[key].asDouble(), savedB[key].asDouble(), 1e-6) << key;
  }
  EXPECT_GT(std::abs(savedB["yaw"].asDouble()), 1.0);  // the shift reached the file
}

// What the demo refuses before it starts anything: a folder of someone
// else's, a display that is gone. Nothing is changed, and the message says
// what is wrong.
TEST(Demo, RefusesAForeignFolderAndAStaleDisplay) {
  TempDir dir, users;
  WriteFile(users.File("thesis.txt"), "precious\n");
  {
    Spawned demo(DemoCommand({"--seconds", "1", "--out", users.path()}), dir.File("refused.log"));
    EXPECT_EQ(demo.Wait(std::chrono::seconds(30)), 1);
    EXPECT_NE(demo.Output().find("is not empty and was not made by the demo"), std::string::npos) << demo.Output();
    EXPECT_EQ(ReadFile(users.File("thesis.txt")), "precious\n");
    EXPECT_FALSE(FileExists(users.File(".lumo-demo-output")));
  }
  int unused = 4000;
  while (FileExists("/tmp/.X11-unix/X" + std::to_string(unused))) ++unused;
  const std::string display = ":" + std::to_string(unused);
  Spawned demo(DemoCommand({"--seconds", "1", "--out", dir.File("out")}), dir.File("stale.log"),
               {"DISPLAY=" + display});
  EXPECT_EQ(demo.Wait(std::chrono::seconds(30)), 1);
  const std::string output = demo.Output();
  EXPECT_NE(output.find("DISPLAY=" + display), std::string::npos) << output;
  EXPECT_EQ(output.find("companion"), std::string::npos) << output;
}

// A demo of no length would run until killed: it is refused at once.
TEST(Demo, RefusesNoLength) {
  TempDir dir;
  for (const char* seconds : {"0", "0.0", "soon"}) {
    Spawned demo(DemoCommand({"--seconds", seconds, "--out", dir.File("out")}), dir.File("zero.log"));
    EXPECT_EQ(demo.Wait(std::chrono::seconds(30)), 2) << seconds;
    EXPECT_NE(demo.Output().find("--seconds"), std::string::npos) << demo.Output();
    EXPECT_FALSE(FileExists(dir.File("out"))) << seconds;
  }
}

TEST(Demo, HelpNeedsNoBuild) {
  TempDir dir;
  const std::string build = dir.File("never-built");
  Spawned help({"/bin/bash", std::string(LUMO_SOURCE_DIR) + "/run", "demo", "--help"}, dir.File("help.log"),
               {"LUMO_BUILD_DIR=" + build});
  EXPECT_EQ(help.Wait(std::chrono::seconds(30)), 0);
  EXPECT_NE(help.Output().find("Usage: ./run demo"), std::string::npos) << help.Output();
  EXPECT_FALSE(FileExists(build));
}

// `./run headset`: runs until Ctrl-C, serves a companion meanwhile, then
// prints its summary and leaves its outputs.
TEST(Headset, RunsUntilCtrlCAndLeavesItsSummary) {
  TempDir dir;
  const int port = FreePort();
  ASSERT_GT(port, 0);
  const std::string out = dir.File("out");
  Spawned headset(DemoCommand({"headset", "--port", std::to_string(port), "--out", out}), dir.File("headset.log"));
  ASSERT_TRUE(WaitForText(dir.File("headset.log"), "service on port " + std::to_string(port), std::chrono::seconds(60)))
      << headset.Output();
  // Codes it gives no meaning to, more of them than the summary lists one by one.
  for (int code = 99; code < 140; ++code) {
    const std::string id = std::to_string(code);
    EXPECT_NE(Companion(port, {"command", "--id", id}).find("sent command " + id), std::string::npos) << id;
  }
  // Every file it holds open is close-on-exec (the log, at least, is held).
  const std::vector<pid_t> sims = ProcessesOf(headset.Group(), "headset-sim");
  ASSERT_EQ(sims.size(), 1u);
  int held = 0;
  EXPECT_EQ(InheritedFiles(sims[0], out, &held), std::vector<std::string>{});
  EXPECT_GE(held, 1);

  // Values a companion cannot send but another peer can: NaN, and 1e300 and
  // infinity, which arrive beyond the float range. The engine drops them.
  EXPECT_EQ(Peer(port, {"cmd:2:0:0:60:nan", "cmd:2:0:0:60:1e300", "cmd:1:inf:0:0:0"}), "cmd ok\ncmd ok\ncmd ok\n");
  EXPECT_NE(Companion(port, {"command", "--id", "1", "--offset", "0.1", "0"}).find("sent command 1"),
            std::string::npos);
  ASSERT_TRUE(WaitForText(dir.File("headset.log"), "-> UpdatePosOffset", std::chrono::seconds(30))) << headset.Output();
  // The first shift's round trip ends with its saved file (the saver, at
  // background priority, may write it late on a busy machine).
  ASSERT_TRUE(WaitForText(dir.File("headset.log"), "    mrc_config.json: yaw", std::chrono::seconds(60)))
      << headset.Output();
  // A second shift: the summary's end shows it, its first round trip does not.
  EXPECT_NE(Companion(port, {"command", "--id", "1", "--offset", "0.05", "0"}).find("sent command 1"),
            std::string::npos);
  ASSERT_TRUE(
      WaitForText(dir.File("headset.log"), "command 1 (shift 0.05 0) -> UpdatePosOffset", std::chrono::seconds(30)))
      << headset.Output();
  headset.Interrupt();
  ASSERT_EQ(headset.Wait(std::chrono::seconds(60)), 0) << headset.Output();
  const std::string output = headset.Output();
  EXPECT_NE(output.find("Summary of"), std::string::npos) << output;
  EXPECT_NE(output.find("commands applied    43 (shift 2, lens 0, pose 0, unknown 41)"), std::string::npos) << output;
  EXPECT_NE(output.find("Calibration at the end (after shift 2, lens 0, pose 0)"), std::string::npos) << output;
  EXPECT_NE(output.find("unknown codes       code 99 x1, code 100 x1,"), std::string::npos) << output;
  EXPECT_NE(output.find(", other codes x25 (ignored"), std::string::npos) << output;
  EXPECT_NE(output.find("command 2 dropped: a value is not finite (offset 0 0, fov 60, pitch nan)"), std::string::npos)
      << output;
  EXPECT_NE(output.find("command 2 dropped: a value is not finite (offset 0 0, fov 60, pitch inf)"), std::string::npos)
      << output;
  EXPECT_NE(output.find("command 1 dropped: a value is not finite (offset inf 0, fov 0, pitch 0)"), std::string::npos)
      << output;
  EXPECT_NE(output.find("commands dropped    3 (a value not finite)"), std::string::npos) << output;
  // Bounded however many commands arrive: counts, the first codes, the first commands in full.
  const Json::Value s = ParseJson(ReadFile(out + "/summary.json"));
  EXPECT_EQ(s["commandsApplied"].asInt(), 43);
  EXPECT_EQ(s["commandsDropped"].asInt(), 3);
  EXPECT_EQ(ReadFile(out + "/plugin.log").find("UpdateCameraInfo"), std::string::npos) << "a dropped lens was applied";
  EXPECT_EQ(s["commandsByMeaning"]["shift"].asInt(), 2);
  EXPECT_EQ(s["commandsByMeaning"]["unknown"].asInt(), 41);
  EXPECT_EQ(s["unknownCommandCodes"]["99"].asInt(), 1);
  EXPECT_EQ(s["unknownCommandCodes"].size(), 17u);  // 16 codes and "other"
  EXPECT_EQ(s["unknownCommandCodes"]["other"].asInt(), 25);
  EXPECT_EQ(s["commands"].size(), 32u);
  EXPECT_EQ(s["port"].asInt(), port);
  const Json::Value saved = ParseJson(ReadFile(out + "/mrc_config.json"));
  EXPECT_EQ(s["calibrationAtEnd"]["config"], saved);
  EXPECT_NE(saved["yaw"], s["calibration"]["configAfter"]["yaw"]) << "the end shows only the first shift";
  for (const char* name : {"presentation.png", "frametimes.png", "mrc_config.json", "plugin.log", "summary.txt"}) {
    EXPECT_TRUE(FileExists(out + "/" + name)) << name;
  }
  // Ctrl-C ends the recording as the end of a timed run does: a whole file.
  CaptureHoldsThePresentedFrames(out);
}

// The frames composited into `out`/capture.mp4 so far, as the progress lines say.
uint64_t FramesRecorded(const std::string& log) {
  const std::string text = ReadFile(log);
  const size_t at = text.rfind("capture.mp4 ");
  return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + 12, nullptr, 10);
}

// A headset killed (SIGKILL) or crashed (a SIGSEGV, which the Java VM reports)
// leaves a recording that plays up to its last whole second; the VM's crash
// report goes to the outputs, not to the folder it was started in; and the
// next start says where its calibration came from.
TEST(Headset, KilledOrCrashedLeavesARecordingThatPlays) {
  TempDir dir;
  const std::string out = dir.File("out");
  const std::string work = dir.File("work");
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  const struct {
    int signal;
    const char* calibration;  // the start-up line's
  } runs[] = {
    {SIGKILL, "calibration: an earlier session's, seeded by the simulator (storage had none)"},
#if !defined(__SANITIZE_THREAD__)  // TSan takes a SIGSEGV itself: its report, not the VM's
    {SIGSEGV, "calibration: kept in storage (" /* the file the first run left */},
#endif
  };
  int n = 0;
  for (const auto& run : runs) {
    SCOPED_TRACE("signal " + std::to_string(run.signal));
    const std::string log = dir.File("run" + std::to_string(++n) + ".log");
    // The VM writes its crash report from its own signal handler (allocating
    // there, as it is built to): under ThreadSanitizer the signal is left to
    // it, and that is not reported.
    const std::string crashOptions =
        run.signal == SIGSEGV
            ? "export TSAN_OPTIONS=\"${TSAN_OPTIONS:+$TSAN_OPTIONS:}handle_segv=0:report_signal_unsafe=0\" && "
            : "";
    Spawned headset({"/bin/sh", "-c",
                     "cd '" + work + "' && " + crashOptions + "exec '" + LUMO_BUILD_DIR + "/bin/headset-sim' --out '" +
                         out + "' --seconds 0"},
                    log);
    ASSERT_TRUE(WaitForText(log, "service on port", std::chrono::seconds(120))) << headset.Output();
    EXPECT_NE(ReadFile(log).find(run.calibration), std::string::npos) << ReadFile(log);
    // Two seconds and more in the file: at least one whole second on disk.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (FramesRecorded(log) < 60 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_GE(FramesRecorded(log), 60u) << headset.Output();
    kill(-headset.Group(), run.signal);
    EXPECT_EQ(headset.Wait(std::chrono::minutes(1)), run.signal == SIGKILL ? 128 + SIGKILL : 128 + SIGABRT)
        << headset.Output();

    const DecodedVideo video = DecodeVideo(out + "/capture.mp4", {24});
    ASSERT_TRUE(video.opened) << "unplayable";
    EXPECT_GE(video.pts.size(), 25u);
    for (size_t i = 1; i < video.pts.size(); ++i) ASSERT_GT(video.pts[i], video.pts[i - 1]) << "frame " << i;
    ASSERT_EQ(video.kept.size(), 1u);
    ShowsBothCameraPictures(Image{video.kept[0].width, video.kept[0].height, video.kept[0].rgb}, 12);
  }
  // The VM's report of the crash, in the outputs.
  std::vector<std::string> reports, strays;
  for (const auto& e : std::filesystem::directory_iterator(out)) {
    if (e.path().filename().string().rfind("hs_err_pid", 0) == 0) reports.push_back(e.path());
  }
  for (const auto& e : std::filesystem::directory_iterator(work)) strays.push_back(e.path());
  EXPECT_EQ(reports.size(), std::size(runs) - 1);
  EXPECT_EQ(strays, std::vector<std::string>{});
}

// llvmpipe rasterises on the headset's drawing threads: with rasteriser
// threads of its own it may free a fence that one of them is still
// signalling (FenceRaceProbe.cpp), which killed loaded headsets.
TEST(Headset, RunsLlvmpipeWithoutRasteriserThreads) {
  TempDir dir;
  Spawned headset(
      {std::string(LUMO_BUILD_DIR) + "/bin/headset-sim", "--out", dir.File("out"), "--seconds", "0", "--no-record"},
      dir.File("threads.log"), {"LP_NUM_THREADS"});
  // Both contexts made: the engine's, and the compositor's that shares it.
  ASSERT_TRUE(WaitForText(dir.File("out/plugin.log"), "LumoImagerIPC::InitEGL Ok", std::chrono::seconds(120)))
      << headset.Output();
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(headset.Group()) + "/task")) {
    names.push_back(ReadFile(task.path().string() + "/comm"));
  }
  EXPECT_GT(names.size(), 10u);  // the VM's, the plugin's, the engine's
  for (const std::string& name : names) EXPECT_NE(name.rfind("llvmpipe-", 0), 0u) << name;
}

// With a size limit the recording stops where the file reaches it, says so,
// and leaves a finished file.
TEST(Headset, RecordingStopsAtItsSizeLimitAndSaysSo) {
  TempDir dir;
  const std::string out = dir.File("out");
  // The limit is looked at once a fragment (25 frames) is written: an emulated
  // CPU draws a frame a second or slower.
  const std::string seconds = RunsEmulated() ? "90" : "4";
  Spawned headset(
      {std::string(LUMO_BUILD_DIR) + "/bin/headset-sim", "--out", out, "--seconds", seconds, "--record-limit", "0.03"},
      dir.File("limit.log"));
  ASSERT_EQ(headset.Wait(std::chrono::minutes(RunsEmulated() ? 10 : 3)), 0) << headset.Output();
  EXPECT_NE(headset.Output().find("capture.mp4 reached its size limit of 0.03 MB (--record-limit)"), std::string::npos)
      << headset.Output();
  const Json::Value r = ParseJson(ReadFile(out + "/summary.json"))["recording"];
  EXPECT_TRUE(r["limitReached"].asBool()) << r;
  EXPECT_GT(r["framesAfterLimit"].asUInt64(), 0u) << r;
  EXPECT_EQ(r["framesWritten"].asUInt64() + r["framesDropped"].asUInt64() + r["framesAfterLimit"].asUInt64(),
            r["framesPresented"].asUInt64())
      << r;
  EXPECT_EQ(r["bytes"].asInt64(), int64_t(ReadFile(out + "/capture.mp4").size()));
  EXPECT_EQ(DecodeVideo(out + "/capture.mp4").pts.size(), r["framesWritten"].asUInt64());
}

// The C# engine side drops what the C++ side drops, in its own script.
TEST(Headset, CSharpSideDropsCommandsWithValuesThatAreNotFinite) {
  TempDir dir;
  const int port = FreePort();
  ASSERT_GT(port, 0);
  const std::string out = dir.File("out");
  Spawned headset(DemoCommand({"headset", "--csharp", "--port", std::to_string(port), "--out", out}),
                  dir.File("headset.log"));
  ASSERT_TRUE(WaitForText(dir.File("headset.log"), "service on port " + std::to_string(port), std::chrono::seconds(60)))
      << headset.Output();
  EXPECT_EQ(Peer(port, {"cmd:2:0:0:60:nan", "cmd:2:0:0:1e300:5", "cmd:2:0:0:50:5"}), "cmd ok\ncmd ok\ncmd ok\n");
  ASSERT_TRUE(WaitForText(dir.File("headset.log"), "-> UpdateCameraInfo", std::chrono::seconds(30)))
      << headset.Output();
  // A headset that has presented nothing fails its run: on a slow CPU the
  // first frame comes later than the commands.
  ASSERT_TRUE(WaitForFramesComposited(dir.File("headset.log"), 1, std::chrono::seconds(120))) << headset.Output();
  headset.Interrupt();
  ASSERT_EQ(headset.Wait(std::chrono::seconds(60)), 0) << headset.Output();
  const Json::Value s = ParseJson(ReadFile(out + "/summary.json"));
  EXPECT_EQ(s["engineSide"]["language"].asString(), "C#");
  EXPECT_EQ(s["commandsDropped"].asInt(), 2);
  EXPECT_EQ(s["commandsByMeaning"]["lens"].asInt(), 1);
  const std::string log = ReadFile(out + "/plugin.log");
  EXPECT_NE(log.find("UpdateCameraInfo:50.000000   5.000000"), std::string::npos) << log;
  EXPECT_EQ(log.find("UpdateCameraInfo:nan"), std::string::npos) << "a dropped lens was applied";
  EXPECT_EQ(log.find("UpdateCameraInfo:inf"), std::string::npos) << "a dropped lens was applied";
}

// A port that cannot be bound ends the headset at once with the reason,
// instead of a headset that runs on without its service.
TEST(Headset, PortInUseIsAnErrorAtOnce) {
  TempDir dir;
  const TakenPort taken;
  ASSERT_GT(taken.port(), 0);
  Spawned headset(DemoCommand({"headset", "--port", std::to_string(taken.port()), "--out", dir.File("out")}),
                  dir.File("headset.log"));
  const int status = headset.Wait(std::chrono::seconds(30));
  const std::string output = headset.Output();
  EXPECT_NE(status, 0) << output;
  EXPECT_NE(status, -1) << "still running: " << output;
  EXPECT_NE(output.find("cannot listen on port " + std::to_string(taken.port())), std::string::npos) << output;
}

// The engine draws its cameras as engines do (strips, each flushed, a clear
// first), issues render event 1 after them, and every presented frame is
// read back: each shows one whole engine frame, and each carries a
// presentation time later than the one before. About 20 s.
TEST(Headset, FrameProbeSeesOnlyWholeEngineFramesEachLaterThanTheLast) {
  TempDir dir;
  const std::string out = dir.File("probe");
  Spawned headset({std::string(LUMO_BUILD_DIR) + "/bin/headset-sim", "--out", out, "--seconds", "17", "--await-frames",
                   "5", "--frame-probe"},
                  dir.File("probe.log"));
  ASSERT_EQ(headset.Wait(std::chrono::minutes(4)), 0) << headset.Output();
  const Json::Value s = ParseJson(ReadFile(out + "/summary.json"));
  ASSERT_TRUE(s["renderEvent1"].asBool());
  const Json::Value& probe = s["frameProbe"];
  const uint64_t presented = probe["presented"].asUInt64();
  // The probe reads back (nearly) every frame composited at this machine's
  // rate: about 420 at 25 fps here, a few under qemu on a busy machine.
  EXPECT_GE(double(presented), 0.9 * s["compositedFps"].asDouble() * s["loopSeconds"].asDouble()) << s.toStyledString();
  EXPECT_GE(presented, 5u) << s.toStyledString();
  EXPECT_EQ(probe["mixed"].asUInt64(), 0u) << s.toStyledString();
  const Json::Value& times = s["presentationTimes"];
  EXPECT_EQ(times["stamped"].asUInt64(), presented) << "every presented frame has its time";
  EXPECT_EQ(times["unstamped"].asUInt64(), 0u);
  EXPECT_EQ(times["backwards"].asUInt64(), 0u);
  EXPECT_EQ(times["equal"].asUInt64(), 0u);
  // The stand-in answers the lookup: the one expected error line is gone.
  EXPECT_EQ(UnexpectedPluginErrors(s), 0) << s["pluginErrors"].toStyledString();
}
