// mrc-companion: what a companion device does during a calibration, from a
// shell. It fetches the headset's locator snapshot, reads its page state and
// sends calibration commands over the MRC service (Thrift, binary protocol).

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "CompanionClient.h"

namespace {

using companion::CompanionClient;
using companion::Failure;
using companion::FailureKind;

// Exit status, one per kind of failure that a script may want to tell apart.
enum Exit {
  kExitOk = 0,
  kExitFailure = 1,
  kExitUsage = 2,
  kExitRefused = 3,
  kExitTimedOut = 4,
  kExitNotPng = 5,
  kExitNoSnapshot = 6,
};

const char kHelp[] =
    "Usage: mrc-companion [--host HOST] [--port PORT] [--timeout SECONDS] COMMAND [ARGS]\n"
    "\n"
    "Talks to the MRC service of a headset that runs the LumoMRCTool plugin, as a\n"
    "companion device does while it calibrates the capture camera.\n"
    "\n"
    "Commands:\n"
    "  image -o FILE      fetch the latest locator snapshot and save it as FILE (PNG);\n"
    "                     prints its size and the locator texture size\n"
    "  state              print the page state that the headset application reports\n"
    "  command --id N [--offset X Y] [--fov F] [--pitch P]\n"
    "                     send one command: code N with an offset (X, Y) and lens\n"
    "                     values (field of view F, pitch P); values left out are 0.\n"
    "                     The application gives the codes their meaning; the headset\n"
    "                     simulator of this project takes 1 = shift the picture by X\n"
    "                     picture widths and Y picture heights, 2 = set the lens to F\n"
    "                     and P degrees, 3 = record the tracked pose as the camera pose\n"
    "\n"
    "Options:\n"
    "  --host HOST        address of the headset (default 127.0.0.1)\n"
    "  --port PORT        port of its MRC service (default 9292)\n"
    "  --timeout SECONDS  limit for connecting and for each reply (default 5)\n"
    "  -h, --help         show this help\n"
    "\n"
    "Replies of up to 16 MiB are read (the client's Thrift max message size), room\n"
    "for a snapshot PNG of 8 MiB and more; a larger reply is refused.\n"
    "\n"
    "Exit status:\n"
    "  0  done\n"
    "  1  any other failure (unknown host, broken connection, bad or oversized\n"
    "     reply, error reply, FILE not writable)\n"
    "  2  wrong command line\n"
    "  3  connection refused: nothing listens at HOST:PORT\n"
    "  4  timed out: no connection or no reply in time\n"
    "  5  the image reply is not a PNG file\n"
    "  6  no snapshot yet: the image reply is empty (the application has not taken\n"
    "     one); try again\n"
    "\n"
    "Examples:\n"
    "  mrc-companion image -o locator.png\n"
    "  mrc-companion --port 9300 command --id 1 --offset 0.1 -0.05\n";

int Fail(int status, const std::string& message) {
  std::fprintf(stderr, "mrc-companion: %s\n", message.c_str());
  return status;
}

int Usage(const std::string& message) { return Fail(kExitUsage, message + " (see mrc-companion --help)"); }

int ExitFor(const Failure& failure) {
  switch (failure.kind) {
    case FailureKind::kRefused:
      return kExitRefused;
    case FailureKind::kTimedOut:
      return kExitTimedOut;
    case FailureKind::kNotPng:
      return kExitNotPng;
    case FailureKind::kNoSnapshot:
      return kExitNoSnapshot;
    default:
      return kExitFailure;
  }
}

bool ParseDouble(const char* text, double* out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text, &end);
  if (*end != '\0' || errno == ERANGE || !std::isfinite(value)) return false;
  *out = value;
  return true;
}

bool ParseInt(const char* text, long min, long max, long* out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || errno == ERANGE || value < min || value > max) return false;
  *out = value;
  return true;
}

struct Options {
  std::string host = "127.0.0.1";
  long port = 9292;
  int timeoutMs = 5000;
  std::string command;
  std::string output;  // image
  bool hasId = false;  // command
  long id = 0;
  double offsetX = 0, offsetY = 0, fov = 0, pitch = 0;
};

