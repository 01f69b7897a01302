// The 640x480 framebuffer, the current colour, and the screen's open/close.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/graphics/graph.h"
#include "platform/graphics/private/raster.h"
#include "platform/graphics/surface.h"

namespace raster {
std::uint8_t fb[kScreenWidth * kScreenHeight];
std::uint8_t color = 15;
std::uint64_t generation = 0;
std::uint64_t row_drawn[kScreenHeight];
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

// Out of line on purpose: inlined, a row the compiler knows to be at most a
// screen wide becomes a string instruction that costs several times the
// library's memset on such short rows.
[[gnu::noinline]] void fill_long(std::uint8_t* dst, std::uint8_t c, std::size_t n) {
  std::memset(dst, c, n);
}

using Bytes16 = std::uint8_t __attribute__((vector_size(16)));

// One row of n pixels. Rows up to 64 pixels (buttons, labels, edges) are
// stored inline with a few overlapping word stores: a library call per row
// would cost more than the row.
inline void fill_row(std::uint8_t* dst, std::uint8_t c, std::size_t n) {
  if (n > 64) return fill_long(dst, c, n);
  if (n >= 16) {
    Bytes16 v;
    std::memset(&v, c, sizeof v);
    for (std::size_t k = 0; k + 16 < n; k += 16) std::memcpy(dst + k, &v, 16);
    std::memcpy(dst + n - 16, &v, 16);
  } else if (n >= 8) {
    const std::uint64_t w = 0x0101010101010101ULL * c;
    std::memcpy(dst, &w, 8);
    std::memcpy(dst + n - 8, &w, 8);
  } else {
    for (std::size_t k = 0; k < n; ++k) dst[k] = c;
  }
}

using Bytes32 = std::uint8_t __attribute__((vector_size(32)));
using Bytes64 = std::uint8_t __attribute__((vector_size(64)));

// n >= sizeof(V) palette indices with their wrap into 0..15, a vector at a
// time, the last one overlapping the ones before.
template <class V>
[[gnu::always_inline]] inline void copy_wrapped(std::uint8_t* dst, const unsigned char* src, int n) {
  constexpr int w = sizeof(V);
  V low;
  std::memset(&low, 15, sizeof low);
  auto one = [&](int k) {
    V v;
    std::memcpy(&v, src + k, w);
    v &= low;
    std::memcpy(dst + k, &v, w);
  };
  for (int k = 0; k + w < n; k += w) one(k);
  one(n - w);
}

// The widest stores the processor has: the indicator's rows are copied
// 106 pixels at a time, where sixteen-byte stores cost three times a memset.
// Not under ThreadSanitizer: the clones' resolver runs before its runtime
// is up, and the program would crash at load.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define WIDEST_STORES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define WIDEST_STORES
#endif

// Rows of n palette indices copied with their wrap into 0..15, each from
// stride bytes after the one before (0: the same row again).
WIDEST_STORES void copy_indices(std::uint8_t* dst, const unsigned char* src, int n, int rows,
                                int stride) {
  for (int r = 0; r < rows; ++r, dst += kScreenWidth, src += stride) {
    if (n < 16) {
      for (int k = 0; k < n; ++k) dst[k] = to_index(src[k]);
    } else if (n < 32) {
      copy_wrapped<Bytes16>(dst, src, n);
    } else if (n < 64) {
      copy_wrapped<Bytes32>(dst, src, n);
    } else {
      copy_wrapped<Bytes64>(dst, src, n);
    }
  }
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
  raster::touch_rows(0, kScreenHeight);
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
    raster::row_drawn[y] = raster::generation;
  }
}

unsigned long long screen_mark() { return raster::generation; }

bool rows_drawn_since(unsigned long long mark, int yn, int yk) {
  yn = std::max(yn, 0);
  yk = std::min(yk, kScreenHeight);
  for (int y = yn; y < yk; ++y)
    if (raster::row_drawn[y] > mark) return true;
  return false;
}

void fill_rect(int xn, int yn, int xk, int yk, int color) {
  ++raster::generation;
  xn = std::max(xn, 0);
  yn = std::max(yn, 0);
  xk = std::min(xk, kScreenWidth);
  yk = std::min(yk, kScreenHeight);
  if (xn >= xk || yn >= yk) return;
  raster::touch_rows(yn, yk);
  const std::uint8_t c = to_index(color);
  const std::size_t n = static_cast<std::size_t>(xk - xn);
  std::uint8_t* row = fb + yn * kScreenWidth + xn;
  // The one- and two-pixel edges are most of the rectangles drawn.
  if (n == 1) {
    for (int y = yn; y < yk; ++y, row += kScreenWidth) row[0] = c;
  } else if (n == 2) {
    for (int y = yn; y < yk; ++y, row += kScreenWidth) row[0] = row[1] = c;
  } else {
    for (int y = yn; y < yk; ++y, row += kScreenWidth) fill_row(row, c, n);
  }
}

void put_rect(int x, int y, int w, int h, const unsigned char* colors, int stride) {
  ++raster::generation;
  if (!colors || w <= 0 || h <= 0) return;
  const int from = x < 0 ? -x : 0;
  const int to = std::min(w, kScreenWidth - x);
  const int y0 = std::max(y, 0), y1 = std::min(y + h, kScreenHeight);
  if (from >= to) return;
  raster::touch_rows(y0, y1);
  copy_indices(fb + y0 * kScreenWidth + x + from, colors + (y0 - y) * stride + from, to - from, y1 - y0,
               stride);
}

void get_rect(int x, int y, int w, int h, unsigned char* colors) {
  if (!colors || w <= 0 || h <= 0) return;
  for (int r = 0; r < h; ++r) {
    unsigned char* out = colors + r * w;
    const int Y = y + r;
    if (Y < 0 || Y >= kScreenHeight) {
      std::memset(out, 0, static_cast<std::size_t>(w));
      continue;
    }
    const int from = std::clamp(-x, 0, w);
    const int to = std::clamp(kScreenWidth - x, from, w);
    std::memset(out, 0, static_cast<std::size_t>(from));
    if (to > from)
      std::memcpy(out + from, fb + Y * kScreenWidth + x + from, static_cast<std::size_t>(to - from));
    std::memset(out + to, 0, static_cast<std::size_t>(w - to));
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
  raster::touch_rows(std::min(y1, y2), static_cast<long long>(std::max(y1, y2)) + 1);
  // Rows and columns, the panel's every line, need no stepping.
  if (y1 == y2) {
    const int xa = std::max(std::min(x1, x2), 0), xb = std::min(std::max(x1, x2), kScreenWidth - 1);
    fill_row(fb + y1 * kScreenWidth + xa, c, static_cast<std::size_t>(xb - xa + 1));
    return;
  }
  if (x1 == x2) {
    const int ya = std::max(std::min(y1, y2), 0), yb = std::min(std::max(y1, y2), kScreenHeight - 1);
    for (int y = ya; y <= yb; ++y) fb[y * kScreenWidth + x1] = c;
    return;
  }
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
  raster::touch_rows(static_cast<long long>(yc) - radius, static_cast<long long>(yc) + radius + 1);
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
