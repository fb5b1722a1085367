/*
 * Draws a small animated scene into three textures on a thread of its own, playing the part of an
 * engine's render thread for the plugin. Start launches Run and waits until GL is set up and a
 * first picture is complete; after that Submit leaves the newest camera view in a single slot, and
 * Run takes it, calls Draw, and reports the picture through CompleteFrame. The slot and the flags
 * are shared under one mutex with a condition variable, while the frame counters can be read
 * without it. The GL objects are made, used and deleted on the render thread, where the context is
 * current. With the frame probe on, both cameras show flat numbered colours instead of the scene.
 */
#include "SimRenderer.h"

#include <EGL/egl.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "FrameProbe.h"
#include "GlContext.h"
#include "LumoMRCTool.h"

namespace {

// These values index the textures, framebuffers, programs and sizes, and InitGl also compiles them
// into the fragment shader as MODE. Changing one means changing the shader's MODE tests with it.
enum Target { kBack = 0, kFront = 1, kLocator = 2 };

// The key colour the front camera is cleared with: the plugin's front-cull
// colour, which a recorder keys out (GetFrontCullColor: 22, 255, 39).
constexpr float kKey[3] = {22 / 255.0f, 255 / 255.0f, 39 / 255.0f};

// One triangle that covers the viewport; no vertex buffer needed.
const char kVertexShader[] = R"(#version 300 es
out vec2 vUv;
void main() {
  vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
  vUv = p;
  gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
}
)";

// The frame probe's strips: one flat colour.
const char kProbeFragmentShader[] = R"(#version 300 es
precision mediump float;
uniform vec3 uColour;
out vec4 fragColor;
void main() { fragColor = vec4(uColour, 1.0); }
)";

// A small room traced analytically: a tiled floor with the play-area ring,
// eight coloured pillars, a drone circling the player, and the player
// (capsules and a sphere) waving. Unity's axes: x right, y up, z forward.
// Compiled three times, once per picture (MODE 0 back camera, 1 front camera,
// 2 locator). A software rasteriser runs every branch for every pixel, so
// each program holds only what its picture needs, the tests only keep the
// nearest hit, and shading happens once, after them.
const char kFragmentShader[] = R"(
precision highp float;
in vec2 vUv;
out vec4 fragColor;
uniform vec3 uCamPos;
uniform vec4 uCamRot;
uniform float uTanHalfFov;
uniform float uAspect;
uniform float uTime;
uniform vec3 uKey;

const float NOHIT = 1e9;
const vec3 SUN = vec3(-0.4319, 0.7679, 0.4319);  // unit
// Eight pillars on a circle of 4.5 m about the player, 45 degrees apart.
const vec2 PILLARS[8] = vec2[8](vec2(1.722, 4.157), vec2(4.157, 1.722), vec2(4.157, -1.722), vec2(1.722, -4.157),
                                vec2(-1.722, -4.157), vec2(-4.157, -1.722), vec2(-4.157, 1.722), vec2(-1.722, 4.157));
const float PILLAR_R = 0.22;
const float PILLAR_H = 2.2;

vec3 rotateByQuat(vec4 q, vec3 v) { return v + 2.0 * cross(q.xyz, cross(q.xyz, v) + q.w * v); }

vec3 hsv(float h, float s, float v) {
  vec3 k = clamp(abs(mod(h * 6.0 + vec3(0.0, 4.0, 2.0), 6.0) - 3.0) - 1.0, 0.0, 1.0);
  return v * mix(vec3(1.0), k, s);
}

float light(vec3 n) { return 0.32 + 0.75 * max(dot(n, SUN), 0.0); }

float hitSphere(vec3 ro, vec3 rd, vec3 c, float r) {
  vec3 oc = ro - c;
  float b = dot(oc, rd);
  float h = b * b - dot(oc, oc) + r * r;
  float t = -b - sqrt(max(h, 0.0));
  return h >= 0.0 && t > 0.0 ? t : NOHIT;
}

