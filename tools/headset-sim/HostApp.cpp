#include "HostApp.h"

#include <arpa/inet.h>
#include <json/json.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "CaptureRecorder.h"
#include "EngineSide.h"
#include "FrameChart.h"
#include "FrameProbe.h"
#include "FrameStats.h"
#include "HostDevice.h"
#include "HostJvm.h"
#include "JavaThread.h"
#include "LVRSim.h"
#include "LumoMRCTool.h"
#include "MonoEngineSide.h"
#include "PresentationTimes.h"
#include "SimLog.h"
#include "SimRenderer.h"
#include "SwapCounter.h"
#include "X11Window.h"

namespace {

using Clock = std::chrono::steady_clock;

// ---- what this application makes of the plugin's commands -----------------
// The plugin gives command codes no meaning; this application's are:
constexpr int kCommandShift = 1;  // UpdatePosOffset(offset x, offset y): move the picture by x picture
                                  // widths and y picture heights (turns into yaw and offset; saved)
constexpr int kCommandLens = 2;   // UpdateCameraInfo(fov, pitch): the capture camera's lens
constexpr int kCommandPose = 3;   // SetCameraPose(): the tracked camera's pose becomes the calibrated one

constexpr int kPlatform = 1;        // GetCameraPose's platform code on the headset
constexpr int kPageCapture = 1;     // the page state reported while capturing
constexpr float kRecenterYaw = 25;  // degrees the user turns when recentring

// Where the capture camera stood when it was calibrated in an earlier
// session: 2.6 m in front of the player, 1.45 m up, looking at the player
// and down by 8 degrees. The tracked camera (what SetCameraPose records)
// stands a little to the side of it.
const char kSeedConfig[] =
    "{\"fov\":60.0,\"height\":1280,\"offsetX\":0.0,\"offsetY\":0.0,\"offsetZ\":0.0,\"pitch\":8.0,"
    "\"posX\":0.35,\"posY\":1.45,\"posZ\":2.6,\"rotW\":1.0,\"rotX\":0.0,\"rotY\":0.0,\"rotZ\":0.0,"
    "\"width\":720,\"yaw\":0.0}\n";
constexpr float kTrackedPosition[3] = {0.5f, 1.4f, 2.5f};
constexpr float kTrackedRotation[4] = {0, 0, 0, 1};

struct Pose {
  float p[3] = {0, 0, 0};
  float q[4] = {0, 0, 0, 1};
};

struct CommandRecord {
  double at = 0;
  int id = 0;
  float x = 0, y = 0, fov = 0, pitch = 0;
  // Points to a string literal, so a record can be copied freely and owns nothing.
  const char* action = "";
};

// What the commands of a run were, in bounded memory however many arrive:
// counts per meaning, unknown codes apart, and the first few in full.
struct CommandLog {
  // The limits bound memory, not the counts: command 33 still raises the totals but is not kept in
  // full.
  static constexpr size_t kKeptInFull = 32;
  static constexpr size_t kKeptUnknownCodes = 16;
  uint64_t total = 0;
  uint64_t shift = 0, lens = 0, pose = 0;
  std::map<int, uint64_t> unknown;  // by code, at most kKeptUnknownCodes codes
  uint64_t unknownOther = 0;        // of codes beyond those
  uint64_t dropped = 0;             // not applied: a value was not finite
  std::vector<CommandRecord> first;

  void Add(const CommandRecord& r) {
    ++total;
    if (r.id == kCommandShift) {
      ++shift;
    } else if (r.id == kCommandLens) {
      ++lens;
    } else if (r.id == kCommandPose) {
      ++pose;
    } else if (unknown.count(r.id) > 0 || unknown.size() < kKeptUnknownCodes) {
      // A code already in the map goes on counting when the map is full; a seventeenth distinct
      // code is counted in unknownOther instead.
      ++unknown[r.id];
    } else {
      ++unknownOther;
    }
    if (first.size() < kKeptInFull) first.push_back(r);
  }
  uint64_t Unknown() const {
    // Starts from the codes that found no place in the map, so the sum covers the unknown commands
    // whether or not their code was kept.
    uint64_t n = unknownOther;
    for (const auto& [code, count] : unknown) n += count;
    return n;
  }
};

// The first shift's round trip as a chain of flags, set in the order applied, posed, saved,
// measured. OnCommand fills the `before` half and sets the first flag; FollowCalibration does the
// rest over the frames that follow. Later shifts leave it alone, so the figures belong to one
// command.
struct Calibration {
  bool applied = false;   // a shift command was applied...
  bool posed = false;     // ...the next GetCameraPose seen...
  bool saved = false;     // ...its save logged and the file read...
  bool measured = false;  // ...and both reported
  int savesBefore = 0;
  CommandRecord command;
  Pose before, after;
  std::string configBefore, configAfter;
};

// What the plugin's callbacks reach: they are plain function pointers.
struct Shared {
  Clock::time_point start;
  bool tty = false;
  std::string configPath;
  FrameStats* frames = nullptr;  // thread-safe itself
  EngineSide* engine = nullptr;  // main thread only
  // Main thread only.
  CommandLog commands;
  Calibration calibration;
  int savesAtLastShift = -1;  // "LumoConfig Save" lines counted when the last saving command came; -1: none came
  // Any thread.
  std::atomic<int> recenters{0};
  std::atomic<int> infoReports{0};
};

// Set at the start of RunHostApp and cleared at its end. The callbacks and Elapsed use it without
// a null test, so they may run only in between.
Shared* gShared = nullptr;
std::atomic<bool> gStopRequested{false};

// A signal handler may do very little; it just sets a flag, which the main loop reads once per
// pass and then leaves through the normal teardown.
void OnSignal(int) { gStopRequested = true; }

// Seconds on the steady clock, so a change of the system time does not bend the timeline. They
// count from the start of RunHostApp and so include the start-up of the VM and the service.
double Elapsed() { return std::chrono::duration<double>(Clock::now() - gShared->start).count(); }

// A line above the progress line (which the next update draws again).
void Say(const char* format, ...) {
  // On a terminal the progress line has no newline at its end; returning to column one and erasing
  // keeps its rest from showing behind this message.
  if (gShared->tty) std::fputs("\r\033[K", stdout);
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Files are opened close-on-exec: no child of the process keeps them.
std::string ReadFile(const std::string& path) {
  // Stays empty when the file cannot be opened, so a missing and an empty file look the same to
  // callers. The seeding of the calibration relies on that.
  std::string text;
  if (std::FILE* file = std::fopen(path.c_str(), "rbe")) {
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), file)) > 0;) text.append(buffer, n);
    std::fclose(file);
  }
  return text;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  // The bytes go to a neighbouring file that is then renamed over the target, so a reader sees the
  // old content or the new, not a half-written file. The same directory keeps the rename within
  // one file system.
  const std::string temp = path + ".tmp";
  std::FILE* file = std::fopen(temp.c_str(), "wbe");
  if (file == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // Buffered bytes may reach the disk only at the close, so its result counts as much as that of
  // the write. The close comes first in the test so that it also happens after a short write.
  if (std::fclose(file) != 0 || !written) return false;
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

// A directory left by an earlier run is as good as a new one. mkdir makes one level only, so
// callers create the parents first.
bool MakeDir(const std::string& path) { return ::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST; }

Json::Value ParseJson(const std::string& text) {
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::istringstream in(text);
  std::string errors;
  // Text that does not parse gives a null value. Looking up a key in it gives null again, and null
  // reads as 0 through asDouble, so callers that must tell a missing file from zeros test
  // isObject.
  if (!Json::parseFromStream(builder, in, &root, &errors)) return Json::Value();
  return root;
}

// printf's text, without the sign of a value that shows as zero: "0.0000",
// not "-0.0000" (a component a hair below zero, or -0).
std::string Unsigned0(std::string text) {
  if (text.size() > 1 && text[0] == '-' && text.find_first_not_of("0.", 1) == std::string::npos) text.erase(0, 1);
  return text;
}

std::string Fixed(double v, int digits = 1) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.*f", digits, v);
  return Unsigned0(text);
}

