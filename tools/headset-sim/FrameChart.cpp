/*
 * Draws a run's frame times into an in-memory Cairo image and writes it as a PNG. WriteFrameChart
 * first fixes the two scales from the data, then paints from back to front: grid, budgets, one
 * line per thread, markers and legend. Painter wraps the drawing calls and, when a layout is
 * wanted, records the ink box of each label as it is drawn. Cairo keeps the first error in the
 * context, so drawing goes unchecked and the status is read at the end.
 */
#include "FrameChart.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

namespace {

struct Rgb {
  double r, g, b;
};

constexpr Rgb Colour(int r, int g, int b) { return {r / 255.0, g / 255.0, b / 255.0}; }

constexpr Rgb kWhite = Colour(255, 255, 255);
constexpr Rgb kInk = Colour(40, 40, 40);
constexpr Rgb kGrid = Colour(225, 225, 225);
constexpr Rgb kBudget = Colour(120, 120, 120);
constexpr Rgb kMain = Colour(40, 100, 200);
constexpr Rgb kRender = Colour(230, 120, 20);
constexpr Rgb kSnapshot = Colour(30, 150, 60);
constexpr Rgb kCommand = Colour(200, 30, 40);

constexpr const char* kFont = "DejaVu Sans";

enum class Align { kLeft, kCentre, kRight };

struct SurfaceFree {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextFree {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};

class Painter {
 public:
  // The painter borrows both pointers and frees neither. A null layout turns the recording of
  // labels off.
  Painter(cairo_t* cr, ChartLayout* layout) : cr_(cr), layout_(layout) {
    cairo_select_font_face(cr_, kFont, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  }

  void Use(Rgb c) { cairo_set_source_rgb(cr_, c.r, c.g, c.b); }

  void Fill(double x0, double y0, double x1, double y1, Rgb c) {
    Use(c);
    cairo_rectangle(cr_, x0, y0, x1 - x0, y1 - y0);
    cairo_fill(cr_);
  }

  // A crisp line one pixel wide along a row or a column.
  void Rule(double x0, double y0, double x1, double y1, Rgb c, bool dashed = false) {
    Use(c);
    const double dash[] = {4, 4};
    // A dash count of 0 makes the line solid, so one call serves both cases.
    cairo_set_dash(cr_, dash, dashed ? 2 : 0, 0);
    cairo_set_line_width(cr_, 1);
    // Cairo's whole coordinates lie between pixels. Half a pixel further, a line of width 1 covers
    // exactly one row or column instead of blurring over two.
    cairo_move_to(cr_, std::floor(x0) + 0.5, std::floor(y0) + 0.5);
    cairo_line_to(cr_, std::floor(x1) + 0.5, std::floor(y1) + 0.5);
    cairo_stroke(cr_);
    cairo_set_dash(cr_, nullptr, 0, 0);
  }

  // Text of `size` pixels, its ink centred on `middle` vertically and placed
  // against x as `align` says.
  void Text(const std::string& text, double x, double middle, double size, Rgb c, Align align = Align::kLeft) {
    cairo_set_font_size(cr_, size);
    cairo_text_extents_t e;
    cairo_text_extents(cr_, text.c_str(), &e);
    double left = x;
    if (align == Align::kCentre) left = x - e.x_advance / 2;
    if (align == Align::kRight) left = x - e.x_advance;
    // The bearing is negative for ink above the baseline. With a bearing of -10 and a height of 10
    // the baseline lands 5 below the middle, and the ink runs from 5 above it to 5 below.
    const double baseline = middle - (e.y_bearing + e.height / 2);
    Use(c);
    cairo_move_to(cr_, left, baseline);
    cairo_show_text(cr_, text.c_str());
    if (layout_ != nullptr) {
      // The box is that of the ink, not of the advance: it starts at the bearings and so leaves
      // out the blank space around the glyphs.
      layout_->labels.push_back({text, left + e.x_bearing, baseline + e.y_bearing, left + e.x_bearing + e.width,
                                 baseline + e.y_bearing + e.height});
    }
  }

  double TextWidth(const std::string& text, double size) {
    cairo_set_font_size(cr_, size);
    cairo_text_extents_t e;
    cairo_text_extents(cr_, text.c_str(), &e);
    return e.x_advance;
  }

  cairo_t* cr() const { return cr_; }

 private:
  cairo_t* cr_;
  ChartLayout* layout_;
};

// A step of 1, 2 or 5 times a power of ten giving about `ticks` ticks.
double NiceStep(double range, int ticks) {
  // For a range of 25 and 6 ticks, raw is about 4.17 and power is 1; 1 and 2 are too small, so the
  // step is 5. The range must be above zero for the logarithm.
  const double raw = range / ticks;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (m * power >= raw) return m * power;
  }
  return 10 * power;
}

std::string Number(double v) {
  char text[32];
  std::snprintf(text, sizeof(text), "%g", v);
  return text;
}

}  // namespace

bool WriteFrameChart(const std::string& path, const FrameStats::View& view, double runSeconds, ChartLayout* layout) {
  constexpr int kWidth = 1400, kHeight = 640;
  // The right margin holds the budgets' labels, clear of every line.
  constexpr int kLeft = 100, kRight = 130, kTop = 90, kBottom = 110;
  constexpr double kSmall = 14, kTitle = 22;
  std::unique_ptr<cairo_surface_t, SurfaceFree> surface(
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight));
  std::unique_ptr<cairo_t, ContextFree> context(cairo_create(surface.get()));
  // A surface that could not be created leaves the context in an error state too, so this one test
  // covers both.
  if (cairo_status(context.get()) != CAIRO_STATUS_SUCCESS) return false;
  // Assigned whole, so that labels from an earlier chart do not stay in a layout that is used
  // again.
  if (layout != nullptr) *layout = ChartLayout{kWidth, kHeight, {}, {}};
  Painter c(context.get(), layout);
  cairo_t* cr = c.cr();
  // The plot is 1400 - 100 - 130 = 1170 pixels wide and 640 - 90 - 110 = 440 high, with its bottom
  // at y = 530.
  const int plotW = kWidth - kLeft - kRight, plotH = kHeight - kTop - kBottom;
  const int x0 = kLeft, y0 = kTop + plotH;  // the plot's origin, bottom left
  if (layout != nullptr) layout->plot = {"", double(x0), double(kTop), double(x0 + plotW), double(y0)};
  c.Fill(0, 0, kWidth, kHeight, kWhite);

