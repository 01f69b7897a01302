// The indicator, the filled rectangle and the panel per call, each against
// the memory floor of its rectangle: a memset of the same rows in a screen
// sized buffer. Floor and code alternate in one run, in batches, so both see
// the same caches and clock; the counter vs_floor is code over floor
// (goal: at most 3).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>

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

struct Rect {
  int xn, yn, xk, yk;  // right and bottom exclusive
};

std::uint8_t g_floor_buffer[kScreenWidth * kScreenHeight];

// The library's memset, kept out of line: with a size it can bound, the
// compiler would expand it into a string instruction that is slower on short
// rows, and the floor must be the fastest way to store the bytes.
[[gnu::noinline]] void floor_row(std::uint8_t* dst, int colour, std::size_t n) {
  std::memset(dst, colour, n);
}

// The least any drawing of r can cost: each of its bytes stored once.
void floor_fill(const Rect& r, int colour) {
  for (int y = r.yn; y < r.yk; ++y)
    floor_row(g_floor_buffer + y * kScreenWidth + r.xn, colour, static_cast<std::size_t>(r.xk - r.xn));
  benchmark::ClobberMemory();
}

constexpr int kBatch = 16;

// Times kBatch calls of draw(k) and kBatch floor fills of r in turn for the
// whole run; reports ns per call and the ratio.
template <class Draw>
void against_floor(benchmark::State& state, const Rect& r, Draw draw) {
  open_screen();
  using clock = std::chrono::steady_clock;
  clock::duration code{}, floor{};
  int k = 0;
  for (auto _ : state) {
    const auto t0 = clock::now();
    for (int n = 0; n < kBatch; ++n) floor_fill(r, (k + n) & 1 ? I : 0);
    const auto t1 = clock::now();
    for (int n = 0; n < kBatch; ++n) draw(k + n);
    const auto t2 = clock::now();
    floor += t1 - t0;
    code += t2 - t1;
    k += kBatch;
  }
  const double calls = static_cast<double>(state.iterations()) * kBatch;
  state.counters["code_ns"] = std::chrono::duration<double, std::nano>(code).count() / calls;
  state.counters["floor_ns"] = std::chrono::duration<double, std::nano>(floor).count() / calls;
  state.counters["vs_floor"] =
      floor.count() > 0 ? static_cast<double>(code.count()) / static_cast<double>(floor.count()) : 0;
  state.counters["pixels"] = (r.xk - r.xn) * (r.yk - r.yn);
}

// The digit area, 105 x 50, with a different value on every call.
void BM_Ind(benchmark::State& state) {
  // Each differs from the one before, so none is skipped as already shown.
  static const double values[] = {0.0, 0.5, 12.34, 888.8, 9999.6, 4321.0, 8.888};
  against_floor(state, {173, 194, 278, 244}, [](int k) {
    res_t = values[k % 7];
    ind();
  });
}
BENCHMARK(BM_Ind);

// The panel's plate, the largest rectangle the meter fills.
void BM_Fullbox(benchmark::State& state) {
  against_floor(state, {107, 120, 532, 360}, [](int k) { fullbox(107, 120, 532, 360, k & 1 ? 7 : 0); });
}
BENCHMARK(BM_Fullbox);

// The unit window, filled on every cycle with a reading.
void BM_FullboxUnitWindow(benchmark::State& state) {
  against_floor(state, {155, 285, 297, 296}, [](int k) { fullbox(155, 285, 297, 296, k & 1 ? 7 : 0); });
}
BENCHMARK(BM_FullboxUnitWindow);

// The whole panel (x 105-534, y 118-362), in both range modes.
void BM_Panel(benchmark::State& state) {
  against_floor(state, {105, 118, 535, 363}, [](int k) {
    nF1 = k & 1;
    nF2 = !nF1;
    panel();
  });
}
BENCHMARK(BM_Panel);

}  // namespace