// A command's value as given ("%g").
std::string Short(double v) {
  char text[32];
  std::snprintf(text, sizeof(text), "%g", v);
  return Unsigned0(text);
}

std::string FormatPose(const Pose& pose) {
  return "position (" + Fixed(pose.p[0], 4) + ", " + Fixed(pose.p[1], 4) + ", " + Fixed(pose.p[2], 4) +
         ")  orientation (" + Fixed(pose.q[0], 4) + ", " + Fixed(pose.q[1], 4) + ", " + Fixed(pose.q[2], 4) + ", " +
         Fixed(pose.q[3], 4) + ")";
}

Json::Value PoseJson(const Pose& pose) {
  Json::Value out;
  for (float v : pose.p) out["position"].append(double(v));
  for (float v : pose.q) out["orientation"].append(double(v));
  return out;
}

Pose CurrentCameraPose() {
  Pose pose;
  // Needs shared.engine to be set and must run on the main thread, like the engine side's other
  // operations.
  gShared->engine->GetCameraPose(pose.p, pose.q, kPlatform);
  return pose;
}

// A free TCP port on every local address (the service listens on all),
// below the kernel's range for outgoing connections' own ports: one from
// that range can be taken by another program's connect before the service
// listens on it.
int PickFreePort() {
  int low = 32768;
  if (FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
    if (std::fscanf(range, "%d", &low) != 1) low = 32768;
    std::fclose(range);
  }
  const int first = 10000;
  if (low <= first + 100) low = 65536;  // no room below it: anywhere
  std::random_device seed;
  std::mt19937 pick(seed());
  std::uniform_int_distribution<int> ports(first, low - 1);
  for (int tries = 0; tries < 200; ++tries) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const int port = ports(pick);
    address.sin_port = htons(uint16_t(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    if (free) return port;
  }
  return 0;
}

// Whether a TCP port can be listened on, as the service listens (every local
// address); an error text when it cannot.
std::string PortProblem(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  // Connections of an earlier run that are still winding down would otherwise make the bind fail.
  // A socket that is listening on the port still does.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(uint16_t(port));
  std::string problem;
  // Listening is tried as well: with address reuse on, a bind can succeed on a port where the
  // listen then fails.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 1) != 0) {
    problem = std::strerror(errno);
  }
  ::close(fd);
  return problem;
}

// Whether something accepts connections on the port at 127.0.0.1.
bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(uint16_t(port));
  // A service that listens on every local address is reachable through loopback as well. The
  // connection is closed at once; it only shows that something accepts.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

// ---- the plugin's callbacks ------------------------------------------------

void OnRecenter() {
  // The engine places its capture camera again: the next GetCameraPose
  // already gives the pose in the recentred frame.
  const int n = ++gShared->recenters;
  Say("  recenter reported (%d): the capture camera is placed again", n);
}

// Arrives on a Java thread, so it touches nothing but an atomic counter. The values themselves are
// not kept.
void OnCaptureInfo(float, float, float, float, float, float, float) { ++gShared->infoReports; }

void OnCommand(int32_t id, float x, float y, float fov, float pitch) {
  CommandRecord record;
  record.at = Elapsed();
  record.id = id;
  record.x = x;
  record.y = y;
  record.fov = fov;
  record.pitch = pitch;
  switch (id) {
    case kCommandShift: {
      record.action = "UpdatePosOffset";
      Calibration& c = gShared->calibration;
      const bool first = !c.applied;
      if (first) {
        c.before = CurrentCameraPose();
        c.configBefore = ReadFile(gShared->configPath);
      }
      gShared->savesAtLastShift = simlog::Snapshot().marks[simlog::kConfigSaved];
      if (first) c.savesBefore = gShared->savesAtLastShift;
      gShared->engine->UpdatePosOffset(x, y);
      if (first) {
        // The plugin writes the file on its own thread; the frames that
        // follow read it once its Save line (which follows the write) is in.
        c.command = record;
        c.applied = true;
      }
      Say("  command %d (shift %s %s) -> UpdatePosOffset", int(id), Short(x).c_str(), Short(y).c_str());
      break;
    }
    case kCommandLens:
      record.action = "UpdateCameraInfo";
      // Lens and pose save too: the summary's end waits for the last save.
      gShared->savesAtLastShift = simlog::Snapshot().marks[simlog::kConfigSaved];
      gShared->engine->UpdateCameraInfo(fov, pitch);
      Say("  command %d (lens: fov %s, pitch %s) -> UpdateCameraInfo", int(id), Short(fov).c_str(),
          Short(pitch).c_str());
      break;
    case kCommandPose:
      record.action = "SetCameraPose";
      gShared->savesAtLastShift = simlog::Snapshot().marks[simlog::kConfigSaved];
      gShared->engine->SetCameraPose();
      Say("  command %d (pose) -> SetCameraPose", int(id));
      break;
    default:
      record.action = "ignored";
      Say("  command %d: no meaning in this application, ignored", int(id));
      break;
  }
  gShared->commands.Add(record);
  gShared->frames->MarkCommand(record.at);
}

void OnDroppedCommand(int32_t id, float x, float y, float fov, float pitch) {
  // Kept apart from the total: a dropped command does not satisfy a run that waits for commands,
  // and it gets no tick on the chart.
  ++gShared->commands.dropped;
  Say("  command %d dropped: a value is not finite (offset %g %g, fov %g, pitch %g)", int(id), double(x), double(y),
      double(fov), double(pitch));
}

