// One presented frame (palette indices to window pixels and upload to the
// display) against its floor, copying the 640x480 pixels once.
// Runs on the X display in DISPLAY (e.g. an Xvfb), else SDL's dummy driver.
#include <SDL.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/graphics/graph.h"
#include "platform/graphics/surface.h"
#include "platform/sdl/window.h"

namespace {

constexpr std::size_t kFrameBytes = std::size_t(kScreenWidth) * kScreenHeight * 4;

void copy_pixels(std::vector<std::uint32_t>& from, std::vector<std::uint32_t>& to) {
  std::memcpy(to.data(), from.data(), kFrameBytes);
  benchmark::DoNotOptimize(to.data());
  benchmark::ClobberMemory();
}

bool open_for_bench(std::string* err) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) setenv("SDL_VIDEODRIVER", "dummy", 1);
  return window_open(1, err);
}

void BM_CopyFloor(benchmark::State& state) {
  std::vector<std::uint32_t> a(kFrameBytes / 4, 1), b(kFrameBytes / 4);
  for (auto _ : state) copy_pixels(a, b);
}
BENCHMARK(BM_CopyFloor);

// The frame is drawn between presents, outside the timing; open_for_bench
// has opened the window and filled the screen. The floor's copy alternates
// with the presents, so both find the caches as the other left them.
template <class Change>
void time_presents(benchmark::State& state, Change change) {
  std::string err;
  if (!open_for_bench(&err)) {
    state.SkipWithError(("no window to present to: " + err).c_str());
    return;
  }
  surface_reset();
  for (int y = 0; y < kScreenHeight; ++y)
    for (int x = 0; x < kScreenWidth; ++x) putpixel(x, y, (x / 40 + y / 30) & 15);
  window_present();
  std::vector<std::uint32_t> a(kFrameBytes / 4, 1), b(kFrameBytes / 4);
  double ns = 0, floor_ns = 0;
  int k = 0;
  for (auto _ : state) {
    change(++k);
    const auto t0 = std::chrono::steady_clock::now();
    window_present();
    const auto t1 = std::chrono::steady_clock::now();
    copy_pixels(a, b);
    const auto t2 = std::chrono::steady_clock::now();
    ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    floor_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  state.counters["floor_ns"] = floor_ns / static_cast<double>(state.iterations());
  state.counters["ratio_to_floor"] = floor_ns > 0 ? ns / floor_ns : 0;
  window_close();
}

// A whole frame: a pixel of every row changes, so every row is converted
// and uploaded.
void BM_PresentFrame(benchmark::State& state) {
  time_presents(state, [](int k) {
    // Each colour differs from the one this pixel got a row's width ago.
    for (int y = 0; y < kScreenHeight; ++y) putpixel((k + y) % kScreenWidth, y, (k + k / kScreenWidth) & 15);
  });
}
BENCHMARK(BM_PresentFrame)->Unit(benchmark::kMicrosecond);

// What a measuring cycle usually changes: the indicator's 105 x 50 pixels.
void BM_PresentIndicatorChange(benchmark::State& state) {
  time_presents(state, [](int k) {
    for (int y = 194; y < 244; ++y)
      for (int x = 173; x < 278; ++x) putpixel(x, y, (k + x / 15) & 15);
  });
}
BENCHMARK(BM_PresentIndicatorChange)->Unit(benchmark::kMicrosecond);

// A whole frame through SDL's own path, alternating with ours in one run:
// the palette indices as an INDEX8 surface blitted to a second window's
// surface of the same size, and that window updated. vs_sdl is ours over
// SDL's (goal: at most 1.1).
void BM_PresentFrameVsSdlBlit(benchmark::State& state) {
  std::string err;
  if (!open_for_bench(&err)) {
    state.SkipWithError(("no window to present to: " + err).c_str());
    return;
  }
  SDL_Window* theirs = SDL_CreateWindow("sdl blit", 0, 0, kScreenWidth, kScreenHeight, SDL_WINDOW_RESIZABLE);
  // Over the screen's own pixels, as a present through SDL would take them.
  SDL_Surface* indices = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<std::uint8_t*>(surface_pixels()), kScreenWidth,
                                                            kScreenHeight, 8, kScreenWidth, SDL_PIXELFORMAT_INDEX8);
  SDL_Surface* to = theirs ? SDL_GetWindowSurface(theirs) : nullptr;
  if (!to || !indices) {
    state.SkipWithError(SDL_GetError());
    if (theirs) SDL_DestroyWindow(theirs);
    window_close();
    return;
  }
  SDL_Color colours[16];
  for (int i = 0; i < 16; ++i) colours[i] = {kPalette[i].r, kPalette[i].g, kPalette[i].b, 255};
  SDL_SetPaletteColors(indices->format->palette, colours, 0, 16);
  surface_reset();
  window_present();
  using clock = std::chrono::steady_clock;
  clock::duration ours{}, sdl{};
  int k = 0;
  for (auto _ : state) {
    ++k;
    for (int y = 0; y < kScreenHeight; ++y) putpixel((k + y) % kScreenWidth, y, (k + k / kScreenWidth) & 15);
    // SDL's turn first every other frame, so neither always finds the
    // caches and the X server as the other left them.
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == (k % 2 == 0)) {
        const auto t0 = clock::now();
        window_present();
        ours += clock::now() - t0;
      } else {
        const auto t0 = clock::now();
        SDL_BlitSurface(indices, nullptr, to, nullptr);
        SDL_UpdateWindowSurface(theirs);
        sdl += clock::now() - t0;
      }
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_us"] = std::chrono::duration<double, std::micro>(ours).count() / n;
  state.counters["sdl_us"] = std::chrono::duration<double, std::micro>(sdl).count() / n;
  state.counters["vs_sdl"] = sdl.count() > 0 ? static_cast<double>(ours.count()) / static_cast<double>(sdl.count()) : 0;
  SDL_FreeSurface(indices);
  SDL_DestroyWindow(theirs);
  window_close();
}
BENCHMARK(BM_PresentFrameVsSdlBlit)->Unit(benchmark::kMicrosecond);

}  // namespace