// Nearest entry into the capsule from pa to pb of radius r, or NOHIT.
float hitCapsule(vec3 ro, vec3 rd, vec3 pa, vec3 pb, float r) {
  vec3 ba = pb - pa;
  vec3 oa = ro - pa;
  float baba = dot(ba, ba);
  float bard = dot(ba, rd);
  float baoa = dot(ba, oa);
  float a = baba - bard * bard;
  float b = baba * dot(rd, oa) - baoa * bard;
  float c = baba * dot(oa, oa) - baoa * baoa - r * r * baba;
  float h = b * b - a * c;
  float t = (-b - sqrt(max(h, 0.0))) / a;
  float y = baoa + t * bard;
  // Outside the side: the cap sphere at the nearer end.
  vec3 oc = y <= 0.0 ? oa : ro - pb;
  float bc = dot(rd, oc);
  float hc = bc * bc - dot(oc, oc) + r * r;
  float tc = -bc - sqrt(max(hc, 0.0));
  float side = y > 0.0 && y < baba ? t : (hc > 0.0 ? tc : NOHIT);
  return h >= 0.0 && side > 0.0 ? side : NOHIT;
}

float playerX() { return 0.15 * sin(uTime * 1.1); }

// The player: nearest hit and its shaded colour.
float hitPlayer(vec3 ro, vec3 rd, out vec3 colour) {
  float bx = playerX();
  float stride = 0.07 * sin(uTime * 2.2);
  float wave = 2.35 + 0.45 * sin(uTime * 5.0);  // the right arm waves above the shoulder
  vec3 shoulder = vec3(bx + 0.23, 1.33, 0.0);
  vec3 pa[5] = vec3[5](vec3(bx, 0.98, 0.0), vec3(bx - 0.09, 0.88, 0.0), vec3(bx + 0.09, 0.88, 0.0),
                       vec3(bx - 0.23, 1.33, 0.0), shoulder);
  vec3 pb[5] = vec3[5](vec3(bx, 1.36, 0.0), vec3(bx - 0.11, 0.09, stride), vec3(bx + 0.11, 0.09, -stride),
                       vec3(bx - 0.31, 0.9, 0.05 * sin(uTime * 2.2)), shoulder + 0.5 * vec3(sin(wave), -cos(wave), 0.0));
  float radius[5] = float[5](0.16, 0.07, 0.07, 0.055, 0.055);
  float best = NOHIT;
  vec3 a = pa[0];
  vec3 b = pb[0];
  float r = radius[0];
  float trousers = 0.0;
  for (int i = 0; i < 5; ++i) {
    float t = hitCapsule(ro, rd, pa[i], pb[i], radius[i]);
    bool nearer = t < best;
    best = nearer ? t : best;
    a = nearer ? pa[i] : a;
    b = nearer ? pb[i] : b;
    r = nearer ? radius[i] : r;
    trousers = nearer ? ((i == 1 || i == 2) ? 1.0 : 0.0) : trousers;
  }
  vec3 p = ro + rd * best;
  vec3 ba = b - a;
  vec3 n = (p - a - clamp(dot(p - a, ba) / dot(ba, ba), 0.0, 1.0) * ba) / r;
  colour = mix(vec3(0.95, 0.45, 0.12), vec3(0.16, 0.2, 0.48), trousers);
  vec3 head = vec3(bx, 1.6, 0.0);
  float th = hitSphere(ro, rd, head, 0.12);
  if (th < best) {
    best = th;
    n = (ro + rd * th - head) / 0.12;
    colour = vec3(0.96, 0.78, 0.62);
  }
  colour *= light(n);
  return best;
}

vec3 sky(vec3 rd) {
  vec3 col = mix(vec3(0.62, 0.78, 0.95), vec3(0.16, 0.32, 0.68), clamp(rd.y * 1.6, 0.0, 1.0));
  float s = max(dot(rd, SUN), 0.0);
  float s4 = (s * s) * (s * s);
  float glow = s4 * s4 * s4;  // s^12
  return col + vec3(1.0, 0.85, 0.55) * (0.2 * glow + 2.0 * smoothstep(0.9990, 0.9996, s));
}