  double longest = 0;
  for (const FrameStats::Column& col : view.columns) longest = std::max({longest, col.longest[0], col.longest[1]});
  // Long enough for both budgets; a start-up frame far above the rest is cut
  // at 100 ms (and marked) rather than squashing every other frame.
  const double yMax = std::min(100.0, std::max(25.0, longest * 1.1));
  const double xMax = std::max(runSeconds, view.columnSeconds * double(view.columns.size()));
  // At least one second is shown, which keeps X from dividing by zero on an empty run.
  const double xMaxShown = std::max(xMax, 1.0);
  auto X = [&](double seconds) { return x0 + seconds / xMaxShown * plotW; };
  // Values above the scale are held at the plot's top edge; pixel rows grow downwards, hence the
  // subtraction.
  auto Y = [&](double ms) { return y0 - std::min(ms, yMax) / yMax * plotH; };

  // Grid and axes.
  const double yStep = NiceStep(yMax, 6);
  // The small allowance keeps the last tick when repeated addition ends a hair above the limit.
  for (double v = 0; v <= yMax + 1e-9; v += yStep) {
    c.Rule(x0, Y(v), x0 + plotW, Y(v), kGrid);
    c.Text(Number(v), x0 - 10, Y(v), kSmall, kInk, Align::kRight);
  }
  const double xStep = NiceStep(xMaxShown, 10);
  for (double s = 0; s <= xMaxShown + 1e-9; s += xStep) {
    c.Rule(X(s), kTop, X(s), y0, kGrid);
    c.Text(Number(s), X(s), y0 + 16, kSmall, kInk, Align::kCentre);
  }
  c.Rule(x0, kTop, x0, y0, kInk);
  c.Rule(x0, y0, x0 + plotW, y0, kInk);
  c.Text("ms", x0 - 10, kTop - 14, kSmall, kInk, Align::kRight);
  c.Text("seconds into the run", x0 + plotW / 2.0, y0 + 38, kSmall, kInk, Align::kCentre);
  // The budgets: dashed across the plot, named beside it. Even at the
  // tallest scale (100 ms) they stand about 25 px apart, more than a label.
  for (const auto& [ms, name] : {std::pair<double, const char*>{1000.0 / 60, "60 Hz 16.7 ms"},
                                 std::pair<double, const char*>{1000.0 / 90, "90 Hz 11.1 ms"}}) {
    c.Rule(x0, Y(ms), x0 + plotW, Y(ms), kBudget, true);
    c.Text(name, x0 + plotW + 8, Y(ms), 13, kBudget);
  }

