// headset-sim: plays a Unity application on the emulated headset for `./run
// demo`. It embeds the Java VM with the host's Java classes, loads the plugin
// with System.load and drives it as the engine would, for a few seconds.

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "HostApp.h"

namespace {

const char kHelp[] =
    "Usage: headset-sim --out DIR [options]\n"
    "\n"
    "Plays a Unity application on the emulated headset: the plugin loaded by a\n"
    "Java VM, a main loop at the engine's frame rate, a render thread drawing\n"
    "two camera pictures and a locator view, the presentation window on the X\n"
    "display in $DISPLAY, and the MRC service for a companion (mrc-companion).\n"
    "\n"
    "Options:\n"
    "  --out DIR             outputs (DIR/storage stands for /storage/emulated/0)\n"
    "  --seconds S           how long to run (default 10)\n"
    "  --fps N               the engine's frame rate (default 60)\n"
    "  --port P              the service's port (default: a free one)\n"
    "  --port-file FILE      write the service's port to FILE\n"
    "  --await-commands K    after S seconds, run on (at most 60 s more) until K\n"
    "                        companion commands have been applied (it always\n"
    "                        waits for the recenter's report)\n"
    "  --plugin PATH         the plugin (default: the one of this build)\n"
    "  --classes DIR         the host's Java classes (default: this build's)\n"
    "  -h, --help            this help\n"
    "\n"
    "Command codes this application gives meaning to (the plugin gives none):\n"
    "  1 shift  UpdatePosOffset(offset x, offset y): moves the picture by x picture\n"
    "           widths and y picture heights; the plugin saves the configuration\n"
    "  2 lens   UpdateCameraInfo(fov, pitch)\n"
    "  3 pose   SetCameraPose(): the tracked camera's pose becomes the camera pose\n";

bool ParseNumber(const char* text, double min, double max, double* out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  if (*end != '\0' || errno == ERANGE || !std::isfinite(v) || v < min || v > max) return false;
  *out = v;
  return true;
}

int Usage(const std::string& message) {
  std::fprintf(stderr, "headset-sim: %s (see headset-sim --help)\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  HostOptions o;
  o.pluginPath = LUMO_SIM_PLUGIN_PATH;
  o.classPath = LUMO_SIM_JAVA_CLASSES;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    double n = 0;
    if (a == "-h" || a == "--help") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (a == "--out" && v) {
      o.outDir = v;
    } else if (a == "--seconds" && ParseNumber(v, 0.5, 3600, &n)) {
      o.seconds = n;
    } else if (a == "--fps" && ParseNumber(v, 1, 240, &n)) {
      o.fps = int(n);
    } else if (a == "--port" && ParseNumber(v, 1, 65535, &n)) {
      o.port = int(n);
    } else if (a == "--port-file" && v) {
      o.portFile = v;
    } else if (a == "--await-commands" && ParseNumber(v, 0, 1000, &n)) {
      o.awaitCommands = int(n);
    } else if (a == "--plugin" && v) {
      o.pluginPath = v;
    } else if (a == "--classes" && v) {
      o.classPath = v;
    } else {
      return Usage(v ? "bad option or value: " + a + " " + v : "bad option: " + a);
    }
    ++i;
  }
  if (o.outDir.empty()) return Usage("--out DIR is needed");
  return RunHostApp(o);
}