// The room without the player: floor, pillars, drone, sky.
vec3 room(vec3 ro, vec3 rd, out float tHit) {
  vec3 skyCol = sky(rd);
  // Floor.
  float tFloor = rd.y < -1e-4 ? -ro.y / rd.y : NOHIT;
  vec3 p = ro + rd * min(tFloor, 1e4);
  float tile = mod(floor(p.x) + floor(p.z), 2.0);
  vec3 col = mix(vec3(0.58, 0.59, 0.63), vec3(0.43, 0.44, 0.49), tile);
  col = mix(col, vec3(0.1, 0.85, 0.95), smoothstep(0.035, 0.015, abs(length(p.xz) - 1.5)));
  col *= (1.0 - 0.35 * smoothstep(0.5, 0.05, length(p.xz - vec2(playerX(), 0.0)))) * light(vec3(0.0, 1.0, 0.0));
  tHit = tFloor;
  // Pillars: the nearest side hit.
  vec2 d = rd.xz;
  float invA = 1.0 / max(dot(d, d), 1e-8);
  float tPillar = NOHIT;
  float index = 0.0;
  vec2 centre = PILLARS[0];
  for (int i = 0; i < 8; ++i) {
    vec2 o = ro.xz - PILLARS[i];
    float b = dot(o, d);
    float disc = b * b - dot(d, d) * (dot(o, o) - PILLAR_R * PILLAR_R);
    float t = (-b - sqrt(max(disc, 0.0))) * invA;
    float y = ro.y + t * rd.y;
    bool nearer = disc >= 0.0 && t > 0.0 && y > 0.0 && y < PILLAR_H && t < tPillar;
    tPillar = nearer ? t : tPillar;
    index = nearer ? float(i) : index;
    centre = nearer ? PILLARS[i] : centre;
  }
  if (tPillar < tHit) {
    vec2 q = (ro.xz + d * tPillar - centre) / PILLAR_R;
    col = hsv(index / 8.0, 0.7, 0.92) * light(vec3(q.x, 0.0, q.y));
    tHit = tPillar;
  }
  // The drone.
  float orbit = uTime * 0.6;
  vec3 drone = vec3(2.6 * sin(orbit), 2.1 + 0.2 * sin(uTime * 1.7), 2.6 * cos(orbit));
  float tDrone = hitSphere(ro, rd, drone, 0.16);
  if (tDrone < tHit) {
    vec3 n = (ro + rd * tDrone - drone) / 0.16;
    col = vec3(1.0, 0.92, 0.35) * (0.6 + 0.5 * max(dot(n, -rd), 0.0));
    tHit = tDrone;
  }
  return tHit < NOHIT ? mix(col, skyCol, 1.0 - exp(-0.025 * tHit)) : skyCol;
}

float lineMask(float coord, float at, float width) { return step(abs(coord - at), width); }

void main() {
  vec2 ndc = vUv * 2.0 - 1.0;
  vec3 rd = normalize(rotateByQuat(uCamRot, vec3(ndc.x * uTanHalfFov * uAspect, ndc.y * uTanHalfFov, 1.0)));
  vec3 ro = uCamPos;
#if MODE == 1
  vec3 figure;
  float tPlayer = hitPlayer(ro, rd, figure);
  fragColor = vec4(tPlayer < NOHIT ? figure : uKey, 1.0);
#else
  float tRoom;
  vec3 col = room(ro, rd, tRoom);
#if MODE == 2
  vec3 figure;
  float tPlayer = hitPlayer(ro, rd, figure);
  col = tPlayer < tRoom ? figure : col;
  // Alignment marks: thirds, a centre cross and a frame.
  vec2 px = fwidth(vUv);
  float marks = max(max(lineMask(vUv.x, 1.0 / 3.0, px.x), lineMask(vUv.x, 2.0 / 3.0, px.x)),
                    max(lineMask(vUv.y, 1.0 / 3.0, px.y), lineMask(vUv.y, 2.0 / 3.0, px.y)));
  col = mix(col, vec3(1.0), 0.45 * marks);
  float cross = max(lineMask(vUv.x, 0.5, px.x * 1.5) * step(abs(vUv.y - 0.5), 0.04),
                    lineMask(vUv.y, 0.5, px.y * 1.5) * step(abs(vUv.x - 0.5), 0.04 / uAspect * 0.5));
  col = mix(col, vec3(1.0, 0.2, 0.2), cross);
  float frame = max(step(vUv.x, 3.0 * px.x) + step(1.0 - 3.0 * px.x, vUv.x),
                    step(vUv.y, 3.0 * px.y) + step(1.0 - 3.0 * px.y, vUv.y));
  col = mix(col, vec3(1.0, 0.85, 0.1), min(frame, 1.0));
#endif
  fragColor = vec4(col, 1.0);
#endif
}
)";

