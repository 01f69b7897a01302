// Presenting: the screen's palette indices scaled by whole pixels into the
// window's own pixels, only the rows that changed, and the frame trace.
#include "platform/sdl/window.h"

#include <SDL.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/graphics/graph.h"
#include "platform/graphics/surface.h"
#include "platform/output/output.h"
#include "platform/sdl/private/window_parts.h"

namespace {

// The window's own pixels (SDL's, re-fetched at each present: a resize
// replaces them), in the format the window has.
SDL_Surface* g_pixels = nullptr;
int g_pixels_w = 0, g_pixels_h = 0;
std::uint32_t g_mapped[16];
// Two 32-bit pixels side by side for the index pair (left | right << 4).
std::uint64_t g_pairs[256];
std::uint64_t g_presented_generation = 0;
bool g_must_present = true;
// The palette indices the window shows: a present converts and uploads only
// the rows that differ from them.
std::uint8_t g_shown[kScreenWidth * kScreenHeight];
// Frame trace (TOVRAKS_FRAME_TRACE): one line per presented frame.
std::FILE* g_trace = nullptr;

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// A row of 32-bit pixels at scale 1, sixteen at a time: the sixteen mapped
// colours fill one 64-byte register, and each index picks its lane. Twice as
// fast as a table lookup per pair, and faster than SDL's own blit of an
// indexed surface, which converts a pixel at a time.
using Index16 = std::uint8_t __attribute__((vector_size(16)));
using Pixel16 = std::uint32_t __attribute__((vector_size(64)));
__attribute__((target("avx512f"))) void expand_row_wide(const std::uint8_t* src,
                                                        std::uint8_t* dst) {
  Pixel16 colours;
  std::memcpy(&colours, g_mapped, sizeof colours);
  for (int x = 0; x < kScreenWidth; x += 16) {
    Index16 b;
    std::memcpy(&b, src + x, sizeof b);
    const Pixel16 lanes = __builtin_convertvector(b, Pixel16) & 15;
    const Pixel16 px = __builtin_shuffle(colours, lanes);
    std::memcpy(dst + 4 * x, &px, sizeof px);
  }
}
const bool g_wide_stores = __builtin_cpu_supports("avx512f");
static_assert(kScreenWidth % 16 == 0);
#else
void expand_row_wide(const std::uint8_t*, std::uint8_t*) {}
constexpr bool g_wide_stores = false;
#endif

// One screen row, each pixel widened to scale window pixels of Bytes bytes.
template <int Bytes>
void expand_row(const std::uint8_t* src, std::uint8_t* dst, int scale) {
  if constexpr (Bytes == 4) {
    if (scale == 1 && g_wide_stores) return expand_row_wide(src, dst);
    // The usual window: 32-bit pixels at scale 1 or 2, two pixels per
    // lookup in the table of index pairs.
    if (scale <= 2) {
      auto* d = reinterpret_cast<std::uint64_t*>(dst);
      if (scale == 1) {
        for (int x = 0; x < kScreenWidth; x += 2) {
          std::uint64_t v = g_pairs[(src[x] & 15) | (src[x + 1] & 15) << 4];
          std::memcpy(d++, &v, 8);
        }
      } else {
        for (int x = 0; x < kScreenWidth; ++x) std::memcpy(d++, &g_pairs[(src[x] & 15) * 17], 8);
      }
      return;
    }
  }
  for (int x = 0; x < kScreenWidth; ++x) {
    std::uint32_t v = g_mapped[src[x] & 15];
    for (int k = 0; k < scale; ++k, dst += Bytes) {
      if constexpr (Bytes == 4) {
        std::memcpy(dst, &v, 4);
      } else if constexpr (Bytes == 2) {
        auto h = static_cast<std::uint16_t>(v);
        std::memcpy(dst, &h, 2);
      } else if constexpr (Bytes == 3) {
        // SDL maps a 24-bit pixel to the byte order it is stored in.
        std::uint8_t b[4];
        std::memcpy(b, &v, 4);
        dst[0] = b[0], dst[1] = b[1], dst[2] = b[2];
      } else {
        *dst = static_cast<std::uint8_t>(v);
      }
    }
  }
}

void expand(const std::uint8_t* src, std::uint8_t* dst, int scale, int bytes) {
  switch (bytes) {
    case 4: expand_row<4>(src, dst, scale); break;
    case 3: expand_row<3>(src, dst, scale); break;
    case 2: expand_row<2>(src, dst, scale); break;
    default: expand_row<1>(src, dst, scale); break;
  }
}

// A scaled row wider than the window: widened here, then cut to the window.
std::vector<std::uint8_t> g_wide_row;

// Rows y0..y1 of the screen into the window at p (each row repeated scale
// times), cut to the window's own size.
void draw_rows(SDL_Surface* to, const std::uint8_t* src, int y0, int y1, const WindowPlacement& p) {
  const int bytes = to->format->BytesPerPixel;
  const int scale = p.scale;
  const int wide = kScreenWidth * scale;
  // Window columns the picture covers, and where in the scaled row they start.
  const int wx0 = std::max(0, p.x), wx1 = std::min(to->w, p.x + wide);
  if (wx0 >= wx1) return;
  const std::size_t visible_bytes = std::size_t(wx1 - wx0) * bytes;
  const bool whole_width = p.x >= 0 && p.x + wide <= to->w;
  if (!whole_width) g_wide_row.resize(std::size_t(wide) * bytes);
  for (int y = y0; y <= y1; ++y) {
    const int wy0 = std::max(0, p.y + y * scale), wy1 = std::min(to->h, p.y + (y + 1) * scale);
    if (wy0 >= wy1) continue;
    auto* first = static_cast<std::uint8_t*>(to->pixels) + std::size_t(wy0) * to->pitch +
                  std::size_t(wx0) * bytes;
    const std::uint8_t* s = src + y * kScreenWidth;
    if (whole_width) {
      expand(s, first, scale, bytes);
    } else {
      expand(s, g_wide_row.data(), scale, bytes);
      std::memcpy(first, g_wide_row.data() + std::size_t(wx0 - p.x) * bytes, visible_bytes);
    }
    for (int wy = wy0 + 1; wy < wy1; ++wy)
      std::memcpy(first + std::size_t(wy - wy0) * to->pitch, first, visible_bytes);
  }
}

void trace_frame(std::uint64_t generation) {
  if (!g_trace) return;
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  std::fprintf(g_trace, "%lld%09ld %llu\n", static_cast<long long>(ts.tv_sec), ts.tv_nsec,
               static_cast<unsigned long long>(generation));
  if (std::fflush(g_trace) != 0 || std::ferror(g_trace)) {
    const int error = errno;
    std::fclose(g_trace);
    g_trace = nullptr;
    const char* path = std::getenv("TOVRAKS_FRAME_TRACE");
    output_failed(output_cause("the frame trace", path ? path : "", error));
  }
}

}  // namespace

