// The frame-time chart of a run (frametimes.png): the longest main-thread
// and render-thread frame of each column over the run, the 60 and 90 Hz
// budgets, and a tick for each snapshot and each command applied. Drawn by a
// small rasteriser into an RGBA buffer (text from stb_easy_font's quads) and
// written with stb_image_write.
//
// Threads: any; it only reads the view it is given.
#pragma once

#include <string>

#include "FrameStats.h"

bool WriteFrameChart(const std::string& path, const FrameStats::View& view, double runSeconds);