// The part of a picture of `width` x `height` pixels in which the player can
// appear (the scissor box of the front camera, which is the key colour
// elsewhere): the corners of a box around the player, as the shader moves
// and animates it, projected through the camera; the whole picture when a
// corner lies behind the camera.
void PlayerBox(const CameraView& view, const float q[4], float tanHalfFov, int width, int height, int box[4]) {
  // The whole picture is the answer until all eight corners have been projected, so the early
  // return below needs no further work.
  box[0] = 0;
  box[1] = 0;
  box[2] = width;
  box[3] = height;
  const float bx = 0.15f * std::sin(static_cast<float>(view.seconds) * 1.1f);  // playerX() in the shader
  const float aspect = float(width) / float(height);
  float minX = 1e9f, minY = 1e9f, maxX = -1e9f, maxY = -1e9f;
  for (int corner = 0; corner < 8; ++corner) {
    // The box must enclose the figure in each pose of the shader. The waving arm, for example,
    // gets no higher than about 1.33 + 0.47 + 0.055 = 1.86, below 1.95, and no further right than
    // about 0.23 + 0.47 + 0.055 = 0.76, within 0.85. A larger movement in hitPlayer needs a larger
    // box here, or the figure is cut off.
    const float p[3] = {bx + ((corner & 1) ? 0.85f : -0.5f), (corner & 2) ? 1.95f : -0.05f,
                        (corner & 4) ? 0.3f : -0.3f};
    // Into the camera's axes: the conjugate rotation of (p - camera).
    const float v[3] = {p[0] - view.position[0], p[1] - view.position[1], p[2] - view.position[2]};
    // Negating the vector part gives the inverse rotation for a unit quaternion only; Draw
    // normalises q before it calls this. The steps below are the shader's rotateByQuat written
    // out.
    const float u[3] = {-q[0], -q[1], -q[2]};
    const float w = q[3];
    const float uv[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    const float t[3] = {uv[0] + w * v[0], uv[1] + w * v[1], uv[2] + w * v[2]};
    const float ut[3] = {u[1] * t[2] - u[2] * t[1], u[2] * t[0] - u[0] * t[2], u[0] * t[1] - u[1] * t[0]};
    const float local[3] = {v[0] + 2 * ut[0], v[1] + 2 * ut[1], v[2] + 2 * ut[2]};
    // The projection divides by this depth, so a corner at or behind the camera, or closer than
    // 0.05, has no usable position.
    if (local[2] < 0.05f) return;
    // The reverse of how the shader builds its rays, where ndc.x is scaled by tanHalfFov and the
    // aspect. With tanHalfFov 1 and aspect 2, a corner at x = 1 and depth 2 lands at 1 / (2 * 1 *
    // 2) = 0.25.
    const float x = local[0] / (local[2] * tanHalfFov * aspect);
    const float y = local[1] / (local[2] * tanHalfFov);
    minX = std::min(minX, x);
    maxX = std::max(maxX, x);
    minY = std::min(minY, y);
    maxY = std::max(maxY, y);
  }
  auto toPixel = [](float ndc, int size) {
    // Maps -1..1 to 0..size and clamps what lies outside: 0.25 in a width of 1920 gives 1.25 * 0.5
    // * 1920 = 1200, and -3 gives 0.
    return std::max(0, std::min(size, static_cast<int>(std::floor((ndc + 1) * 0.5f * size))));
  };
  // Widened by a couple of pixels on each side against rounding. Edges at 100 and 200 become 98
  // and 203, a width of 105. A figure wholly outside the picture leaves a strip two or three
  // pixels wide, where the shader finds no hit and writes the key colour.
  const int x0 = std::max(0, toPixel(minX, width) - 2);
  const int y0 = std::max(0, toPixel(minY, height) - 2);
  const int x1 = std::min(width, toPixel(maxX, width) + 3);
  const int y1 = std::min(height, toPixel(maxY, height) + 3);
  box[0] = x0;
  box[1] = y0;
  box[2] = std::max(0, x1 - x0);
  box[3] = std::max(0, y1 - y0);
}

int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The header goes in front of the source because the #version line has to come first. The scene's
// fragment shader has no such line and gets it from InitGl; the other shaders carry their own and
// are passed an empty header. Returns 0 with the error filled in on failure; otherwise the caller
// owns the shader.
GLuint Compile(GLenum type, const char* header, const char* source, std::string* error) {
  GLuint shader = glCreateShader(type);
  const char* parts[2] = {header, source};
  glShaderSource(shader, 2, parts, nullptr);
  glCompileShader(shader);
  GLint ok = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    char log[1024] = {0};
    glGetShaderInfoLog(shader, sizeof(log), nullptr, log);
    *error = std::string("scene shader does not compile: ") + log;
    glDeleteShader(shader);
    return 0;
  }
  return shader;
}

}  // namespace

