// mrc-companion: what a companion device does during a calibration, from a
// shell. It fetches the headset's locator snapshot, reads its page state and
// sends calibration commands over the MRC service (Thrift, binary protocol),
// or serves a calibration page to a browser (studio).

#include <arpa/inet.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CompanionClient.h"
#include "Studio.h"

namespace {

using companion::CompanionClient;
using companion::Failure;
using companion::FailureKind;

// Exit status, one per kind of failure that a script may want to tell apart.
enum Exit {
  // Scripts test these numbers and kHelp lists them by hand, so a changed or added value has to be
  // changed there too.
  kExitOk = 0,
  kExitFailure = 1,
  kExitUsage = 2,
  kExitRefused = 3,
  kExitTimedOut = 4,
  kExitNotPng = 5,
  kExitNoSnapshot = 6,
};

// Parse prints this text in place of the help CLI11 would generate. Nothing ties it to the code:
// the defaults, option names and exit statuses quoted here must be kept in step with Options,
// Parse and Exit by hand.
const char kHelp[] =
    "Usage: mrc-companion [--host HOST] [--port PORT] [--timeout SECONDS] COMMAND [ARGS]\n"
    "\n"
    "Talks to the MRC service of a headset that runs the LumoMRCTool plugin, as a\n"
    "companion device does while it calibrates the capture camera.\n"
    "\n"
    "Commands:\n"
    "  image -o FILE      fetch the latest locator snapshot and save it as FILE (PNG;\n"
    "                     -o - writes it to standard output); prints its size and the\n"
    "                     locator texture size. The whole picture is decoded first.\n"
    "  state              print the page state that the headset application reports,\n"
    "                     and the camera calibration it holds (pose, offset, lens,\n"
    "                     render size) with the shift that gives it (the shift a\n"
    "                     command 1 of the headset simulator would send to keep it)\n"
    "  command --id N [--offset X Y] [--fov F] [--pitch P] [--move]\n"
    "                     send one command: code N with an offset (X, Y) and lens\n"
    "                     values (field of view F, pitch P); values left out are 0,\n"
    "                     every value must fit a float (the headset reads floats).\n"
    "                     The application gives the codes their meaning; the headset\n"
    "                     simulator of this project takes 1 = shift the picture by X\n"
    "                     picture widths and Y picture heights, 2 = set the lens to F\n"
    "                     and P degrees, 3 = record the tracked pose as the camera pose.\n"
    "                     --move sends the values as a move instead: the headset adds\n"
    "                     them to the shift, field of view and pitch it holds when the\n"
    "                     command runs, so that moves from several companions all\n"
    "                     count (exit 1 where the headset's service predates moves\n"
    "                     or it holds no shift to move from yet)\n"
    "  studio [--listen ADDR:PORT] [--profile FILE]\n"
    "                     serve a calibration page for a browser: the live locator\n"
    "                     picture, click or drag on it to shift, arrow keys to nudge,\n"
    "                     lens sliders, the tracked pose, and undo. Listens on\n"
    "                     127.0.0.1:9280 by default (ADDR 0.0.0.0 serves the network;\n"
    "                     PORT 0 takes a free one). FILE gives the command codes and\n"
    "                     the meaning of their values (JSON; default: the headset\n"
    "                     simulator's). Runs until Ctrl-C.\n"
    "\n"
    "Options (also as --name=value):\n"
    "  --host HOST        address of the headset (default 127.0.0.1; IPv6 bare or in\n"
    "                     brackets)\n"
    "  --port PORT        port of its MRC service (default 9292)\n"
    "  --timeout SECONDS  limit for connecting, and for the whole of each reply\n"
    "                     (default 5)\n"
    "  -h, --help         show this help\n"
    "  --version          show the version\n"
    "\n"
    "Replies of up to 16 MiB are read (the client's Thrift max message size), room\n"
    "for a snapshot PNG of 8 MiB and more; a larger reply is refused.\n"
    "\n"
    "Exit status:\n"
    "  0  done\n"
    "  1  any other failure (unknown host, broken connection, bad or oversized\n"
    "     reply, a peer that is not an MRC service, such as a web server, error\n"
    "     reply, FILE not writable)\n"
    "  2  wrong command line\n"
    "  3  connection refused: nothing listens at HOST:PORT\n"
    "  4  timed out: no connection or no whole reply in time, or busy (a\n"
    "     connection that opens but gets no reply, or is closed at once: the\n"
    "     service is busy, all of its connections are in use)\n"
    "  5  the image reply is not a PNG file (or not a whole one, or one larger\n"
    "     than 8192 x 8192 pixels)\n"
    "  6  no snapshot yet: the image reply is empty (the application has not taken\n"
    "     one); try again\n"
    "\n"
    "Examples:\n"
    "  mrc-companion image -o locator.png\n"
    "  mrc-companion --port 9300 command --id 1 --offset 0.1 -0.05\n"
    "  mrc-companion studio      (then open http://127.0.0.1:9280/)\n";

// Hands `status` back so that a caller can report and leave in one return statement. The message
// goes to standard error, which keeps standard output for results, such as the picture of `image
// -o -`.
int Fail(int status, const std::string& message) {
  std::fprintf(stderr, "mrc-companion: %s\n", message.c_str());
  return status;
}

int Usage(const std::string& message) { return Fail(kExitUsage, message + " (see mrc-companion --help)"); }

// A kind of failure without a status of its own ends in the default branch and exits with 1.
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

// A whole number text within [min, max].
bool ParseDouble(const std::string& text, double* out) {
  // Without this test "" would pass as 0: strtod would consume nothing and leave `end` on the
  // terminating zero, which is what the test below accepts.
  if (text.empty()) return false;
  char* end = nullptr;
  // strtod sets errno on a range error but never clears it, so an old ERANGE would otherwise be
  // taken for one of this call.
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  // Refuses trailing text such as "1.5x", and also text with no number in it, where `end` stays at
  // the start. "inf" and "nan" do get through, so callers that need a finite value must test for
  // it.
  if (*end != '\0') return false;
  // Too small for a double is 0 (or nearly); too large is not a number here.
  if (errno == ERANGE && std::fabs(value) >= 1) return false;
  *out = value;
  return true;
}

// The headset reads floats: a value beyond the float range would arrive as
// infinity, so it is refused before anything is sent.
const CLI::Validator kFloatValue(
    [](std::string& text) -> std::string {
      double v = 0;
      // A validator accepts by returning "" and refuses by returning the message. "1e39" is a good
      // double but lies above FLT_MAX (about 3.4e38), so it is refused; isfinite turns away the
      // "inf" and "nan" that ParseDouble lets by.
      if (ParseDouble(text, &v) && std::isfinite(v) && std::fabs(v) <= FLT_MAX) return "";
      char range[64];
      std::snprintf(range, sizeof(range), "%g to %g", double(-FLT_MAX), double(FLT_MAX));
      return text + " is not a number within the float range (" + range + ")";
    },
    "FLOAT");

// The upper bound also keeps main's conversion to milliseconds well inside an int: 3600 s gives
// 3,600,000. A NaN fails the first comparison and infinity the second, so neither needs a test of
// its own.
const CLI::Validator kSeconds(
    [](std::string& text) -> std::string {
      double v = 0;
      if (ParseDouble(text, &v) && v > 0 && v <= 3600) return "";
      return text + " is not a number of seconds above 0 (at most 3600)";
    },
    "SECONDS");

// Why `text` cannot be a --host ("" when it can): brackets hold an IPv6
// address, whole, and nothing else does (such a name is never looked up).
std::string HostProblem(const std::string& text) {
  if (text.empty() || text == "[]") return "--host needs an address";
  const bool opens = text.front() == '[';
  const bool closes = text.back() == ']';
  // Text without any bracket is accepted as it stands, be it a name, an IPv4 address or a bare
  // IPv6 one; whether it can be reached shows only on connecting.
  if (!opens && !closes && text.find_first_of("[]") == std::string::npos) return "";
  const std::string wrong = text + " is not an address: brackets go around a whole IPv6 address";
  // Past this line the text has both brackets and something between them, "[]" having been refused
  // above, so the `size() - 2` below cannot wrap around. A lone "[" stops here, since its last
  // character is not "]".
  if (!opens || !closes) return wrong;
  std::string inside = text.substr(1, text.size() - 2);
  const size_t zone = inside.find('%');  // fe80::1%eth0
  if (zone != std::string::npos) {
    // A "%" must be followed by a zone name, so "[fe80::1%]" is refused. Otherwise the zone is cut
    // off, because inet_pton does not take one: "fe80::1%eth0" has its "%" at index 7 and leaves
    // "fe80::1".
    if (zone + 1 == inside.size()) return wrong;
    inside.erase(zone);
  }
  in6_addr address{};
  if (inside.find_first_of("[]") != std::string::npos || inet_pton(AF_INET6, inside.c_str(), &address) != 1) {
    return wrong;
  }
  return "";
}

// The initial values are the defaults of the command line: Parse overwrites just the fields whose
// options were given, and those of the other commands keep what stands here.
struct Options {
  std::string host = "127.0.0.1";
  int port = 9292;
  double timeoutSeconds = 5;
  // Name of the chosen subcommand, which Parse fills in after parsing; main picks the function to
  // run by it.
  std::string command;
  std::string output;  // image
  int32_t id = 0;      // command
  // Either empty (no --offset) or exactly X and Y; RunCommand relies on this when it indexes it.
  std::vector<double> offset;
  double fov = 0, pitch = 0;
  bool move = false;
  std::string listen = "127.0.0.1:9280";  // studio
  std::string profile;
};

// Parses the command line; returns -1 when it is good, else the exit status.
int Parse(int argc, char** argv, Options* o) {
  // The options are bound to the fields of `o`, so parsing writes straight into it, and `o` may be
  // partly filled when an error status is returned.
  CLI::App app("Talks to the MRC service of a headset", "mrc-companion");
  app.set_version_flag("--version", "mrc-companion " LUMO_VERSION);
  // Global options may come after the command too (command --port P --id N).
  app.fallthrough();
  // Zero commands are let through here so that the test after parsing can answer with a message
  // naming the commands.
  app.require_subcommand(0, 1);
  app.add_option("--host", o->host)->type_name("HOST")->check(HostProblem);
  app.add_option("--port", o->port)->type_name("PORT")->check(CLI::Range(1, 65535));
  app.add_option("--timeout", o->timeoutSeconds)->type_name("SECONDS")->check(kSeconds);

  CLI::App* image = app.add_subcommand("image", "fetch the latest locator snapshot");
  image->add_option("-o,--output", o->output, "file to save it as, - for standard output")
      ->type_name("FILE")
      ->required()
      ->check([](const std::string& text) -> std::string { return text.empty() ? "-o needs a file name" : ""; });
  CLI::App* state = app.add_subcommand("state", "print the page state");
  CLI::App* command = app.add_subcommand("command", "send one command");
  command->add_option("--id", o->id)->type_name("N")->required();
  // expected(2) makes a single value an error, and the check runs on each of the two values.
  command->add_option("--offset", o->offset)->type_name("X Y")->expected(2)->check(kFloatValue);
  command->add_option("--fov", o->fov)->type_name("F")->check(kFloatValue);
  command->add_option("--pitch", o->pitch)->type_name("P")->check(kFloatValue);
  command->add_flag("--move", o->move);
  CLI::App* studio = app.add_subcommand("studio", "serve a calibration page");
  studio->add_option("--listen", o->listen)->type_name("ADDR:PORT");
  studio->add_option("--profile", o->profile)->type_name("FILE");

  try {
    // CLI11 reports help and version requests by throwing, too. Their exception types derive from
    // ParseError, so their handlers must stay ahead of that one, or --help would end as a usage
    // error with status 2.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  } catch (const CLI::CallForAllHelp&) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  } catch (const CLI::CallForVersion& e) {
    std::printf("%s\n", e.what());
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    return Usage(e.what());
  }
  // At most one of these can have been parsed, given the limit set above, so the order of the list
  // does not matter. A new subcommand has to be added here, or it would be answered with "no
  // command given".
  for (CLI::App* sub : {image, state, command, studio}) {
    if (sub->parsed()) o->command = sub->get_name();
  }
  if (o->command.empty()) return Usage("no command given: image, state, command or studio");
  if (o->command == "studio") {
    std::string host;
    int port = 0;
    // Parsed here just for the verdict, so that a bad address is a usage error (status 2) before
    // the studio starts. The host and port found are dropped; main passes on the text itself.
    const std::string problem = studio::ParseListen(o->listen, &host, &port);
    if (!problem.empty()) return Usage(problem);
  }
  // Exit has no negative value, so -1 cannot be mistaken for a status: main goes on below 0 and
  // leaves with anything else, including the 0 of --help.
  return -1;
}

// fwrite may merely fill the stream's buffer, so the flush is what brings out an error such as a
// full disk while errno still tells the reason.
bool WriteAll(std::FILE* file, const std::string& bytes) {
  return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() && std::fflush(file) == 0;
}

int RunImage(CompanionClient& client, const Options& o) {
  message::PoseImage image;
  if (Failure f = client.GetPoseImage(&image)) return Fail(ExitFor(f), f.message);
  // Tested ahead of the decoding, which would otherwise report an empty reply as a bad PNG (5) and
  // not as the status that tells a script to try again (6).
  if (image.buffer.empty()) {
    return Fail(kExitNoSnapshot, "no snapshot yet: " + client.Address() +
                                     " sent an empty image (the application has not taken one); try again");
  }
  // The picture is decoded before any output is opened, so a bad reply leaves an existing file of
  // that name untouched.
  const companion::PngInfo png = companion::DecodePng(image.buffer);
  if (!png.valid) return Fail(kExitNotPng, companion::NotPngMessage(client.Address(), image.buffer, png));
  // A wrong length is worth a note but no failure: the bytes that arrived have decoded as a PNG,
  // and their own count is used from here on.
  if (image.length != static_cast<int32_t>(image.buffer.size())) {
    std::fprintf(stderr, "mrc-companion: note: the reply says %d bytes but carries %zu\n", int(image.length),
                 image.buffer.size());
  }
  char report[160];
  std::snprintf(report, sizeof(report), "%zu bytes, PNG %ux%u (locator texture %dx%d)", image.buffer.size(), png.width,
                png.height, int(image.w), int(image.h));
  if (o.output == "-") {
    // The picture is the output: the report goes to standard error.
    if (!WriteAll(stdout, image.buffer)) {
      return Fail(kExitFailure, std::string("cannot write to standard output: ") + std::strerror(errno));
    }
    std::fprintf(stderr, "mrc-companion: wrote standard output: %s\n", report);
    return kExitOk;
  }
  {
    // "w" empties an existing file at once, so a write that fails later does not bring the old
    // picture back.
    std::FILE* file = std::fopen(o.output.c_str(), "wbe");
    const bool written = file != nullptr && WriteAll(file, image.buffer);
    // Saved right away, since the fclose below may change errno before the message for a failed
    // open or write is built.
    const int error = errno;
    // `written` comes last so that an open file is closed in either case. A close error is
    // reported just when the write had succeeded; after a failed write the earlier error is the
    // one to show.
    if (file != nullptr && std::fclose(file) != 0 && written) {
      return Fail(kExitFailure, "cannot write " + o.output + ": " + std::strerror(errno));
    }
    if (!written) return Fail(kExitFailure, "cannot write " + o.output + ": " + std::strerror(error));
  }
  std::printf("saved %s: %s\n", o.output.c_str(), report);
  return kExitOk;
}

// Makes two calls on one connection and prints after each, so when the second fails the page state
// is already on standard output although the exit status is not 0.
int RunState(CompanionClient& client) {
  int32_t state = 0;
  if (Failure f = client.CheckVRAppState(&state)) return Fail(ExitFor(f), f.message);
  std::printf("page state: %d\n", int(state));
  message::Calibration c;
  bool reported = false;
  if (Failure f = client.GetCalibration(&c, &reported)) return Fail(ExitFor(f), f.message);
  // A service without the call counts as an answer, not a failure: the page state was read, and
  // the status stays 0.
  if (!reported) {
    std::printf("calibration: not reported (the headset's service has no GetCalibration: an older application)\n");
    return kExitOk;
  }
  std::printf(
      "calibration: position %g %g %g, rotation %g %g %g %g (x y z w), offset %g %g %g, fov %g, pitch %g, yaw %g "
      "(degrees), render size %d x %d\n",
      c.position.x, c.position.y, c.position.z, c.rotation.x, c.rotation.y, c.rotation.z, c.rotation.w, c.offset.x,
      c.offset.y, c.offset.z, c.fov, c.pitch, c.yaw, int(c.width), int(c.height));
  // Thrift's __isset tells whether an optional field was in the reply; without this test an absent
  // shift would be printed as if it were a real one.
  if (c.__isset.shift) {
    // Nine significant digits are enough to get the same float back, so the printed values can be
    // given to `command --id 1 --offset` without drifting; the %g used above keeps six.
    std::printf("shift: %.9g %.9g (picture widths, heights: the shift that gives this offset and yaw)\n", c.shift.x,
                c.shift.y);
  } else {
    std::printf("shift: none (no texture size yet, or a yaw no shift gives)\n");
  }
  return kExitOk;
}

int RunCommand(CompanionClient& client, const Options& o) {
  message::CommandData data;
  data.id = o.id;
  // An absent --offset is sent as 0, 0, and so are --fov and --pitch through their defaults. The
  // service cannot tell a value left out from a 0 that was typed.
  data.offset.x = o.offset.size() == 2 ? o.offset[0] : 0;
  data.offset.y = o.offset.size() == 2 ? o.offset[1] : 0;
  data.camera.fov = o.fov;
  data.camera.pitch = o.pitch;
  if (o.move) {
    bool supported = false;
    bool taken = false;
    // A move can fall short in three ways, tested in this order: the call failed, the service does
    // not know moves, or it knows them but did not take this one. `taken` has a meaning only once
    // `supported` is true.
    if (Failure f = client.SendMove(data, &supported, &taken)) return Fail(ExitFor(f), f.message);
    if (!supported) {
      return Fail(kExitFailure, "the service at " + client.Address() +
                                    " takes no moves (an older application): send the values without --move");
    }
    if (!taken) {
      return Fail(kExitFailure, "the headset at " + client.Address() +
                                    " holds no shift to move from yet (no texture size, or a yaw no shift gives)");
    }
    std::printf("sent move %d: offset %g %g, fov %g, pitch %g\n", int(data.id), data.offset.x, data.offset.y,
                data.camera.fov, data.camera.pitch);
    return kExitOk;
  }
  // Unlike a move, a plain command brings back no word on whether the headset took its values; the
  // line printed below repeats what was sent.
  if (Failure f = client.SendCommand(data)) return Fail(ExitFor(f), f.message);
  std::printf("sent command %d: offset %g %g, fov %g, pitch %g\n", int(data.id), data.offset.x, data.offset.y,
              data.camera.fov, data.camera.pitch);
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const int parsed = Parse(argc, argv, &options);
  if (parsed >= 0) return parsed;
  // Rounded up so that a tiny timeout does not become 0: 0.0001 s is 0.1 ms and gives 1, while 2.5
  // s gives 2500.
  const int timeoutMs = static_cast<int>(std::ceil(options.timeoutSeconds * 1000));
  if (options.command == "studio") {
    studio::StudioOptions s;
    s.headsetHost = options.host;
    s.headsetPort = options.port;
    s.timeoutMs = timeoutMs;
    s.listen = options.listen;
    s.profilePath = options.profile;
    // What RunStudio returns becomes the exit status. This branch leaves before the client below
    // is made, so the studio gets the headset's address and timeout to use itself.
    return studio::RunStudio(s);
  }
  CompanionClient client(options.host, options.port, timeoutMs);
  // Connecting is a step of its own ahead of the commands, so a refused or timed-out connection
  // gets its status here, before any of them has printed or written anything.
  if (Failure f = client.Connect()) return Fail(ExitFor(f), f.message);
  if (options.command == "image") return RunImage(client, options);
  if (options.command == "state") return RunState(client);
  // Needs no test: Parse lets four names through, and the other three have been dealt with above.
  // A new command must get its branch before this line, or it would be sent as a `command` with id
  // 0.
  return RunCommand(client, options);
}
