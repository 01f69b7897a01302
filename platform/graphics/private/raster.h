// Framebuffer internals shared by the drawing files of the surface.
#pragma once

#include <cstdint>

#include "platform/graphics/graph.h"

namespace raster {

extern std::uint8_t fb[kScreenWidth * kScreenHeight];
extern std::uint8_t color;       // current drawing colour, 0..15
extern std::uint64_t generation;  // bumped by every drawing call
// Per row, the generation of the last drawing call that may have touched it.
extern std::uint64_t row_drawn[kScreenHeight];

// Rows yn..yk-1 (clipped) drawn on by the call that bumped the generation last.
inline void touch_rows(long long yn, long long yk) {
  if (yn < 0) yn = 0;
  if (yk > kScreenHeight) yk = kScreenHeight;
  for (long long y = yn; y < yk; ++y) row_drawn[y] = generation;
}

inline bool on_screen(int x, int y) {
  return static_cast<unsigned>(x) < static_cast<unsigned>(kScreenWidth) &&
         static_cast<unsigned>(y) < static_cast<unsigned>(kScreenHeight);
}

// Sets one pixel if it is on the screen; the caller bumps the generation.
inline void plot(int x, int y, std::uint8_t c) {
  if (on_screen(x, y)) fb[y * kScreenWidth + x] = c;
}

}  // namespace raster