namespace {

double SecondsSince(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

double MsSince(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

SimRenderer::SimRenderer(const Config& config) : config_(config) {}

// The thread has to be joined before its std::thread member is destroyed, or the program is
// terminated.
SimRenderer::~SimRenderer() { Stop(); }

bool SimRenderer::Start(const CameraView& first, std::string* error) {
  // The view is copied into the thread, so the caller's object need not outlive this call.
  thread_ = std::thread(&SimRenderer::Run, this, first);
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return startDone_; });
  if (!startError_.empty()) {
    *error = startError_;
    // Stop locks the same mutex, so holding it here would deadlock. The thread still has to be
    // stopped after a failed set-up, because Run stays in its loop until told to end.
    lock.unlock();
    Stop();
    return false;
  }
  return true;
}

// Does not wait for the render thread beyond the short lock, so a slow picture does not hold up
// the caller.
void SimRenderer::Submit(const CameraView& view) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stop_ || paused_) return;
  // Picture k is due at k / pictureFps: on average pictureFps a second
  // whatever the engine's frame rate, without catching up after a stall.
  if (view.seconds < nextPictureDue_) return;
  const double period = 1.0 / config_.pictureFps;
  // At 25 pictures a second the period is 0.04. With a picture due at 1.00, a view at 1.01 moves
  // the due time to 1.04, which keeps the rhythm. A view at 1.30 when 1.04 was due sets it to
  // 1.30, so the missed pictures are not made up.
  nextPictureDue_ = nextPictureDue_ + period < view.seconds ? view.seconds : nextPictureDue_ + period;
  // A slot that is still full means the render thread never took that view; it is replaced by the
  // newer one and counted as dropped.
  if (hasFrame_) ++framesDropped_;
  next_ = view;
  hasFrame_ = true;
  changed_.notify_all();
}

// Returns at once: a picture already being drawn is finished, and a pending probe event still goes
// out at its time. A view left in the slot stays undrawn while paused_ is set.
void SimRenderer::Pause() {
  std::lock_guard<std::mutex> lock(mutex_);
  paused_ = true;
  changed_.notify_all();
}

// Can be called more than once, since a joined thread is no longer joinable. It must not run on
// the render thread, which would then join itself. A view still in the slot and a probe event
// still pending are given up.
void SimRenderer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

// The counters are read one by one while the thread may be drawing, so they can belong to slightly
// different moments. The frame count and the draw time include the first picture made during
// Start.
SimRenderer::Stats SimRenderer::stats() const {
  Stats s;
  s.frames = frames_.load();
  s.snapshots = snapshots_.load();
  s.drawMsTotal = double(drawNsTotal_.load()) / 1e6;
  std::lock_guard<std::mutex> lock(mutex_);
  s.dropped = framesDropped_;
  return s;
}