// The first shift's effect, followed frame by frame without waiting: the
// pose of the frame after it, then the file once its save is logged.
void FollowCalibration(Calibration& c, const Pose& pose) {
  if (!c.applied || c.measured) return;
  if (!c.posed) {
    c.after = pose;
    c.posed = true;
  }
  if (!c.saved && simlog::Snapshot().marks[simlog::kConfigSaved] > c.savesBefore) {
    c.configAfter = ReadFile(gShared->configPath);
    c.saved = true;
  }
  if (!c.saved) return;
  c.measured = true;
  const Json::Value before = ParseJson(c.configBefore);
  const Json::Value after = ParseJson(c.configAfter);
  Say("    GetCameraPose before: %s", FormatPose(c.before).c_str());
  Say("    GetCameraPose after:  %s", FormatPose(c.after).c_str());
  Say("    mrc_config.json: yaw %s -> %s, offsetY %s -> %s", Fixed(before["yaw"].asDouble(), 4).c_str(),
      Fixed(after["yaw"].asDouble(), 4).c_str(), Fixed(before["offsetY"].asDouble(), 4).c_str(),
      Fixed(after["offsetY"].asDouble(), 4).c_str());
}

// ---- the world around the headset ------------------------------------------

void Recenter() {
  // The user turns and recentres: the tracking origin turns, and from then on
  // the application's frame is turned the other way against the global one.
  const float half = -kRecenterYaw * 3.14159265f / 360.0f;
  // A rotation about the vertical axis as a quaternion, built from half the angle. For a turn of
  // 25 degrees the half angle is -12.5 degrees, which gives about (0, -0.216, 0, 0.976).
  const float frame[4] = {0, std::sin(half), 0, std::cos(half)};
  const float none[3] = {0, 0, 0};
  LVRSim_SetAppFrame(none, frame);
  LVRSim_Recenter(kRecenterYaw);
}

// The calibration as the configuration file and GetCameraPose give it.
struct CalibrationState {
  std::string config;  // the file's text
  Pose pose;
};

// What a run did, for the summary.
struct Facts {
  double seconds = 0;      // since the simulator started
  double loopSeconds = 0;  // of the engine's main loop
  swapcounter::Stats swaps;
  presentationtimes::Stats times;
  bool frameEvent = true;
  bool frameProbe = false;
  frameprobe::Stats probe;
  uint64_t hostFrames = 0;
  SimRenderer::Stats render;
  bool recorded = false;
  capturerecorder::Stats recording;
  simlog::Counts log;
  // Borrowed from the Shared of the run, like `calibration` below: both summaries must be built
  // before that object goes away.
  const CommandLog* commands = nullptr;
  FrameStats::Figures mainFrames, renderFrames, snapshotCost;
  bool snapshotsOn = true;
  bool chartWritten = false;
  const Calibration* calibration = nullptr;
  CalibrationState atStart, atEnd;
  bool seeded = false;  // the simulator wrote an earlier session's calibration into empty storage
  bool recentred = false;
  int recenters = 0;
  int infoReports = 0;
  std::string javaCalls;       // MRCManager's record, one call a line
  std::string engineLanguage;  // "C++" or "C#"
  std::string engineRuntime;   // "" for C++
  int pluginCopies = 0;        // distinct libLumoMRCTool.so files mapped
  int port = 0;
  int screen[2] = {0, 0};
  int camera[2] = {0, 0};
  int locator[2] = {0, 0};
  int window[2] = {0, 0};
  std::vector<std::string> problems;
};

// A run stopped before its loop took measurable time gives 0 instead of dividing by zero.
double HostFps(const Facts& f) { return f.loopSeconds > 0 ? double(f.hostFrames) / f.loopSeconds : 0.0; }

double RenderMs(const Facts& f) { return f.render.frames ? f.render.drawMsTotal / double(f.render.frames) : 0.0; }

Json::Value Pair(const int v[2]) {
  Json::Value out(Json::arrayValue);
  out.append(v[0]);
  out.append(v[1]);
  return out;
}

