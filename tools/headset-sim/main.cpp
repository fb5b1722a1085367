// headset-sim: plays a Unity application on the emulated headset for `./run
// demo` and `./run headset`. It embeds the Java VM with the host's Java
// classes, loads the plugin with System.load and drives it as the engine
// would, for a few seconds or until stopped.

#include <malloc.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "HostApp.h"

namespace {

const char kAbout[] =
    "Plays a Unity application on the emulated headset: the plugin loaded by a\n"
    "Java VM, a main loop at the engine's frame rate, a render thread drawing\n"
    "two camera pictures and a locator view, the presentation window on the X\n"
    "display in $DISPLAY, and the MRC service for a companion (mrc-companion).\n"
    "Ctrl-C (SIGINT or SIGTERM) ends the run early; the summary and the\n"
    "outputs are written all the same. The summary gives the frames presented\n"
    "a second, the interval between them (median, p99, longest) and their\n"
    "presentation times (how many, backwards, equal).";

const char kCodes[] =
    "Command codes this application gives meaning to (the plugin gives none):\n"
    "  1 shift  UpdatePosOffset(offset x, offset y): moves the picture by x picture\n"
    "           widths and y picture heights\n"
    "  2 lens   UpdateCameraInfo(fov, pitch)\n"
    "  3 pose   SetCameraPose(): the tracked camera's pose becomes the camera pose\n"
    "The plugin saves the configuration after each. A command with a value that\n"
    "is not finite is dropped.\n"
    "\n"
    "Exit status: 0 done; 1 a part failed (see the summary's PROBLEM lines), or\n"
    "the service's port cannot be bound; 2 wrong command line.";

}  // namespace

int main(int argc, char** argv) {
  // glibc's allocator gives each allocating thread an arena of its own (the
  // VM's, llvmpipe's, the plugin's: some 50 threads), and after the first
  // large free it raises its mmap threshold, so that the snapshot buffers
  // (about 1 MB each, freed on other threads than their own) land in those
  // arenas too. Measured with tools/soak.sh, the process then grows by 3 to
  // 5 MB an hour, all of it in arenas. Two arenas, and large blocks always
  // mapped and returned on free, keep it flat.
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  HostOptions o;
  o.pluginPath = LUMO_SIM_PLUGIN_PATH;
  o.classPath = LUMO_SIM_JAVA_CLASSES;
  o.engineAssembly = LUMO_SIM_ENGINE_ASSEMBLY;
  bool noSnapshots = false;
  bool noRecord = false;

  CLI::App app(kAbout, "headset-sim");
  app.footer(kCodes);
  app.add_option("--out", o.outDir, "outputs (DIR/storage stands for /storage/emulated/0)")
      ->required()
      ->type_name("DIR");
  app.add_option("--seconds", o.seconds, "how long to run; 0: until Ctrl-C")
      ->check(CLI::Range(0.0, 1e7))
      ->capture_default_str();
  app.add_option("--fps", o.fps, "the engine's frame rate")->check(CLI::Range(1, 240))->capture_default_str();
  app.add_option("--port", o.port, "the service's port (default: a free one)")->check(CLI::Range(1, 65535));
  app.add_option("--port-file", o.portFile, "write the service's port to FILE once it listens")->type_name("FILE");
  app.add_option("--await-commands", o.awaitCommands,
                 "after S seconds, run on (at most 60 s more) until K companion commands have been applied "
                 "(it always waits for the recenter's report)")
      ->check(CLI::Range(0, 1000))
      ->type_name("K");
  app.add_option("--await-frames", o.awaitFrames,
                 "after S seconds, run on (at most 60 s more) until N frames have been presented")
      ->check(CLI::Range(0, 100000000))
      ->type_name("N");
  app.add_flag("--no-snapshots", noSnapshots,
               "take no locator snapshot (TakeScreenShot; the locator's view is still drawn), to compare the "
               "render thread's frame times");
  auto* record = app.add_option("--record", o.recordPath,
                                "record every presented frame into FILE, an H.264 .mp4 stamped with each frame's "
                                "presentation time (default: DIR/capture.mp4)")
                     ->type_name("FILE");
  app.add_flag("--no-record", noRecord, "record no video")->excludes(record);
  app.add_option("--record-limit", o.recordLimitMb,
                 "stop recording once the file holds MB megabytes (about 6.5 a minute); the file is finished there "
                 "and plays; 0: no limit")
      ->check(CLI::Range(0.0, 1e9))
      ->type_name("MB")
      ->capture_default_str();
  app.add_flag("--csharp", o.csharp,
               "make the engine's main-thread calls (start-up, each frame, the commands' answers) through the "
               "Unity package's C# bindings in an embedded Mono; the render thread's calls stay native");
  // For trying the log's rotation in a short run; not in the help.
  app.add_option("--log-limit", o.logMaxBytes, "bytes in each of plugin.log and plugin.log.1")
      ->check(CLI::Range(1024L, 1L << 40))
      ->group("");
  app.add_flag("--frame-probe", o.frameProbe,
               "draw each camera as an engine does (a clear and 8 strips, a flush after each) in a colour per "
               "engine frame, issue render event 1 at the start of the next engine frame, and check each presented "
               "frame for strips of different frames; the summary adds the mixed frames and each presentation "
               "time's distance to its engine frame's time");
  bool noFrameEvent = false;
  app.add_flag("--no-frame-event", noFrameEvent,
               "issue no render event 1 (an older engine script): the compositor samples the live camera textures");
  app.add_option("--plugin", o.pluginPath, "the plugin (default: the one of this build)")->type_name("PATH");
  app.add_option("--classes", o.classPath, "the host's Java classes (default: this build's)")->type_name("DIR");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "headset-sim: %s (see headset-sim --help)\n", e.what());
    return 2;
  }
  if (o.seconds > 0 && o.seconds < 0.5) {
    std::fprintf(stderr, "headset-sim: --seconds: at least 0.5, or 0 to run until stopped (see headset-sim --help)\n");
    return 2;
  }
  o.takeSnapshots = !noSnapshots;
  if (noRecord) {
    o.recordPath.clear();
  } else if (o.recordPath.empty()) {
    o.recordPath = o.outDir + "/capture.mp4";
  }
  o.frameEvent = !noFrameEvent;
  // llvmpipe rasterises on the drawing threads themselves, with no
  // rasteriser threads of its own (unless LP_NUM_THREADS says otherwise):
  // with them, a context that starts a new scene may free the fence of one
  // that has just finished while the rasteriser thread that finished it is
  // still signalling it, and on a loaded machine, where that thread can be
  // preempted right there, the process dies in llvmpipe (FenceRaceProbe.cpp
  // shows the race). Read when EGL is initialised, so set before.
  setenv("LP_NUM_THREADS", "0", 0);
  return RunHostApp(o);
}