void window_present_starts() {
  g_pixels = nullptr;
  if (const char* trace = std::getenv("TOVRAKS_FRAME_TRACE"); trace && *trace && !g_trace) {
    std::string trace_err;
    g_trace = output_open(trace, "the frame trace", true, &trace_err);
    if (!g_trace) output_failed(trace_err);
  }
  g_must_present = true;
}

void window_pixels_forget() { g_pixels = nullptr; }

void window_present_ends() {
  g_pixels = nullptr;
  if (g_trace) std::fclose(g_trace);
  g_trace = nullptr;
}

void window_redraw_all() { g_must_present = true; }

WindowPlacement window_placement(int width, int height) {
  const int scale = std::max(1, std::min(width / kScreenWidth, height / kScreenHeight));
  // Centred; a window smaller than the picture shows its middle.
  return {scale, (width - kScreenWidth * scale) / 2, (height - kScreenHeight * scale) / 2};
}

int window_fit_scale(int usable_w, int usable_h) {
  return window_placement(usable_w, usable_h).scale;
}

bool window_needs_present(std::uint64_t generation) {
  return window_handle() && (g_must_present || generation != g_presented_generation);
}

void window_present(const std::uint8_t* src, std::uint64_t generation) {
  window_on_its_thread("window_present");
  if (!window_needs_present(generation)) return;
  auto* window = static_cast<SDL_Window*>(window_handle());
  SDL_Surface* to = SDL_GetWindowSurface(window);
  if (!to) return;
  if (to != g_pixels || to->w != g_pixels_w || to->h != g_pixels_h) {
    // New pixels (first present, or the window changed size): all again.
    g_pixels = to;
    g_pixels_w = to->w;
    g_pixels_h = to->h;
    for (int i = 0; i < 16; ++i)
      g_mapped[i] = SDL_MapRGB(to->format, kPalette[i].r, kPalette[i].g, kPalette[i].b);
    for (int i = 0; i < 256; ++i) {
      std::uint32_t pair[2] = {g_mapped[i & 15], g_mapped[i >> 4]};
      std::memcpy(&g_pairs[i], pair, 8);
    }
    g_must_present = true;
  }
  const WindowPlacement p = window_placement(to->w, to->h);
  int y0 = 0, y1 = kScreenHeight - 1;
  if (!g_must_present) {
    auto same = [&](int y) {
      return std::memcmp(src + y * kScreenWidth, g_shown + y * kScreenWidth, kScreenWidth) == 0;
    };
    while (y0 <= y1 && same(y0)) ++y0;
    while (y1 >= y0 && same(y1)) --y1;
  }
  if (y0 <= y1) {
    if (SDL_MUSTLOCK(to) && SDL_LockSurface(to) != 0) return;
    if (g_must_present) SDL_FillRect(to, nullptr, g_mapped[0]);  // black around the picture
    draw_rows(to, src, y0, y1, p);
    if (SDL_MUSTLOCK(to)) SDL_UnlockSurface(to);
    std::memcpy(g_shown + y0 * kScreenWidth, src + y0 * kScreenWidth,
                std::size_t(y1 - y0 + 1) * kScreenWidth);
    SDL_Rect band{0, std::max(0, p.y + y0 * p.scale), to->w, 0};
    band.h = std::min(to->h, p.y + (y1 + 1) * p.scale) - band.y;
    if (g_must_present) {
      SDL_UpdateWindowSurface(window);
    } else if (band.h > 0) {
      SDL_UpdateWindowSurfaceRects(window, &band, 1);
    }
  }
  g_presented_generation = generation;
  g_must_present = false;
  trace_frame(generation);
}

void window_present() { window_present(surface_pixels(), surface_generation()); }
