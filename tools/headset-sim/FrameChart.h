// The frame-time chart of a run (frametimes.png): the longest main-thread
// and render-thread frame of each column over the run, the 60 and 90 Hz
// budgets, and a tick for each snapshot and each command applied. Drawn with
// Cairo, its text in DejaVu Sans (through fontconfig); the budgets' labels
// stand in the right margin, where no line is drawn.
//
// Threads: any; it only reads the view it is given.
#pragma once

#include <string>
#include <vector>

#include "FrameStats.h"

// Where the chart put things, in pixels (x0, y0 top left; x1, y1 bottom right).
struct ChartBox {
  std::string text;  // a label's text; empty for the plot
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
struct ChartLayout {
  int width = 0, height = 0;
  ChartBox plot;                 // the lines are drawn inside it only
  std::vector<ChartBox> labels;  // each label's ink
};

// Writes the chart as a PNG; `layout` (optional) gets where it put things.
bool WriteFrameChart(const std::string& path, const FrameStats::View& view, double runSeconds,
                     ChartLayout* layout = nullptr);
