// One presented frame (palette indices to window pixels and upload to the
// display) against its floor, copying the 640x480 pixels once.
// Runs on the X display in DISPLAY (e.g. an Xvfb), else SDL's dummy driver.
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

double floor_ns() {
  std::vector<std::uint32_t> a(kFrameBytes / 4, 1), b(kFrameBytes / 4);
  constexpr int kCopies = 2000;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kCopies; ++i) copy_pixels(a, b);
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / kCopies;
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
// has opened the window and filled the screen.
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
  const double floor = floor_ns();
  double ns = 0;
  int k = 0;
  for (auto _ : state) {
    change(++k);
    const auto t0 = std::chrono::steady_clock::now();
    window_present();
    ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["floor_ns"] = floor;
  state.counters["ratio_to_floor"] = ns / static_cast<double>(state.iterations()) / floor;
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

}  // namespace
