#include "FrameChart.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb/stb_easy_font.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "X11Window.h"

namespace {

struct Rgba {
  uint8_t r, g, b, a;
};

constexpr Rgba kWhite{255, 255, 255, 255};
constexpr Rgba kInk{40, 40, 40, 255};
constexpr Rgba kGrid{225, 225, 225, 255};
constexpr Rgba kBudget{150, 150, 150, 255};
constexpr Rgba kMain{40, 100, 200, 255};
constexpr Rgba kRender{230, 120, 20, 255};
constexpr Rgba kSnapshot{30, 150, 60, 255};
constexpr Rgba kCommand{200, 30, 40, 255};

class Canvas {
 public:
  Canvas(int width, int height) : width_(width), height_(height), pixels_(size_t(width) * height, kWhite) {}

  void Fill(int x0, int y0, int x1, int y1, Rgba c) {  // [x0, x1) x [y0, y1)
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, width_);
    y1 = std::min(y1, height_);
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) pixels_[size_t(y) * width_ + x] = c;
    }
  }

  // A line two pixels wide.
  void Line(double x0, double y0, double x1, double y1, Rgba c) {
    const int steps = int(std::max(std::fabs(x1 - x0), std::fabs(y1 - y0))) + 1;
    for (int i = 0; i <= steps; ++i) {
      const double t = double(i) / steps;
      const int x = int(std::lround(x0 + (x1 - x0) * t));
      const int y = int(std::lround(y0 + (y1 - y0) * t));
      Fill(x, y, x + 2, y + 2, c);
    }
  }

  void DashedHorizontal(int x0, int x1, int y, Rgba c) {
    for (int x = x0; x < x1; x += 8) Fill(x, y, std::min(x + 4, x1), y + 1, c);
  }

  // Text at (x, y), top left, `scale` pixels per font unit.
  void Text(int x, int y, const char* text, Rgba c, int scale = 2) {
    std::vector<char> buffer(std::max<size_t>(1, std::strlen(text)) * 270 + 64);
    const int quads = stb_easy_font_print(0, 0, const_cast<char*>(text), nullptr, buffer.data(), int(buffer.size()));
    const float* v = reinterpret_cast<const float*>(buffer.data());
    for (int q = 0; q < quads; ++q) {
      const float* quad = v + q * 16;  // four vertices of x, y, z, colour
      const float qx0 = quad[0], qy0 = quad[1], qx1 = quad[8], qy1 = quad[9];
      Fill(x + int(qx0 * scale), y + int(qy0 * scale), x + int(qx1 * scale), y + int(qy1 * scale), c);
    }
  }
  static int TextWidth(const char* text, int scale = 2) { return stb_easy_font_width(const_cast<char*>(text)) * scale; }

  const uint8_t* data() const { return &pixels_[0].r; }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  int width_, height_;
  std::vector<Rgba> pixels_;
};

// A step of 1, 2 or 5 times a power of ten giving about `ticks` ticks.
double NiceStep(double range, int ticks) {
  const double raw = range / ticks;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (m * power >= raw) return m * power;
  }
  return 10 * power;
}

}  // namespace