  // Each thread's longest frame per column, joined column to column, inside
  // the plot only.
  cairo_save(cr);
  cairo_rectangle(cr, x0, kTop, plotW, plotH);
  cairo_clip(cr);
  cairo_set_line_width(cr, 2);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  for (int t = 0; t < 2; ++t) {
    c.Use(t == 0 ? kMain : kRender);
    bool drawing = false;
    for (size_t i = 0; i < view.columns.size(); ++i) {
      const FrameStats::Column& col = view.columns[i];
      if (col.count[t] == 0) {
        // A column without frames breaks the line, so that the chart does not suggest a value for
        // it.
        drawing = false;
        continue;
      }
      const double x = X((double(i) + 0.5) * view.columnSeconds);
      if (drawing) {
        cairo_line_to(cr, x, Y(col.longest[t]));
      } else {
        // The path of the previous stretch is drawn before the dot is added; otherwise the fill
        // below would fill that path as well.
        cairo_stroke(cr);
        cairo_rectangle(cr, x - 1, Y(col.longest[t]) - 1, 2, 2);  // a lone column shows as a dot
        cairo_fill(cr);
        cairo_move_to(cr, x, Y(col.longest[t]));
        drawing = true;
      }
    }
    cairo_stroke(cr);
  }
  cairo_restore(cr);
  for (size_t i = 0; i < view.columns.size(); ++i) {
    const FrameStats::Column& col = view.columns[i];
    const double x = X((double(i) + 0.5) * view.columnSeconds);
    for (int t = 0; t < 2; ++t) {
      // The line is held at the top edge for such a column, so a small block above the plot shows
      // that the real value was higher.
      if (col.count[t] > 0 && col.longest[t] > yMax) {
        c.Fill(x - 3, kTop - 6, x + 4, kTop, t == 0 ? kMain : kRender);  // cut: above the plot
      }
    }
    // Ticks under the axis: snapshots, then commands.
    if (col.snapshots > 0) c.Fill(x - 1, y0 + 56, x + 2, y0 + 70, kSnapshot);
    if (col.commands > 0) c.Fill(x - 1, y0 + 78, x + 2, y0 + 92, kCommand);
  }
  c.Text("snapshots", x0 - 10, y0 + 63, kSmall, kSnapshot, Align::kRight);
  c.Text("commands", x0 - 10, y0 + 85, kSmall, kCommand, Align::kRight);

  // Title and legend.
  char title[96];
  std::snprintf(title, sizeof(title), "Frame times: the longest frame of each %.3g s", view.columnSeconds);
  c.Text(title, x0, 26, kTitle, kInk);
  double lx = x0;
  for (const auto& [colour, name] : {std::pair<Rgb, const char*>{kMain, "main thread (engine loop)"},
                                     std::pair<Rgb, const char*>{kRender, "render thread (draw, TakeScreenShot)"}}) {
    c.Fill(lx, 59, lx + 24, 63, colour);
    c.Text(name, lx + 30, 61, kSmall, colour);
    // The next entry starts after this one's swatch and text and a gap of 40 pixels.
    lx += 30 + c.TextWidth(name, kSmall) + 40;
  }

  cairo_surface_flush(surface.get());
  return cairo_status(cr) == CAIRO_STATUS_SUCCESS &&
         cairo_surface_write_to_png(surface.get(), path.c_str()) == CAIRO_STATUS_SUCCESS;
}
