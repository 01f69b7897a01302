/*
 * Turns a square of palette indices into an opaque RGBA surface and gives it to an SDL window. The
 * indices are only pointed to, so they must be set before the window applies them and stay alive
 * until then.
 */
#include "platform/sdl/icon.h"

#include <SDL.h>

#include <cstdint>

#include "platform/graphics/surface.h"

namespace {
const unsigned char* g_indices = nullptr;
int g_size = 0;
}  // namespace

void window_icon_set(const unsigned char* indices, int size) {
  g_indices = size > 0 ? indices : nullptr;
  g_size = g_indices ? size : 0;
}

void window_icon_apply(void* sdl_window) {
  if (!g_indices || !sdl_window) return;
  SDL_Surface* icon = SDL_CreateRGBSurfaceWithFormat(0, g_size, g_size, 32, SDL_PIXELFORMAT_RGBA32);
  if (!icon) return;  // a window without its icon still works
  SDL_LockSurface(icon);
  for (int y = 0; y < g_size; ++y) {
    // Rows are pitch bytes apart, which may be more than 4 * g_size.
    auto* row = static_cast<std::uint8_t*>(icon->pixels) + static_cast<std::ptrdiff_t>(y) * icon->pitch;
    for (int x = 0; x < g_size; ++x) {
      // The mask keeps the index within 0 to 15: 18 would read colour 2.
      const Rgb& c = kPalette[g_indices[y * g_size + x] & 15];
      row[4 * x] = c.r;
      row[4 * x + 1] = c.g;
      row[4 * x + 2] = c.b;
      row[4 * x + 3] = 255;
    }
  }
  SDL_UnlockSurface(icon);
  SDL_SetWindowIcon(static_cast<SDL_Window*>(sdl_window), icon);
  SDL_FreeSurface(icon);
}