void SimRenderer::Run(CameraView first) {
  std::string error;
  const bool ready = InitGl(&error);
  if (ready) {
    // Drawn with the locator view, so that all three textures hold a picture from the start. Draw
    // numbers this frame 0 and raises the counter to 1, which is why CompleteFrame gets 0 below.
    Draw(first, true);
    // Lend the context to the plugin and name the camera textures, as an
    // engine's render thread does once its render targets exist.
    GetRenderEventFunc()(0);
    SetCameraTexture(int(textures_[kBack]), int(textures_[kFront]), config_.colorSpace);
    // The first frame is complete before the recording starts, so that the
    // compositor's first frame is already a copy.
    CompleteFrame(0);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set on failure too, otherwise Start would wait forever; the error text tells the two cases
    // apart.
    startDone_ = true;
    startError_ = ready ? "" : error;
    changed_.notify_all();
  }
  // The probe's render event 1 for the frame drawn last, due at the start of the engine's next frame.
  bool eventPending = false;
  uint64_t pendingFrame = 0;
  auto eventDue = std::chrono::steady_clock::now();
  for (;;) {
    CameraView view;
    bool draw = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      const auto frameWaiting = [this] { return stop_ || (hasFrame_ && !paused_); };
      if (eventPending) {
        // Wakes at the due time or when a view arrives earlier. Either way the pending event is
        // sent before the next Draw starts to overwrite the textures it announces.
        changed_.wait_until(lock, eventDue, frameWaiting);
      } else {
        changed_.wait(lock, frameWaiting);
      }
      if (stop_) break;
      draw = hasFrame_ && !paused_;
      if (draw) {
        // Copied out under the lock, so that drawing runs without it and Submit can fill the slot
        // again in the meantime.
        view = next_;
        hasFrame_ = false;
        changed_.notify_all();
      }
    }
    if (eventPending) {
      eventPending = false;
      CompleteFrame(pendingFrame);
    }
    // After a failed set-up there is nothing to draw with, and the loop merely waits for Stop.
    if (!ready || !draw) continue;
    // The locator texture is only ever read by the snapshot: its view is
    // drawn for the frames that take one. The snapshot reads it back on this
    // thread, in this context, as the plugin requires.
    const bool snapshot = config_.snapshotPeriod > 0 && view.seconds - lastSnapshot_ >= config_.snapshotPeriod;
    const auto frameStart = std::chrono::steady_clock::now();
    // Read before Draw, which raises the counter: this is the number the probe colours are made
    // from, and CompleteFrame has to report the same one.
    const uint64_t frame = frames_.load();
    Draw(view, snapshot);
    if (config_.frameProbe) {
      // With the probe, completion is put off until engineFrameSeconds after the drawing calls
      // have returned.
      eventPending = true;
      pendingFrame = frame;
      eventDue = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                        std::chrono::duration<double>(config_.engineFrameSeconds));
    } else {
      CompleteFrame(frame);
    }
    // Moved on even when takeSnapshots is off, so the locator view is still drawn once per period
    // and not for each picture after the first period has passed.
    if (snapshot) lastSnapshot_ = view.seconds;
    if (snapshot && config_.takeSnapshots) {
      const auto shotStart = std::chrono::steady_clock::now();
      TakeScreenShot();
      if (config_.frameStats != nullptr) {
        config_.frameStats->Record(FrameStats::kSnapshot, SecondsSince(config_.start, shotStart),
                                   MsSince(shotStart, std::chrono::steady_clock::now()));
      }
      snapshots_.fetch_add(1);
    }
    if (config_.frameStats != nullptr) {
      // The time recorded here runs from before Draw and so contains the snapshot, which is also
      // recorded by itself. A completion put off for the probe is not part of it.
      config_.frameStats->Record(FrameStats::kRender, SecondsSince(config_.start, frameStart),
                                 MsSince(frameStart, std::chrono::steady_clock::now()));
    }
  }
  ReleaseGl();
  // Called last on this thread, after the GL context object has been destroyed.
  if (config_.atThreadExit) config_.atThreadExit();
}

