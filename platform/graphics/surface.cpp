// The 640x480 framebuffer, the current colour, and the screen's open/close.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/graphics/graph.h"
#include "platform/graphics/raster.h"
#include "platform/graphics/surface.h"

namespace raster {
std::uint8_t fb[kScreenWidth * kScreenHeight];
std::uint8_t color = 15;
std::uint64_t generation = 0;
}  // namespace raster

using raster::fb;

const Rgb kPalette[16] = {
    {0x00, 0x00, 0x00}, {0x00, 0x00, 0xAA}, {0x00, 0xAA, 0x00}, {0x00, 0xAA, 0xAA},
    {0xAA, 0x00, 0x00}, {0xAA, 0x00, 0xAA}, {0xAA, 0x55, 0x00}, {0xAA, 0xAA, 0xAA},
    {0x55, 0x55, 0x55}, {0x55, 0x55, 0xFF}, {0x55, 0xFF, 0x55}, {0x55, 0xFF, 0xFF},
    {0xFF, 0x55, 0x55}, {0xFF, 0x55, 0xFF}, {0xFF, 0xFF, 0x55}, {0xFF, 0xFF, 0xFF},
};

namespace {

constexpr int kDriverVga = 9;   // what a detect reports back in *graphdriver
constexpr int kModeVgaHi = 2;   // 640x480, 16 colours
constexpr const char* kNotDetected = "Graphics hardware not detected";

DisplayHooks g_hooks;
bool g_open = false;
int g_result = grOk;
std::string g_message;  // one line, for grNotDetected

// Colours are palette indices; anything else wraps into 0..15 so the
// framebuffer never holds a value outside the palette.
inline std::uint8_t to_index(int c) { return static_cast<std::uint8_t>(c & 15); }

// The hook's reason as one line naming the failure.
std::string failure_line(const std::string& reason) {
  std::string line = reason;
  std::replace(line.begin(), line.end(), '\n', ' ');
  std::replace(line.begin(), line.end(), '\r', ' ');
  while (!line.empty() && line.back() == ' ') line.pop_back();
  if (line.empty()) return kNotDetected;
  if (line.rfind(kNotDetected, 0) == 0) return line;
  return std::string(kNotDetected) + ": " + line;
}

}  // namespace

const std::uint8_t* surface_pixels() { return fb; }

int getpixel(int x, int y) {
  if (!raster::on_screen(x, y)) return -1;
  return fb[y * kScreenWidth + x];
}

std::uint64_t surface_generation() { return raster::generation; }

void surface_reset() {
  std::memset(fb, 0, sizeof fb);
  raster::color = 15;
  ++raster::generation;
}

void graph_set_display(const DisplayHooks& hooks) { g_hooks = hooks; }

void initgraph(int* graphdriver, int* graphmode, const char* /*pathtodriver*/) {
  surface_reset();
  std::string err;
  bool ok = true;
  if (g_hooks.open) ok = g_hooks.open(&err);
  g_open = ok;
  if (ok) {
    g_result = grOk;
    g_message.clear();
    if (graphdriver) *graphdriver = kDriverVga;
    if (graphmode) *graphmode = kModeVgaHi;
  } else {
    g_result = grNotDetected;
    g_message = failure_line(err);
    if (graphdriver) *graphdriver = grNotDetected;
  }
}

int graphresult() { return g_result; }

const char* grapherrormsg(int errorcode) {
  switch (errorcode) {
    case grOk:
      return "No error";
    case grNotDetected:
      return (g_result == grNotDetected && !g_message.empty()) ? g_message.c_str()
                                                              : kNotDetected;
    default:
      return "Graphics error";
  }
}

void closegraph() {
  // The pixels stay: the screenshot at exit is taken after the screen closes.
  if (g_open && g_hooks.close) g_hooks.close();
  g_open = false;
}

void setcolor(int color) { raster::color = to_index(color); }

int getcolor() { return raster::color; }

void putpixel(int x, int y, int color) {
  if (raster::on_screen(x, y)) {
    fb[y * kScreenWidth + x] = to_index(color);
    ++raster::generation;
  }
}

void line(int x1, int y1, int x2, int y2) {
  ++raster::generation;
  const std::uint8_t c = raster::color;
  // Wholly off one side of the screen: nothing to draw, however long.
  if ((x1 < 0 && x2 < 0) || (y1 < 0 && y2 < 0) ||
      (x1 >= kScreenWidth && x2 >= kScreenWidth) ||
      (y1 >= kScreenHeight && y2 >= kScreenHeight))
    return;
  long long dx = std::llabs(static_cast<long long>(x2) - x1);
  long long dy = std::llabs(static_cast<long long>(y2) - y1);
  // Always walk the major axis upwards so a line and its reverse cover the
  // same pixels.
  if (dx >= dy) {
    if (x1 > x2) {
      std::swap(x1, x2);
      std::swap(y1, y2);
    }
    const int ystep = y2 >= y1 ? 1 : -1;
    long long err = 2 * dy - dx;
    long long y = y1;
    for (long long x = x1; x <= x2; ++x) {
      raster::plot(static_cast<int>(x), static_cast<int>(y), c);
      if (err > 0) {
        y += ystep;
        err -= 2 * dx;
      }
      err += 2 * dy;
    }
  } else {
    if (y1 > y2) {
      std::swap(x1, x2);
      std::swap(y1, y2);
    }
    const int xstep = x2 >= x1 ? 1 : -1;
    long long err = 2 * dx - dy;
    long long x = x1;
    for (long long y = y1; y <= y2; ++y) {
      raster::plot(static_cast<int>(x), static_cast<int>(y), c);
      if (err > 0) {
        x += xstep;
        err -= 2 * dy;
      }
      err += 2 * dx;
    }
  }
}

void circle(int xc, int yc, int radius) {
  ++raster::generation;
  if (radius < 0) return;
  const std::uint8_t c = raster::color;
  // Midpoint circle: one octant computed, mirrored into all eight.
  int x = 0;
  int y = radius;
  int d = 1 - radius;
  while (x <= y) {
    raster::plot(xc + x, yc + y, c);
    raster::plot(xc - x, yc + y, c);
    raster::plot(xc + x, yc - y, c);
    raster::plot(xc - x, yc - y, c);
    raster::plot(xc + y, yc + x, c);
    raster::plot(xc - y, yc + x, c);
    raster::plot(xc + y, yc - x, c);
    raster::plot(xc - y, yc - x, c);
    if (d < 0) {
      d += 2 * x + 3;
    } else {
      d += 2 * (x - y) + 5;
      --y;
    }
    ++x;
  }
}