Json::Value SummaryJson(const Facts& f) {
  Json::Value s;
  s["seconds"] = f.seconds;
  s["loopSeconds"] = f.loopSeconds;
  s["framesComposited"] = Json::UInt64(f.swaps.swaps);
  s["compositedFps"] = f.swaps.Fps();
  s["swapFailures"] = Json::UInt64(f.swaps.failures);
  s["frameIntervalMs"]["median"] = f.swaps.intervalMedian;
  s["frameIntervalMs"]["p99"] = f.swaps.intervalP99;
  s["frameIntervalMs"]["longest"] = f.swaps.intervalLongest;
  s["renderEvent1"] = f.frameEvent;
  Json::Value& times = s["presentationTimes"];
  times["stamped"] = Json::UInt64(f.times.stamped);
  times["unstamped"] = Json::UInt64(f.times.unstamped);
  times["backwards"] = Json::UInt64(f.times.backwards);
  times["equal"] = Json::UInt64(f.times.equal);
  if (f.frameProbe) {
    Json::Value& probe = s["frameProbe"];
    probe["presented"] = Json::UInt64(f.probe.presented);
    probe["mixed"] = Json::UInt64(f.probe.mixed);
    probe["timed"] = Json::UInt64(f.probe.timed);
    probe["distanceMedianMs"] = f.probe.distanceMedianMs;
    probe["distanceMinMs"] = f.probe.distanceMinMs;
    probe["distanceMaxMs"] = f.probe.distanceMaxMs;
  }
  s["hostFrames"] = Json::UInt64(f.hostFrames);
  s["hostFps"] = HostFps(f);
  s["renderFrames"] = Json::UInt64(f.render.frames);
  s["renderFramesDropped"] = Json::UInt64(f.render.dropped);
  s["renderMsPerFrame"] = RenderMs(f);
  s["snapshotsTaken"] = Json::UInt64(f.render.snapshots);
  {
    Json::Value& r = s["recording"];
    r["on"] = f.recorded;
    if (f.recorded) {
      const capturerecorder::Stats& c = f.recording;
      r["path"] = c.path;
      r["framesPresented"] = Json::UInt64(c.presented);
      r["framesWritten"] = Json::UInt64(c.encoded);
      r["framesDropped"] = Json::UInt64(c.Dropped());
      r["droppedBuffersFull"] = Json::UInt64(c.droppedFull);
      r["droppedNotLater"] = Json::UInt64(c.droppedTime);
      r["droppedOther"] = Json::UInt64(c.droppedOther);
      r["bytes"] = Json::Int64(c.bytes);
      r["limitBytes"] = Json::Int64(c.maxBytes);
      r["limitReached"] = c.limitReached;
      r["framesAfterLimit"] = Json::UInt64(c.afterLimit);
      r["readFormat"] = c.readFormat;
      r["size"].append(c.width);
      r["size"].append(c.height);
      auto cost = [](const capturerecorder::Cost& k) {
        Json::Value j;
        j["count"] = Json::UInt64(k.count);
        j["meanMs"] = k.mean;
        j["p99Ms"] = k.p99;
        j["longestMs"] = k.longest;
        return j;
      };
      r["readBack"] = cost(c.readback);
      r["readBackCpu"] = cost(c.readbackCpu);
      r["encode"] = cost(c.encode);
      r["encodeCpu"] = cost(c.encodeCpu);
      r["error"] = c.error;
    }
  }
  s["snapshotsSaved"] = f.log.marks[simlog::kSnapshotSaved];
  s["requestsServed"] = f.log.RequestsServed();
  s["requests"]["GetPoseImage"] = f.log.marks[simlog::kGetPoseImage];
  s["requests"]["SendCommand"] = f.log.marks[simlog::kSendCommand];
  s["requests"]["CheckVRAppState"] = f.log.marks[simlog::kCheckState];
  s["requests"]["GetCalibration"] = f.log.marks[simlog::kGetCalibration];
  s["commandsApplied"] = Json::UInt64(f.commands->total);
  s["commandsDropped"] = Json::UInt64(f.commands->dropped);
  s["commandsByMeaning"]["shift"] = Json::UInt64(f.commands->shift);
  s["commandsByMeaning"]["lens"] = Json::UInt64(f.commands->lens);
  s["commandsByMeaning"]["pose"] = Json::UInt64(f.commands->pose);
  s["commandsByMeaning"]["unknown"] = Json::UInt64(f.commands->Unknown());
  s["unknownCommandCodes"] = Json::Value(Json::objectValue);
  for (const auto& [code, count] : f.commands->unknown)
    s["unknownCommandCodes"][std::to_string(code)] = Json::UInt64(count);
  if (f.commands->unknownOther > 0) s["unknownCommandCodes"]["other"] = Json::UInt64(f.commands->unknownOther);
  // The first few in full (the counts above cover them all).
  s["commands"] = Json::Value(Json::arrayValue);
  for (const CommandRecord& r : f.commands->first) {
    Json::Value c;
    c["at"] = r.at;
    c["id"] = r.id;
    c["offset"].append(double(r.x));
    c["offset"].append(double(r.y));
    c["fov"] = double(r.fov);
    c["pitch"] = double(r.pitch);
    c["action"] = r.action;
    s["commands"].append(c);
  }
  s["engineSide"]["language"] = f.engineLanguage;
  s["engineSide"]["runtime"] = f.engineRuntime;
  s["pluginCopiesMapped"] = f.pluginCopies;
  s["recentersSimulated"] = f.recentred ? 1 : 0;
  s["recentersReported"] = f.recenters;
  s["captureInfoReports"] = f.infoReports;
  const Calibration& cal = *f.calibration;
  if (cal.measured) {
    Json::Value& j = s["calibration"];
    j["command"]["id"] = cal.command.id;
    j["command"]["offset"].append(double(cal.command.x));
    j["command"]["offset"].append(double(cal.command.y));
    j["poseBefore"] = PoseJson(cal.before);
    j["poseAfter"] = PoseJson(cal.after);
    j["configBefore"] = ParseJson(cal.configBefore);
    j["configAfter"] = ParseJson(cal.configAfter);
  }
  s["calibrationAtStart"]["config"] = ParseJson(f.atStart.config);
  s["calibrationAtStart"]["pose"] = PoseJson(f.atStart.pose);
  s["calibrationAtStart"]["seeded"] = f.seeded;
  s["calibrationAtEnd"]["config"] = ParseJson(f.atEnd.config);
  s["calibrationAtEnd"]["pose"] = PoseJson(f.atEnd.pose);
  s["javaCalls"] = Json::Value(Json::arrayValue);
  std::istringstream calls(f.javaCalls);
  for (std::string line; std::getline(calls, line);) {
    if (!line.empty()) s["javaCalls"].append(line);
  }
  auto figures = [](const FrameStats::Figures& g) {
    Json::Value j;
    j["count"] = Json::UInt64(g.count);
    j["medianMs"] = g.median;
    j["p99Ms"] = g.p99;
    j["longestMs"] = g.longest;
    return j;
  };
  s["frameTimes"]["mainThread"] = figures(f.mainFrames);
  s["frameTimes"]["renderThread"] = figures(f.renderFrames);
  s["frameTimes"]["takeScreenShot"] = figures(f.snapshotCost);
  s["frameTimes"]["snapshots"] = f.snapshotsOn;
  s["frameTimes"]["chart"] = f.chartWritten ? "frametimes.png" : "";
  s["pluginLogLines"] = f.log.lines;
  s["pluginErrorLines"] = f.log.errors;
  s["pluginErrorLinesExpected"] = f.log.ExpectedErrors();
  s["pluginErrors"] = Json::Value(Json::arrayValue);
  for (const std::string& e : simlog::ErrorLines(10)) s["pluginErrors"].append(e);
  s["port"] = f.port;
  s["screen"] = Pair(f.screen);
  s["cameraTexture"] = Pair(f.camera);
  s["locatorTexture"] = Pair(f.locator);
  s["window"] = Pair(f.window);
  s["problems"] = Json::Value(Json::arrayValue);
  for (const std::string& p : f.problems) s["problems"].append(p);
  return s;
}

void CalibrationLines(std::ostringstream& t, const CalibrationState& c) {
  const Json::Value config = ParseJson(c.config);
  // Without this test an unreadable file would print as a calibration made of zeros.
  if (!config.isObject()) {
    t << "  mrc_config.json       (missing or does not parse)\n";
  } else {
    auto v = [&config](const char* key) { return Fixed(config[key].asDouble(), 4); };
    t << "  mrc_config.json       yaw " << v("yaw") << ", pitch " << v("pitch") << ", fov " << v("fov") << ", offset ("
      << v("offsetX") << ", " << v("offsetY") << ", " << v("offsetZ") << ")\n";
    t << "                        camera at (" << v("posX") << ", " << v("posY") << ", " << v("posZ") << "), rotation ("
      << v("rotX") << ", " << v("rotY") << ", " << v("rotZ") << ", " << v("rotW") << ")\n";
  }
  t << "  GetCameraPose         " << FormatPose(c.pose) << "\n";
}

