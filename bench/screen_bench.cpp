// The indicator and the panel per call, against the floor of writing the
// pixels they own with putpixel alone.
#include <benchmark/benchmark.h>

#include <chrono>

#include "platform/graphics/graph.h"
#include "screen/screen.h"
#include "state/state.h"

namespace {

void open_screen() {
  static bool open = false;
  if (open) return;
  int driver = 0, mode = 0;
  initgraph(&driver, &mode, "");
  open = true;
}

// The indicator's 105 x 50 digit area, each pixel once.
void digit_area_floor(int colour) {
  for (int y = 194; y < 244; ++y)
    for (int x = 173; x < 278; ++x) putpixel(x, y, colour);
}

// The panel's rectangle x 105-534, y 118-362, each pixel once.
void panel_area_floor(int colour) {
  for (int y = 118; y < 363; ++y)
    for (int x = 105; x < 535; ++x) putpixel(x, y, colour);
}

// Mean nanoseconds per call of f over enough calls to be steady.
template <class F>
double ns_per_call(F f, int calls) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int k = 0; k < calls; ++k) f(k);
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / calls;
}

void BM_DigitAreaFloor(benchmark::State& state) {
  open_screen();
  int k = 0;
  for (auto _ : state) digit_area_floor(++k & 1 ? I : 0);
  state.counters["pixels"] = 5250;
}
BENCHMARK(BM_DigitAreaFloor);

void BM_Ind(benchmark::State& state) {
  open_screen();
  const double values[] = {0.0, 0.5, 12.34, 888.8, 9999.6};
  int k = 0;
  double ns = 0;
  std::int64_t calls = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    res_t = values[k++ % 5];
    ind();
    ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    ++calls;
  }
  const double floor = ns_per_call([](int n) { digit_area_floor(n & 1 ? I : 0); }, 2000);
  state.counters["vs_floor"] = ns / static_cast<double>(calls) / floor;
}
BENCHMARK(BM_Ind);

void BM_Panel(benchmark::State& state) {
  open_screen();
  double ns = 0;
  std::int64_t calls = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    panel();
    ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    ++calls;
  }
  const double floor = ns_per_call([](int k) { panel_area_floor(k & 1 ? 7 : 0); }, 200);
  state.counters["vs_floor"] = ns / static_cast<double>(calls) / floor;
}
BENCHMARK(BM_Panel);

}  // namespace
