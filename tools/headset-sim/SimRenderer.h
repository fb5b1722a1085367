// The host engine's render thread. It has an OpenGL ES 3 context of its own
// (a small pbuffer on EGL's default display) and draws, from the capture
// camera's pose of the frame the main thread handed over last, the back
// camera's picture (the room behind the player) and the front camera's (the
// player on the key colour) into textures, and once a second the locator
// camera's view (the whole room with alignment marks), which it then
// snapshots with TakeScreenShot: the snapshot is that texture's only reader.
// It lends its context (a GlContext) to the plugin with render event 0 and
// names the camera textures with SetCameraTexture. Once a frame's cameras are
// drawn it issues render event 1 where it costs least: right after a frame
// drawn with glFinish (nothing left for the copy to wait for), or, in the
// frame probe's mode, which draws as an engine does (strips and flushes, no
// glFinish; FrameProbe.h), at the start of the engine's next frame.
//
// Threads: Start, Submit, Pause and Stop are the main thread's; every EGL and
// GL call is the render thread's. Ownership: the render thread makes and
// releases the context, its surface, the textures, framebuffers and program.
// The EGL display is never terminated: on Mesa that would end the plugin's
// context as well (the display counts no references).
#pragma once

#include <GLES3/gl3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "FrameStats.h"

class GlContext;

// What a frame is drawn from: the capture camera's pose (x y z; quaternion
// x y z w) in the application's frame, its vertical field of view and the
// frame's time.
struct CameraView {
  float position[3] = {0, 0, 0};
  float orientation[4] = {0, 0, 0, 1};
  float fovDegrees = 60;
  double seconds = 0;
};

class SimRenderer {
 public:
  struct Config {
    int cameraWidth = 360;  // the two camera textures
    int cameraHeight = 640;
    int locatorWidth = 360;  // the locator texture
    int locatorHeight = 640;
    // Camera pictures drawn per second at most: more than the compositor's 25,
    // so that each of its deadlines finds a new one.
    double pictureFps = 30;
    double snapshotPeriod = 1.0;  // seconds between TakeScreenShot calls; 0: none
    // False draws the locator's view as often but takes no snapshot: the
    // same rendering, so frame times show what TakeScreenShot itself costs.
    bool takeSnapshots = true;
    // Where each frame's time (draw and snapshot) and each TakeScreenShot's
    // cost go, timed from `start`; none when null.
    FrameStats* frameStats = nullptr;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    int colorSpace = 0;  // SetCameraTexture's selector (1 asks for sRGB)
    // Render event 1 once a frame's cameras are complete; false plays an
    // older engine script, which never issues it.
    bool frameEvent = true;
    // The frame probe's cameras: a clear and 8 strips with flushes, coloured per frame.
    bool frameProbe = false;
    double engineFrameSeconds = 1.0 / 60;  // the engine's frame, after which the probe's event 1 comes
    // Run on the render thread just before it ends (the plugin attaches it to
    // the Java VM on the first render event and never detaches it).
    std::function<void()> atThreadExit;
  };
  struct Stats {
    uint64_t frames = 0;
    uint64_t snapshots = 0;
    uint64_t dropped = 0;  // frames replaced by a newer one before they were drawn
    double drawMsTotal = 0;
  };

  explicit SimRenderer(const Config& config);
  ~SimRenderer();
  SimRenderer(const SimRenderer&) = delete;
  SimRenderer& operator=(const SimRenderer&) = delete;

  // Starts the render thread and waits until it has made its context and
  // textures, drawn `first`, issued render event 0 and named the camera
  // textures. False (and `error`) when it could not.
  bool Start(const CameraView& first, std::string* error);
  GLuint locatorTexture() const { return locatorTexture_.load(); }
  GLuint backTexture() const { return backTexture_.load(); }
  GLuint frontTexture() const { return frontTexture_.load(); }

  // Hands over the next frame without waiting: the render thread draws the
  // latest one it has been given, at most pictureFps times a second; a frame
  // it has not started when the next arrives is dropped.
  void Submit(const CameraView& view);
  // No more frames; the textures stay, since the compositor may still sample them.
  void Pause();
  // Releases every GL and EGL object on the render thread and ends it.
  void Stop();

  Stats stats() const;

 private:
  void Run(CameraView first);
  bool InitGl(std::string* error);
  void Draw(const CameraView& view, bool withLocator);
  void DrawProbeCamera(int camera, uint64_t frame, int width, int height);
  // Frame `frame`'s cameras are complete: render event 1 (unless off), noted for the probe.
  void CompleteFrame(uint64_t frame);
  void ReleaseGl();

  const Config config_;
  std::thread thread_;

  mutable std::mutex mutex_;  // guards the fields up to stop_
  std::condition_variable changed_;
  bool startDone_ = false;
  std::string startError_;
  bool hasFrame_ = false;
  CameraView next_;
  double nextPictureDue_ = -1e9;
  uint64_t framesDropped_ = 0;
  bool paused_ = false;
  bool stop_ = false;

  std::atomic<GLuint> backTexture_{0};
  std::atomic<GLuint> frontTexture_{0};
  std::atomic<GLuint> locatorTexture_{0};
  std::atomic<uint64_t> frames_{0};
  std::atomic<uint64_t> snapshots_{0};
  std::atomic<int64_t> drawNsTotal_{0};

  // Render thread only.
  std::unique_ptr<GlContext> gl_;
  struct Program {
    GLuint id = 0;
    GLint camPos = -1, camRot = -1, tanHalfFov = -1, aspect = -1, time = -1, key = -1;
  };
  Program programs_[3];      // back, front, locator
  GLuint probeProgram_ = 0;  // the probe's flat colour
  GLint probeColour_ = -1;
  GLuint vao_ = 0;
  GLuint textures_[3] = {0, 0, 0};  // back, front, locator
  GLuint framebuffers_[3] = {0, 0, 0};
  double lastSnapshot_ = -1e9;
};