// Must run on the thread that will draw, since the context becomes current there. On failure the
// objects already stored in members are left as they are, for ReleaseGl to delete at the end of
// Run.
bool SimRenderer::InitGl(std::string* error) {
  gl_ = std::make_unique<GlContext>();
  if (!gl_->ok()) {
    *error = "the render thread: " + gl_->error();
    return false;
  }

  for (int i = 0; i < 3; ++i) {
    Program& p = programs_[i];
    const std::string header = "#version 300 es\n#define MODE " + std::to_string(i) + "\n";
    GLuint vs = Compile(GL_VERTEX_SHADER, "", kVertexShader, error);
    // Skipped when the vertex shader failed, so that its message is not overwritten by a second
    // one.
    GLuint fs = vs ? Compile(GL_FRAGMENT_SHADER, header.c_str(), kFragmentShader, error) : 0;
    if (vs == 0 || fs == 0) {
      if (vs) glDeleteShader(vs);
      return false;
    }
    p.id = glCreateProgram();
    glAttachShader(p.id, vs);
    glAttachShader(p.id, fs);
    glLinkProgram(p.id);
    // Shaders attached to a program are only marked here; GL frees them together with the program.
    glDeleteShader(vs);
    glDeleteShader(fs);
    GLint linked = 0;
    glGetProgramiv(p.id, GL_LINK_STATUS, &linked);
    if (!linked) {
      *error = "scene program does not link";
      return false;
    }
    // A uniform that a MODE does not use, such as uKey outside the front camera, gives location
    // -1. GL ignores values set at -1, so Draw can set the same uniforms for each program.
    p.camPos = glGetUniformLocation(p.id, "uCamPos");
    p.camRot = glGetUniformLocation(p.id, "uCamRot");
    p.tanHalfFov = glGetUniformLocation(p.id, "uTanHalfFov");
    p.aspect = glGetUniformLocation(p.id, "uAspect");
    p.time = glGetUniformLocation(p.id, "uTime");
    p.key = glGetUniformLocation(p.id, "uKey");
  }
  if (config_.frameProbe) {
    GLuint vs = Compile(GL_VERTEX_SHADER, "", kVertexShader, error);
    GLuint fs = vs ? Compile(GL_FRAGMENT_SHADER, "", kProbeFragmentShader, error) : 0;
    if (vs == 0 || fs == 0) {
      if (vs) glDeleteShader(vs);
      return false;
    }
    probeProgram_ = glCreateProgram();
    glAttachShader(probeProgram_, vs);
    glAttachShader(probeProgram_, fs);
    glLinkProgram(probeProgram_);
    glDeleteShader(vs);
    glDeleteShader(fs);
    GLint linked = 0;
    glGetProgramiv(probeProgram_, GL_LINK_STATUS, &linked);
    if (!linked) {
      *error = "probe program does not link";
      return false;
    }
    probeColour_ = glGetUniformLocation(probeProgram_, "uColour");
  }
  glGenVertexArrays(1, &vao_);

  const int sizes[3][2] = {{config_.cameraWidth, config_.cameraHeight},
                           {config_.cameraWidth, config_.cameraHeight},
                           {config_.locatorWidth, config_.locatorHeight}};
  glGenTextures(3, textures_);
  glGenFramebuffers(3, framebuffers_);
  for (int i = 0; i < 3; ++i) {
    glBindTexture(GL_TEXTURE_2D, textures_[i]);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // The textures have a single level. The default minifying filter expects mipmaps and would
    // leave them incomplete for whoever samples them.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, sizes[i][0], sizes[i][1], 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffers_[i]);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, textures_[i], 0);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
      *error = "a render-target framebuffer is incomplete";
      return false;
    }
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  backTexture_ = textures_[kBack];
  frontTexture_ = textures_[kFront];
  locatorTexture_ = textures_[kLocator];
  return true;
}

void SimRenderer::Draw(const CameraView& view, bool withLocator) {
  const int64_t start = NowNs();
  float q[4] = {view.orientation[0], view.orientation[1], view.orientation[2], view.orientation[3]};
  const float length = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  // PlayerBox and the shader both need a unit quaternion: (0, 0, 0, 2) becomes (0, 0, 0, 1). An
  // all-zero orientation cannot be scaled and is replaced by no rotation at all.
  for (float& c : q) c = length > 0 ? c / length : 0;
  if (length == 0) q[3] = 1;
  // Half the vertical angle: 90 degrees gives tan 45 = 1. The horizontal extent follows from it
  // through the aspect.
  const float tanHalfFov = std::tan(view.fovDegrees * 0.5f * 3.14159265f / 180.0f);

  glBindVertexArray(vao_);
  const int sizes[3][2] = {{config_.cameraWidth, config_.cameraHeight},
                           {config_.cameraWidth, config_.cameraHeight},
                           {config_.locatorWidth, config_.locatorHeight}};
  const uint64_t frame = frames_.load();
  for (int i = 0; i < 3; ++i) {
    if (i == kLocator && !withLocator) continue;
    // The probe takes over the two camera pictures only; the locator keeps showing the scene, so
    // snapshots look the same with it.
    if (config_.frameProbe && i != kLocator) {
      DrawProbeCamera(i, frame, sizes[i][0], sizes[i][1]);
      continue;
    }
    const Program& p = programs_[i];
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffers_[i]);
    glViewport(0, 0, sizes[i][0], sizes[i][1]);
    if (i == kFront) {
      // The key colour everywhere, the player traced only where it can be.
      glClearColor(kKey[0], kKey[1], kKey[2], 1);
      // Must come before the scissor test is enabled, because glClear obeys it and would leave the
      // previous picture standing outside the box.
      glClear(GL_COLOR_BUFFER_BIT);
      int box[4];
      PlayerBox(view, q, tanHalfFov, sizes[i][0], sizes[i][1], box);
      glEnable(GL_SCISSOR_TEST);
      glScissor(box[0], box[1], box[2], box[3]);
    }
    glUseProgram(p.id);
    glUniform3f(p.camPos, view.position[0], view.position[1], view.position[2]);
    glUniform4f(p.camRot, q[0], q[1], q[2], q[3]);
    glUniform1f(p.tanHalfFov, tanHalfFov);
    glUniform1f(p.time, static_cast<float>(view.seconds));
    glUniform3f(p.key, kKey[0], kKey[1], kKey[2]);
    glUniform1f(p.aspect, float(sizes[i][0]) / float(sizes[i][1]));
    glDrawArrays(GL_TRIANGLES, 0, 3);
    // Switched off after each target, as the scissor state would otherwise carry over to the next
    // clear and draw in this context.
    glDisable(GL_SCISSOR_TEST);
  }
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  // Without render event 1 the compositor samples these textures from its
  // own context: they must be complete before it can see them. The probe
  // draws as an engine does, with flushes only.
  if (!config_.frameProbe) glFinish();
  frames_.fetch_add(1);
  // Without the probe this includes the wait in glFinish, so it covers the finished drawing. With
  // the probe it covers issuing the commands and the pauses between strips, not their completion.
  drawNsTotal_.fetch_add(NowNs() - start);
}

