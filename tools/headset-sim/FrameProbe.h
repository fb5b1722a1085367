// The frame probe (headset-sim --frame-probe): whether each presented frame
// shows one whole engine frame. The render thread draws each camera as an
// engine does (a clear, then 8 strips, each a draw call followed by a flush,
// with some CPU work between them) in a colour that encodes the engine
// frame's number and the camera; the swap wrapper reads back one column of
// each camera's half of every presented frame, samples the middle of each
// strip, and counts frames whose samples disagree (strips of two frames,
// back and front of different frames, a strip not drawn yet).
//
// Threads: Enable before the render thread starts; Colour and NoteCompleted
// on the render thread; OnSwap on the thread that swaps (the plugin's render
// loop, whose context is current); Get from any thread. State under one mutex.
#pragma once

#include <EGL/egl.h>

#include <cstdint>

namespace frameprobe {

constexpr int kStrips = 8;

// The presentation window's layout: two cameras of width x height each, side
// by side (back left) or stacked (back above).
void Enable(int cameraWidth, int cameraHeight, bool sideBySide);
bool Enabled();

// The colour (0..1) of engine frame `frame`'s camera (0 back, 1 front), and the
// colour of a camera cleared but not yet drawn.
void Colour(uint64_t frame, int camera, float rgb[3]);
void NotDrawnColour(float rgb[3]);
// Engine frame `frame` is complete (render event 1 issued, or drawn when no
// event is issued) at `ns` (CLOCK_MONOTONIC).
void NoteCompleted(uint64_t frame, int64_t ns);

// Samples the frame about to be presented on the current draw surface;
// `presentationNs` is its presentation time (-1: none).
void OnSwap(EGLDisplay display, EGLSurface surface, int64_t presentationNs);

struct Stats {
  uint64_t presented = 0;       // frames sampled
  uint64_t mixed = 0;           // of them, not one whole engine frame
  uint64_t timed = 0;           // whole frames with a presentation time and a known engine frame
  double distanceMedianMs = 0;  // presentation time minus the engine frame's time
  double distanceMaxMs = 0;
  double distanceMinMs = 0;
};
Stats Get();

}  // namespace frameprobe
