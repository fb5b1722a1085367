// The host application, played as a Unity app on the headset plays it: the
// Java side (VM, activity, presentation window), the engine's main thread
// (setup calls, the per-frame loop, the command and recenter callbacks) and
// its render thread (SimRenderer), plus the world around them (the tracking
// simulator: the tracked camera, one recenter).
//
// Threads: Run is the engine's main thread from start to end; the plugin's
// callbacks arrive on it (commands through OnLocatorUpdate, recenters through
// OnMRCUpdate's polling) except capture-info reports, which come from the
// Java thread and touch only atomics.
#pragma once

#include <string>

struct HostOptions {
  std::string outDir;    // outputs; the emulated shared storage is <outDir>/storage
  double seconds = 10;   // how long the application runs; 0: until SIGINT or SIGTERM
  int fps = 60;          // the engine's frame rate
  int port = 0;          // service port; 0 picks a free one
  std::string portFile;  // where the port is written once the service listens, for the companion
  // After `seconds`, the run goes on (at most awaitLimit seconds more) until
  // this many commands have arrived and the recenter has been reported.
  int awaitCommands = 0;
  // ... and until this many frames have been presented.
  uint64_t awaitFrames = 0;
  double awaitLimit = 60;
  std::string pluginPath;  // libLumoMRCTool.so
  std::string classPath;   // the host's Java classes
  int screenWidth = 720;   // the headset's screen, as UpdateScreenSize reports it
  int screenHeight = 1280;
  double renderScale = 0.5;   // camera textures are the render size times this
  double snapshotPeriod = 1;  // seconds between TakeScreenShot calls; 0: none
  bool takeSnapshots = true;  // false: the locator's view is drawn, TakeScreenShot not called
  // Every presented frame into this .mp4 (H.264), as the headset records the
  // presentation surface; empty: no recording.
  std::string recordPath;
  // The recording stops (its file finished, and playable) once it holds this
  // many megabytes (10^6 bytes); 0: no limit.
  double recordLimitMb = 1000;
  // The engine's main-thread calls through the Unity package's C# bindings
  // in an embedded Mono (engineAssembly: EngineScript.cs and the bindings)
  // instead of the C exports.
  bool csharp = false;
  // Render event 1 after each frame's cameras (false: an older engine script).
  bool frameEvent = true;
  // The frame probe (FrameProbe.h): cameras in coloured strips, each presented frame checked.
  bool frameProbe = false;
  std::string engineAssembly;
  // plugin.log and plugin.log.1 hold at most this many bytes each.
  long logMaxBytes = 16L << 20;
};

// Plays the application; returns the process exit status (0: every part
// worked and the outputs are written).
int RunHostApp(const HostOptions& options);