bool WriteFrameChart(const std::string& path, const FrameStats::View& view, double runSeconds) {
  constexpr int kWidth = 1400, kHeight = 640;
  constexpr int kLeft = 130, kRight = 30, kTop = 70, kBottom = 110;
  Canvas c(kWidth, kHeight);
  const int plotW = kWidth - kLeft - kRight, plotH = kHeight - kTop - kBottom;
  const int x0 = kLeft, y0 = kTop + plotH;  // the plot's origin, bottom left

  double longest = 0;
  for (const FrameStats::Column& col : view.columns) longest = std::max({longest, col.longest[0], col.longest[1]});
  // Long enough for both budgets; a start-up frame far above the rest is cut
  // at 100 ms (and marked) rather than squashing every other frame.
  const double yMax = std::min(100.0, std::max(25.0, longest * 1.1));
  const double xMax = std::max(runSeconds, view.columnSeconds * double(view.columns.size()));
  const double xMaxShown = std::max(xMax, 1.0);
  auto X = [&](double seconds) { return x0 + seconds / xMaxShown * plotW; };
  auto Y = [&](double ms) { return y0 - std::min(ms, yMax) / yMax * plotH; };

  // Grid and axes.
  const double yStep = NiceStep(yMax, 6);
  char label[96];
  for (double v = 0; v <= yMax + 1e-9; v += yStep) {
    const int y = int(Y(v));
    c.Fill(x0, y, x0 + plotW, y + 1, kGrid);
    std::snprintf(label, sizeof(label), "%g", v);
    c.Text(x0 - 10 - Canvas::TextWidth(label), y - 6, label, kInk);
  }
  const double xStep = NiceStep(xMaxShown, 10);
  for (double s = 0; s <= xMaxShown + 1e-9; s += xStep) {
    const int x = int(X(s));
    c.Fill(x, kTop, x + 1, y0, kGrid);
    std::snprintf(label, sizeof(label), "%g", s);
    c.Text(x - Canvas::TextWidth(label) / 2, y0 + 8, label, kInk);
  }
  c.Fill(x0, kTop, x0 + 1, y0 + 1, kInk);
  c.Fill(x0, y0, x0 + plotW, y0 + 1, kInk);
  c.DashedHorizontal(x0, x0 + plotW, int(Y(1000.0 / 60)), kBudget);
  c.DashedHorizontal(x0, x0 + plotW, int(Y(1000.0 / 90)), kBudget);
  c.Text(x0 + plotW - Canvas::TextWidth("60 Hz 16.7 ms"), int(Y(1000.0 / 60)) - 16, "60 Hz 16.7 ms", kBudget);
  c.Text(x0 + plotW - Canvas::TextWidth("90 Hz 11.1 ms"), int(Y(1000.0 / 90)) - 16, "90 Hz 11.1 ms", kBudget);
  c.Text(8, kTop + plotH / 2 - 6, "ms", kInk);
  c.Text(x0 + plotW / 2 - 60, y0 + 28, "seconds into the run", kInk);

  // Each thread's longest frame per column, joined column to column.
  const FrameStats::Column* prev = nullptr;
  double prevX = 0;
  for (size_t i = 0; i < view.columns.size(); ++i) {
    const FrameStats::Column& col = view.columns[i];
    const double x = X((double(i) + 0.5) * view.columnSeconds);
    for (int t = 0; t < 2; ++t) {
      if (col.count[t] == 0) continue;
      const Rgba colour = t == 0 ? kMain : kRender;
      if (prev != nullptr && prev->count[t] > 0) {
        c.Line(prevX, Y(prev->longest[t]), x, Y(col.longest[t]), colour);
      } else {
        c.Fill(int(x), int(Y(col.longest[t])), int(x) + 2, int(Y(col.longest[t])) + 2, colour);
      }
      if (col.longest[t] > yMax) c.Fill(int(x) - 3, kTop - 6, int(x) + 4, kTop, colour);  // cut: above the plot
    }
    // Ticks under the axis: snapshots, then commands.
    if (col.snapshots > 0) c.Fill(int(x) - 1, y0 + 48, int(x) + 2, y0 + 62, kSnapshot);
    if (col.commands > 0) c.Fill(int(x) - 1, y0 + 70, int(x) + 2, y0 + 84, kCommand);
    prev = &col;
    prevX = x;
  }
  c.Text(8, y0 + 48, "snapshots", kSnapshot);
  c.Text(8, y0 + 70, "commands", kCommand);

  // Title and legend.
  std::snprintf(label, sizeof(label), "Frame times: the longest frame of each %.3g s", view.columnSeconds);
  c.Text(x0, 14, label, kInk, 3);
  int lx = x0;
  c.Fill(lx, 48, lx + 24, 52, kMain);
  c.Text(lx + 30, 43, "main thread (engine loop)", kMain);
  lx += 30 + Canvas::TextWidth("main thread (engine loop)") + 40;
  c.Fill(lx, 48, lx + 24, 52, kRender);
  c.Text(lx + 30, 43, "render thread (draw, TakeScreenShot)", kRender);
  return WritePng(path, c.data(), c.width(), c.height(), 4);
}