std::string SummaryText(const Facts& f) {
  std::ostringstream t;
  t << "Summary of " << Fixed(f.seconds) << " s on the emulated headset\n";
  t << "  engine side         "
    << (f.engineRuntime.empty() ? f.engineLanguage + " (the library's C exports called directly)"
                                : f.engineLanguage + " bindings under " + f.engineRuntime)
    << "\n";
  t << "  frames composited   " << f.swaps.swaps << " (" << Fixed(f.swaps.Fps(), 2)
    << " fps on the presentation window; between frames median " << Fixed(f.swaps.intervalMedian) << " ms, p99 "
    << Fixed(f.swaps.intervalP99) << " ms, longest " << Fixed(f.swaps.intervalLongest) << " ms)\n";
  t << "  render event 1      "
    << (f.frameEvent ? "after each frame's cameras (the compositor presents their copies)"
                     : "off (--no-frame-event: the compositor samples the live textures)")
    << "\n";
  t << "  presentation times  " << f.times.stamped << " of " << f.times.stamped + f.times.unstamped
    << " frames (backwards " << f.times.backwards << ", equal " << f.times.equal << ")\n";
  if (f.frameProbe) {
    t << "  frame probe         " << f.probe.mixed << " mixed of " << f.probe.presented << " presented";
    if (f.probe.timed > 0) {
      t << "; presentation time - engine frame's time: median " << Fixed(f.probe.distanceMedianMs, 3) << " ms, "
        << Fixed(f.probe.distanceMinMs, 3) << " to " << Fixed(f.probe.distanceMaxMs, 3) << " ms (" << f.probe.timed
        << " frames)";
    }
    t << "\n";
  }
  t << "  host frames         " << f.hostFrames << " (" << Fixed(HostFps(f)) << " fps main loop; " << f.render.frames
    << " pictures drawn by the render thread, " << Fixed(RenderMs(f)) << " ms each)\n";
  t << "  snapshots taken     " << f.render.snapshots
    << (f.snapshotsOn ? " (TakeScreenShot once a second; " : " (snapshots off; ") << f.log.marks[simlog::kSnapshotSaved]
    << " saved, " << f.locator[0] << "x" << f.locator[1] << ")\n";
  t << "  requests served     " << f.log.RequestsServed() << " (GetPoseImage " << f.log.marks[simlog::kGetPoseImage]
    << ", SendCommand " << f.log.marks[simlog::kSendCommand] << ", CheckVRAppState " << f.log.marks[simlog::kCheckState]
    << ", GetCalibration " << f.log.marks[simlog::kGetCalibration] << ")\n";
  const CommandLog& cl = *f.commands;
  t << "  commands applied    " << cl.total;
  if (cl.total > 0) {
    t << " (shift " << cl.shift << ", lens " << cl.lens << ", pose " << cl.pose << ", unknown " << cl.Unknown() << ")";
  }
  t << "\n";
  if (cl.dropped > 0) t << "  commands dropped    " << cl.dropped << " (a value not finite)\n";
  if (cl.Unknown() > 0) {
    t << "  unknown codes       ";
    const char* sep = "";
    for (const auto& [code, count] : cl.unknown) {
      t << sep << "code " << code << " x" << count;
      sep = ", ";
    }
    if (cl.unknownOther > 0) t << sep << "other codes x" << cl.unknownOther;
    t << " (ignored: no meaning in this application)\n";
  }
  t << "  recenters           " << f.recenters << " reported of " << (f.recentred ? 1 : 0) << " simulated\n";
  auto frameLine = [&t](const char* name, const FrameStats::Figures& g) {
    t << name << "p99 " << Fixed(g.p99, 2) << " ms, longest " << Fixed(g.longest, 2) << " ms (" << g.count
      << " frames)\n";
  };
  frameLine("  main thread frames  ", f.mainFrames);
  frameLine("  render frames       ", f.renderFrames);
  if (f.snapshotsOn) {
    t << "  TakeScreenShot      median " << Fixed(f.snapshotCost.median, 2) << " ms, longest "
      << Fixed(f.snapshotCost.longest, 2) << " ms on the render thread (" << f.snapshotCost.count << " calls)\n";
  } else {
    t << "  TakeScreenShot      off (--no-snapshots)\n";
  }
  if (f.chartWritten) t << "  frame-time chart    frametimes.png\n";
  if (f.recorded) {
    const capturerecorder::Stats& c = f.recording;
    t << "  recording           " << c.path << ": " << c.encoded << " frames written, " << c.Dropped() << " dropped";
    if (c.Dropped() > 0) {
      t << " (" << c.droppedFull << " found every buffer taken, " << c.droppedTime << " not later than the one before, "
        << c.droppedOther << " unreadable or after an error)";
    }
    t << "; " << c.width << "x" << c.height << " H.264, " << Fixed(double(c.bytes) / 1e6, 1) << " MB\n";
    if (c.limitReached) {
      t << "    stopped at its size limit of " << Fixed(double(c.maxBytes) / 1e6, 1) << " MB, " << Fixed(c.limitSeconds)
        << " s into the recording (" << c.afterLimit << " frames after it not recorded)\n";
    }
    auto costLine = [&t](const char* name, const capturerecorder::Cost& wall, const capturerecorder::Cost& cpu) {
      t << name << "mean " << Fixed(wall.mean, 2) << " ms, p99 " << Fixed(wall.p99, 2) << " ms (CPU mean "
        << Fixed(cpu.mean, 2) << " ms, p99 " << Fixed(cpu.p99, 2) << " ms)\n";
    };
    costLine("    read back         ", c.readback, c.readbackCpu);
    costLine("    encoded           ", c.encode, c.encodeCpu);
  } else {
    t << "  recording           off (--no-record)\n";
  }
  const int expected = f.log.ExpectedErrors();
  t << "  plugin log          " << f.log.lines << " lines, " << f.log.errors << " at error priority";
  if (expected > 0) {
    t << " (" << expected << " expected on this host: \"eglPresentationTimeANDROID2 is not available!\", "
      << "Mesa's EGL has no presentation-time extension; " << (f.log.errors - expected) << " other)";
  }
  t << "\n";
  t << "Calibration at the start ("
    << (f.seeded ? "an earlier session's, seeded by the simulator: storage had none" : "kept in storage") << ")\n";
  CalibrationLines(t, f.atStart);
  const Calibration& cal = *f.calibration;
  if (cal.measured) {
    const Json::Value before = ParseJson(cal.configBefore);
    const Json::Value after = ParseJson(cal.configAfter);
    t << "Calibration round trip (the first shift): command " << cal.command.id << ", shift " << cal.command.x << " "
      << cal.command.y << "\n";
    t << "  GetCameraPose before  " << FormatPose(cal.before) << "\n";
    t << "  GetCameraPose after   " << FormatPose(cal.after) << "\n";
    t << "  mrc_config.json       yaw " << Fixed(before["yaw"].asDouble(), 4) << " -> "
      << Fixed(after["yaw"].asDouble(), 4) << ", offsetY " << Fixed(before["offsetY"].asDouble(), 4) << " -> "
      << Fixed(after["offsetY"].asDouble(), 4) << "\n";
  }
  t << "Calibration at the end (";
  if (cl.shift + cl.lens + cl.pose == 0) {
    t << "no calibration command applied";
  } else {
    t << "after shift " << cl.shift << ", lens " << cl.lens << ", pose " << cl.pose;
  }
  t << ")\n";
  CalibrationLines(t, f.atEnd);
  for (const std::string& p : f.problems) t << "PROBLEM: " << p << "\n";
  return t.str();
}

}  // namespace