// Parses the command line; returns -1 when it is good, else the exit status.
int Parse(int argc, char** argv, Options* o) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The option's value: the next argument, whatever it starts with (-0.5).
    auto value = [&]() -> const char* { return i + 1 < args.size() ? args[++i].c_str() : nullptr; };
    if (a == "-h" || a == "--help") {
      std::fputs(kHelp, stdout);
      return kExitOk;
    } else if (a == "--host") {
      const char* v = value();
      if (v == nullptr || *v == '\0') return Usage("--host needs an address");
      o->host = v;
    } else if (a == "--port") {
      if (!ParseInt(value(), 1, 65535, &o->port)) return Usage("--port needs a number from 1 to 65535");
    } else if (a == "--timeout") {
      double seconds = 0;
      if (!ParseDouble(value(), &seconds) || seconds <= 0 || seconds > 3600) {
        return Usage("--timeout needs a number of seconds above 0");
      }
      o->timeoutMs = static_cast<int>(std::ceil(seconds * 1000));
    } else if (a == "-o" || a == "--output") {
      const char* v = value();
      if (v == nullptr || *v == '\0') return Usage("-o needs a file name");
      o->output = v;
    } else if (a == "--id") {
      if (!ParseInt(value(), INT32_MIN, INT32_MAX, &o->id)) return Usage("--id needs a whole number");
      o->hasId = true;
    } else if (a == "--offset") {
      if (!ParseDouble(value(), &o->offsetX) || !ParseDouble(value(), &o->offsetY)) {
        return Usage("--offset needs two numbers, X and Y");
      }
    } else if (a == "--fov") {
      if (!ParseDouble(value(), &o->fov)) return Usage("--fov needs a number");
    } else if (a == "--pitch") {
      if (!ParseDouble(value(), &o->pitch)) return Usage("--pitch needs a number");
    } else if (!a.empty() && a[0] == '-' && a.size() > 1) {
      return Usage("unknown option " + a);
    } else if (o->command.empty()) {
      o->command = a;
    } else {
      return Usage("unexpected argument " + a);
    }
  }
  if (o->command.empty()) return Usage("no command given: image, state or command");
  if (o->command == "image") {
    if (o->output.empty()) return Usage("image needs -o FILE");
  } else if (o->command == "command") {
    if (!o->hasId) return Usage("command needs --id N");
  } else if (o->command != "state") {
    return Usage("unknown command " + o->command);
  }
  return -1;
}

int RunImage(CompanionClient& client, const Options& o) {
  message::PoseImage image;
  if (Failure f = client.GetPoseImage(&image)) return Fail(ExitFor(f), f.message);
  if (image.buffer.empty()) {
    return Fail(kExitNoSnapshot, "no snapshot yet: " + client.Address() +
                                     " sent an empty image (the application has not taken one); try again");
  }
  const companion::PngInfo png = companion::ReadPngHeader(image.buffer);
  if (!png.valid) {
    char head[64] = {0};
    const size_t n = image.buffer.size() < 8 ? image.buffer.size() : 8;
    for (size_t i = 0; i < n; ++i) {
      std::snprintf(head + 3 * i, sizeof(head) - 3 * i, "%02x ", static_cast<unsigned char>(image.buffer[i]));
    }
    return Fail(kExitNotPng, "the image reply from " + client.Address() + " is not a PNG file (" +
                                 std::to_string(image.buffer.size()) + " bytes starting " + head + ")");
  }
  if (image.length != static_cast<int32_t>(image.buffer.size())) {
    std::fprintf(stderr, "mrc-companion: note: the reply says %d bytes but carries %zu\n", int(image.length),
                 image.buffer.size());
  }
  {
    std::ofstream file(o.output, std::ios::binary | std::ios::trunc);
    file.write(image.buffer.data(), static_cast<std::streamsize>(image.buffer.size()));
    file.close();
    if (!file) return Fail(kExitFailure, "cannot write " + o.output + ": " + std::strerror(errno));
  }
  std::printf("saved %s: %zu bytes, PNG %ux%u (locator texture %dx%d)\n", o.output.c_str(), image.buffer.size(),
              png.width, png.height, int(image.w), int(image.h));
  return kExitOk;
}

int RunState(CompanionClient& client) {
  int32_t state = 0;
  if (Failure f = client.CheckVRAppState(&state)) return Fail(ExitFor(f), f.message);
  std::printf("page state: %d\n", int(state));
  return kExitOk;
}

int RunCommand(CompanionClient& client, const Options& o) {
  message::CommandData data;
  data.id = static_cast<int32_t>(o.id);
  data.offset.x = o.offsetX;
  data.offset.y = o.offsetY;
  data.camera.fov = o.fov;
  data.camera.pitch = o.pitch;
  if (Failure f = client.SendCommand(data)) return Fail(ExitFor(f), f.message);
  std::printf("sent command %d: offset %g %g, fov %g, pitch %g\n", int(data.id), o.offsetX, o.offsetY, o.fov, o.pitch);
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const int parsed = Parse(argc, argv, &options);
  if (parsed >= 0) return parsed;
  CompanionClient client(options.host, static_cast<int>(options.port), options.timeoutMs);
  if (Failure f = client.Connect()) return Fail(ExitFor(f), f.message);
  if (options.command == "image") return RunImage(client, options);
  if (options.command == "state") return RunState(client);
  return RunCommand(client, options);
}