// Fills the picture with the "not drawn" colour and then covers it strip by strip, from the bottom
// row up, with the colour of this frame and camera. A copy taken too early therefore shows the
// first colour in the strips that were not yet reached.
void SimRenderer::DrawProbeCamera(int camera, uint64_t frame, int width, int height) {
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffers_[camera]);
  glViewport(0, 0, width, height);
  float colour[3];
  frameprobe::NotDrawnColour(colour);
  glClearColor(colour[0], colour[1], colour[2], 1);
  glClear(GL_COLOR_BUFFER_BIT);
  // Sends the clear off by itself, so that it is not held back and submitted together with the
  // first strip.
  glFlush();
  frameprobe::Colour(frame, camera, colour);
  glUseProgram(probeProgram_);
  glUniform3f(probeColour_, colour[0], colour[1], colour[2]);
  glEnable(GL_SCISSOR_TEST);
  for (int strip = 0; strip < frameprobe::kStrips; ++strip) {
    // Multiplying before dividing makes each strip end where the next begins, with no row left
    // over. For instance, 100 rows in 8 strips would give 0 to 12, 12 to 25 and so on up to 87 to
    // 100.
    const int y0 = strip * height / frameprobe::kStrips, y1 = (strip + 1) * height / frameprobe::kStrips;
    glScissor(0, y0, width, y1 - y0);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    glFlush();
    // The engine's own work between its draw calls.
    const int64_t until = NowNs() + 250 * 1000;
    // Spins without sleeping for 250,000 ns, or 0.25 ms, after each strip, so one camera takes at
    // least kStrips times that long.
    while (NowNs() < until) {
    }
  }
  glDisable(GL_SCISSOR_TEST);
}

void SimRenderer::CompleteFrame(uint64_t frame) {
  // Taken before the event, so whatever the plugin does in response to it is later than the time
  // noted for the frame.
  const int64_t at = NowNs();
  if (config_.frameEvent) GetRenderEventFunc()(1);
  if (config_.frameProbe) frameprobe::NoteCompleted(frame, at);
}

void SimRenderer::ReleaseGl() {
  if (gl_ == nullptr) return;
  // GL calls need a current context, and there is none if GlContext could not be set up.
  if (eglGetCurrentContext() != EGL_NO_CONTEXT) {
    glDeleteFramebuffers(3, framebuffers_);
    glDeleteTextures(3, textures_);
    if (vao_) glDeleteVertexArrays(1, &vao_);
    for (const Program& p : programs_) {
      if (p.id) glDeleteProgram(p.id);
    }
    if (probeProgram_) glDeleteProgram(probeProgram_);
  }
  // Comes after the deletions, which need the context this object holds. The null pointer it
  // leaves behind makes a second call do nothing.
  gl_.reset();
}