int RunHostApp(const HostOptions& o) {
  Shared shared;
  shared.start = Clock::now();
  shared.tty = ::isatty(STDOUT_FILENO) == 1;
  gShared = &shared;
  std::vector<std::string> problems;

  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  // ---- the device: storage, properties, log -------------------------------
  const std::string storage = o.outDir + "/storage";
  if (!MakeDir(o.outDir) || !MakeDir(storage) || !MakeDir(storage + "/LumoConfig")) {
    std::fprintf(stderr, "headset-sim: cannot make %s\n", storage.c_str());
    return 1;
  }
  HostDevice_SetStorageRoot(storage.c_str());
  char resolved[4096];
  shared.configPath = HostDevice_ResolvePath(CONFIG_PATH, resolved, sizeof(resolved));
  const bool seeded = ReadFile(shared.configPath).empty();
  if (seeded && !WriteFile(shared.configPath, kSeedConfig)) {
    std::fprintf(stderr, "headset-sim: cannot write %s\n", shared.configPath.c_str());
    return 1;
  }
  CalibrationState atStart;
  atStart.config = ReadFile(shared.configPath);
  const int port = o.port > 0 ? o.port : PickFreePort();
  if (port <= 0) {
    std::fprintf(stderr, "headset-sim: found no free TCP port\n");
    return 1;
  }
  // A port in use would only show as "InitSDKService Error!" in the log,
  // after the whole start-up: say so now.
  if (const std::string problem = PortProblem(port); !problem.empty()) {
    std::fprintf(stderr, "headset-sim: the service cannot listen on port %d: %s\n", port, problem.c_str());
    return 1;
  }
  HostDevice_SetProperty("persist.sys.mrc.port", std::to_string(port).c_str());
  if (!simlog::Install(o.outDir + "/plugin.log", o.logMaxBytes)) {
    std::fprintf(stderr, "headset-sim: cannot write %s/plugin.log\n", o.outDir.c_str());
    return 1;
  }

  // ---- the recording: every presented frame, from the first on -------------
  std::unique_ptr<capturerecorder::Recording> recording;
  if (!o.recordPath.empty()) {
    std::string recordError;
    recording = capturerecorder::Recording::Start(o.recordPath, &recordError, int64_t(o.recordLimitMb * 1e6));
    if (!recording) {
      std::fprintf(stderr, "headset-sim: --record: %s\n", recordError.c_str());
      return 1;
    }
  }

  // ---- the world: where the tracked camera stands ---------------------------
  LVRSim_SetGlobalPoint(kTrackedPosition, kTrackedRotation);

  // ---- the Java side: VM, activity, plugin, presentation window -------------
  const bool sideBySide = o.screenWidth <= o.screenHeight;  // the compositor's layout
  // Small, and bounded however long the run: the Java side holds a few
  // objects (well under 1 MB of heap), loads a few hundred classes and
  // compiles little.
  // A crash report (hs_err_pid<pid>.log) goes to the outputs, not to
  // whichever folder the headset was started in.
  HostJvm jvm(o.classPath, {"-Xms8m", "-Xmx32m", "-XX:ReservedCodeCacheSize=32m", "-XX:MaxMetaspaceSize=64m",
                            "-XX:CompressedClassSpaceSize=32m", "-XX:CICompilerCount=2",
                            "-XX:ErrorFile=" + o.outDir + "/hs_err_pid%p.log"});
  if (!jvm.ok()) {
    std::fprintf(stderr, "headset-sim: %s (class path %s)\n", jvm.error().c_str(), o.classPath.c_str());
    return 1;
  }
  jobject activity = jvm.NewActivity("headset-sim");
  std::string javaError = jvm.SetCurrentActivity(activity);
  if (activity == nullptr || !javaError.empty()) {
    std::fprintf(stderr, "headset-sim: the host's Java classes are not usable: %s\n", javaError.c_str());
    return 1;
  }
  javaError = jvm.LoadLibrary(o.pluginPath);
  if (!javaError.empty()) {
    std::fprintf(stderr, "headset-sim: System.load(%s) failed: %s\n", o.pluginPath.c_str(), javaError.c_str());
    return 1;
  }

  // ---- the engine's side: the C exports, or the C# bindings under Mono -----
  // Made before the Java thread, so that the runtime it may start outlives
  // that thread (which the capture-info callback attaches to Mono).
  std::unique_ptr<EngineSide> engine;
  if (o.csharp) {
    std::string monoError;
    engine = MakeMonoEngineSide(o.engineAssembly, o.pluginPath, &monoError);
    if (!engine) {
      std::fprintf(stderr, "headset-sim: --csharp: %s\n", monoError.c_str());
      return 1;
    }
  } else {
    engine = MakeNativeEngineSide();
  }
  shared.engine = engine.get();
  JavaThread javaUi(jvm, "java-ui");
  if (o.csharp) {
    // HotSpot turns a fault in Java code into an exception (here an implicit
    // null check, a SIGSEGV): with Mono's handlers on top, it must still
    // reach the VM's, or the process ends with Mono's native crash report.
    const std::string npe = javaUi.Call(
        [&jvm] { return jvm.CallStaticVoid("java/util/Arrays", "fill", "([II)V", static_cast<jobject>(nullptr), 0); });
    if (npe.find("NullPointerException") == std::string::npos) {
      std::fprintf(stderr, "headset-sim: --csharp: a Java fault did not become its exception (%s)\n", npe.c_str());
      return 1;
    }
  }

  // ---- the engine's start-up ------------------------------------------------
  EngineCallbacks callbacks;
  callbacks.recenter = OnRecenter;
  callbacks.command = OnCommand;
  callbacks.dropped = OnDroppedCommand;
  callbacks.captureInfo = OnCaptureInfo;
  engine->Setup(activity, callbacks);
  const bool canCapture = engine->CheckCanMRC();
  engine->UpdateScreenSize(o.screenWidth, o.screenHeight);
  float renderSize[2] = {0, 0};
  engine->GetRenderSize(renderSize);
  float textureSize[2] = {0, 0};
  engine->GetTextureSize(textureSize);
  SimRenderer::Config rc;
  rc.cameraWidth = std::max(16, int(renderSize[0] * o.renderScale));
  rc.cameraHeight = std::max(16, int(renderSize[1] * o.renderScale));
  rc.locatorWidth = std::max(1, int(textureSize[0]));
  rc.locatorHeight = std::max(1, int(textureSize[1]));
  rc.atThreadExit = [&jvm] { jvm.Detach(); };
  rc.frameEvent = o.frameEvent;
  rc.frameProbe = o.frameProbe;
  rc.engineFrameSeconds = 1.0 / o.fps;
  const int windowWidth = sideBySide ? 2 * rc.cameraWidth : rc.cameraWidth;
  const int windowHeight = sideBySide ? rc.cameraHeight : 2 * rc.cameraHeight;

  if (o.frameProbe) frameprobe::Enable(rc.cameraWidth, rc.cameraHeight, sideBySide);
  X11Window window(windowWidth, windowHeight, "headset-sim: presentation");
  if (!window.ok()) {
    std::fprintf(stderr, "headset-sim: %s\n", window.error().c_str());
    return 1;
  }
  std::printf("headset simulator: plugin %s\n", o.pluginPath.c_str());
  std::fflush(stdout);

  CameraView view;
  Pose pose = CurrentCameraPose();
  atStart.pose = pose;
  std::memcpy(view.position, pose.p, sizeof(pose.p));
  std::memcpy(view.orientation, pose.q, sizeof(pose.q));
  view.fovDegrees = engine->GetCameraFov();
  FrameStats frameStats;
  shared.frames = &frameStats;
  rc.frameStats = &frameStats;
  rc.start = shared.start;
  rc.snapshotPeriod = o.snapshotPeriod;
  rc.takeSnapshots = o.takeSnapshots;
  SimRenderer renderer(rc);
  std::string renderError;
  if (!renderer.Start(view, &renderError)) {
    std::fprintf(stderr, "headset-sim: render thread: %s\n", renderError.c_str());
    return 1;
  }
  engine->SetLocatorCamera(renderer.locatorTexture());
  engine->StartService();
  engine->StartMrcService();
  // The service is up once it accepts connections; its start-up error (a
  // port taken since the check above) ends the run here.
  const auto serviceDeadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (simlog::Snapshot().marks[simlog::kServiceError] > 0) {
      std::fprintf(stderr, "headset-sim: the service did not start on port %d (InitSDKService Error!; see %s)\n", port,
                   (o.outDir + "/plugin.log").c_str());
      renderer.Stop();
      return 1;
    }
    if (Accepts(port)) break;
    if (Clock::now() > serviceDeadline) {
      std::fprintf(stderr, "headset-sim: the service did not listen on port %d within 10 s\n", port);
      renderer.Stop();
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::printf("  service on port %d, presentation window 0x%lx (%dx%d) on %s, screen %dx%d%s\n", port, window.id(),
              windowWidth, windowHeight, window.displayName().c_str(), o.screenWidth, o.screenHeight,
              seeded ? ", calibration: an earlier session's, seeded by the simulator (storage had none)"
                     : (", calibration: kept in storage (" + shared.configPath + ")").c_str());
  std::fflush(stdout);
  if (!o.portFile.empty() && !WriteFile(o.portFile, std::to_string(port) + "\n")) {
    std::fprintf(stderr, "headset-sim: cannot write %s\n", o.portFile.c_str());
    renderer.Stop();
    return 1;
  }
  engine->SetAppPageState(kPageCapture);
  if (!canCapture) problems.push_back("CheckCanMRC says capture is not allowed");

  // The Java side hands over its presentation surface and reports its capture info.
  javaError = javaUi.Call([&jvm, &window] {
    return jvm.CallStaticVoid("com/lumo/mrctool/MRCPresentation", "surfaceChanged", "(JII)V",
                              static_cast<jlong>(window.id()), static_cast<jint>(window.width()),
                              static_cast<jint>(window.height()));
  });
  if (!javaError.empty()) problems.push_back("surfaceChanged threw " + javaError);
  javaUi.Call([&jvm, &window] {
    return jvm.CallStaticVoid("com/lumo/mrctool/MRCManager", "reportInfo", "(FFFFFFF)V", double(window.width()),
                              double(window.height()), 25.0, 1.0, 0.0, 0.0, 0.0);
  });

  // ---- the engine's main loop -----------------------------------------------
  const auto frameTime = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / o.fps));
  const bool untilStopped = o.seconds <= 0;
  // The user recentres a little into the run, once the plugin's first poll
  // has taken its reference (before it, a turn goes unseen).
  const double recenterAt = untilStopped ? 6.0 : o.seconds * 0.6;
  bool recentred = false;
  double recentredAt = 0;
  uint64_t hostFrames = 0;
  const auto loopStart = Clock::now();
  auto next = loopStart;
  auto last = loopStart;
  double lastProgress = -1;
  bool limitSaid = false;  // the recording's limit line is printed
  double elapsed = 0;
  bool awaitTimedOut = false;
  const std::string recordName = o.recordPath.substr(o.recordPath.find_last_of('/') + 1);
  for (;;) {
    const auto now = Clock::now();
    elapsed = Elapsed();
    const double delta = std::chrono::duration<double>(now - last).count();
    last = now;
    if (gStopRequested) break;
    // The run ends on time once what it waits for has happened: the
    // companion's commands, and the report of the recenter (the plugin
    // polls for it about once a second of frame time).
    const bool enoughCommands = shared.commands.total >= uint64_t(o.awaitCommands);
    const bool enoughFrames = o.awaitFrames == 0 || swapcounter::Get().swaps >= o.awaitFrames;
    const bool recenterSeen = recentred && shared.recenters > 0;
    if (!untilStopped && elapsed >= o.seconds && enoughCommands && enoughFrames && recenterSeen) break;
    if (!untilStopped && elapsed >= o.seconds + o.awaitLimit) {
      awaitTimedOut = true;
      break;
    }
    if (!recentred && elapsed >= recenterAt && LVRSim_CallCount("LVR_GetOriginAxis") > 0) {
      recentred = true;
      recentredAt = elapsed;
      Say("  the user turns by %g degrees and recentres", double(kRecenterYaw));
      Recenter();
    }

    const FrameValues values = engine->Frame(static_cast<float>(delta), kPlatform);
    std::memcpy(pose.p, values.position, sizeof(pose.p));
    std::memcpy(pose.q, values.orientation, sizeof(pose.q));
    const float fov = values.fov;
    std::memcpy(renderSize, values.renderSize, sizeof(renderSize));
    ++hostFrames;

    FollowCalibration(shared.calibration, pose);

    std::memcpy(view.position, pose.p, sizeof(pose.p));
    std::memcpy(view.orientation, pose.q, sizeof(pose.q));
    view.fovDegrees = fov;
    view.seconds = elapsed;
    renderer.Submit(view);

    const double progressPeriod = shared.tty ? 0.25 : 2.0;
    if (elapsed - lastProgress >= progressPeriod) {
      lastProgress = elapsed;
      const simlog::Counts counts = simlog::Snapshot();
      std::string recordingText;
      if (recording) {
        const capturerecorder::Stats r = recording->Progress();
        recordingText = "   " + recordName + " " + std::to_string(r.encoded) + " frames, " +
                        std::to_string(r.Dropped()) + " dropped";
        if (r.limitReached && !limitSaid) {
          limitSaid = true;
          Say("  %s reached its size limit of %s MB (--record-limit) %s s into the recording: recording stopped; the "
              "file is complete and plays",
              recordName.c_str(), Short(o.recordLimitMb).c_str(), Fixed(r.limitSeconds).c_str());
        }
        if (r.limitReached) recordingText += " (stopped at its limit)";
      }
      std::printf(
          "%s  %5.1f s   frames composited %5llu   requests served %3d%s%s%s", shared.tty ? "\r" : "", elapsed,
          static_cast<unsigned long long>(swapcounter::Get().swaps), counts.RequestsServed(), recordingText.c_str(),
          !untilStopped && elapsed >= o.seconds ? "   (waiting for the companion's command or the recenter)" : "",
          shared.tty ? "\033[K" : "\n");
      std::fflush(stdout);
    }

    const auto after = Clock::now();
    frameStats.Record(FrameStats::kMain, std::chrono::duration<double>(now - shared.start).count(),
                      std::chrono::duration<double, std::milli>(after - now).count());
    next += frameTime;
    if (next < after - frameTime) next = after;  // fell behind: do not try to catch up
    std::this_thread::sleep_until(next);
  }
  Calibration& c = shared.calibration;
  if (c.applied && !c.measured) {
    // A shift in the last frames: its save is not far behind.
    simlog::WaitFor(simlog::kConfigSaved, c.savesBefore + 1, std::chrono::seconds(5));
    FollowCalibration(c, pose);
  }
  if (shared.savesAtLastShift >= 0) {
    // The summary's calibration at the end is the file with the last shift in it.
    simlog::WaitFor(simlog::kConfigSaved, shared.savesAtLastShift + 1, std::chrono::seconds(5));
  }
  CalibrationState atEnd;
  atEnd.pose = pose;
  if (shared.tty) std::fputs("\n", stdout);
  const double loopSeconds = std::chrono::duration<double>(Clock::now() - loopStart).count();

  // ---- the end: capture the window, hand the surface back, release ---------
  const swapcounter::Stats swaps = swapcounter::Get();
  std::string captureError;
  const std::string presentationPng = o.outDir + "/presentation.png";
  const Picture frame = window.Capture(&captureError);
  if (frame.rgb.empty()) {
    problems.push_back("window capture failed: " + captureError);
  } else if (!frame.SavePng(presentationPng)) {
    problems.push_back("cannot write " + presentationPng);
  }
  renderer.Pause();
  javaUi.Call([&jvm] { return jvm.CallStaticVoid("com/lumo/mrctool/MRCPresentation", "surfaceDestroyed", "()V"); });
  if (!simlog::WaitFor(simlog::kCompositorDone, 1, std::chrono::seconds(10))) {
    problems.push_back("the compositor did not release its surface after surfaceDestroyed");
  }
  capturerecorder::Stats recorded;
  if (recording) {
    recorded = recording->Finish();
    if (!recorded.error.empty()) problems.push_back("the recording failed: " + recorded.error);
    if (recorded.encoded == 0 && swaps.swaps > 0) problems.push_back("the recording holds no frame");
  }
  renderer.Stop();
  const SimRenderer::Stats renderStats = renderer.stats();
  atEnd.config = ReadFile(shared.configPath);
  WriteFile(o.outDir + "/mrc_config.json", atEnd.config);
  const std::string javaCalls = jvm.TakeManagerCalls();
  simlog::Flush();
  const simlog::Counts counts = simlog::Snapshot();

  // ---- what happened ---------------------------------------------------------
  if (swaps.swaps == 0) problems.push_back("the compositor presented no frame");
  if (o.snapshotPeriod > 0 && o.takeSnapshots && counts.marks[simlog::kSnapshotSaved] == 0) {
    problems.push_back("no locator snapshot was taken");
  }
  if (counts.marks[simlog::kServiceError] > 0)
    problems.push_back("the service failed to start (InitSDKService Error!)");
  if (awaitTimedOut && swaps.swaps < o.awaitFrames) {
    problems.push_back("waited " + Fixed(o.awaitLimit, 0) + " s more for " + std::to_string(o.awaitFrames) +
                       " presented frames; " + std::to_string(swaps.swaps) + " were");
  }
  if (awaitTimedOut && shared.commands.total < uint64_t(o.awaitCommands)) {
    problems.push_back("waited " + Fixed(o.awaitLimit, 0) + " s more for " + std::to_string(o.awaitCommands) +
                       " command(s); " + std::to_string(shared.commands.total) + " arrived");
  }
  // The plugin polls once a second of frame time: a run stopped sooner after
  // the turn has not failed to report it.
  if (recentred && shared.recenters == 0 && elapsed - recentredAt > 2.5) {
    problems.push_back("the recenter was not reported");
  }
  if (const std::string e = engine->Error(); !e.empty()) problems.push_back(e);
  // ART's CheckJNI aborts where HotSpot's only warns.
  for (const std::string& warning : HostJvm::CheckJniWarnings()) {
    problems.push_back("CheckJNI: " + warning.substr(0, warning.find('\n')));
  }
  // Two copies would each keep a state of their own (the engine side's
  // calls one, the Java side's natives the other).
  const int pluginCopies = PluginCopiesMapped();
  if (pluginCopies != 1) problems.push_back(std::to_string(pluginCopies) + " copies of libLumoMRCTool.so are mapped");

  Facts facts;
  facts.seconds = elapsed;
  facts.loopSeconds = loopSeconds;
  facts.swaps = swaps;
  facts.times = presentationtimes::Get();
  facts.frameEvent = o.frameEvent;
  facts.frameProbe = o.frameProbe;
  facts.probe = frameprobe::Get();
  facts.hostFrames = hostFrames;
  facts.render = renderStats;
  facts.recorded = recording != nullptr;
  facts.recording = recorded;
  facts.log = counts;
  facts.commands = &shared.commands;
  facts.calibration = &shared.calibration;
  facts.atStart = atStart;
  facts.atEnd = atEnd;
  facts.seeded = seeded;
  facts.recentred = recentred;
  facts.recenters = shared.recenters;
  facts.infoReports = shared.infoReports;
  facts.javaCalls = javaCalls;
  facts.engineLanguage = engine->Language();
  facts.engineRuntime = engine->Runtime();
  facts.pluginCopies = pluginCopies;
  facts.port = port;
  facts.screen[0] = o.screenWidth;
  facts.screen[1] = o.screenHeight;
  facts.camera[0] = rc.cameraWidth;
  facts.camera[1] = rc.cameraHeight;
  facts.locator[0] = rc.locatorWidth;
  facts.locator[1] = rc.locatorHeight;
  facts.window[0] = window.width();
  facts.window[1] = window.height();
  facts.mainFrames = frameStats.Report(FrameStats::kMain);
  facts.renderFrames = frameStats.Report(FrameStats::kRender);
  facts.snapshotCost = frameStats.Report(FrameStats::kSnapshot);
  facts.snapshotsOn = o.snapshotPeriod > 0 && o.takeSnapshots;
  facts.chartWritten = WriteFrameChart(o.outDir + "/frametimes.png", frameStats.Timeline(), elapsed);
  if (!facts.chartWritten) problems.push_back("cannot write " + o.outDir + "/frametimes.png");
  facts.problems = problems;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "  ";
  WriteFile(o.outDir + "/summary.json", Json::writeString(writer, SummaryJson(facts)) + "\n");
  const std::string text = SummaryText(facts);
  WriteFile(o.outDir + "/summary.txt", text);
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
  gShared = nullptr;
  return problems.empty() ? 0 : 1;
}
