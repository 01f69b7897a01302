// What the count loop adds to the MSR reads it is made of, and what one whole
// measuring cycle with its display costs, on the simulated probe.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "meter/meter.h"
#include "platform/graphics/graph.h"
#include "platform/serial/private/backend.h"
#include "platform/serial/port.h"
#include "platform/host/platform.h"
#include "state/state.h"

namespace {

// COM1: a carrier that never drops, so the count runs as long as asked.
// COM2: 100 nF.
constexpr unsigned kStuck = 0x3F8, kCap100n = 0x2F8;
constexpr int kPasses = 100000;

void setup_once() {
  static bool done = false;
  if (done) return;
  done = true;
  PlatformConfig c;
  c.headless = true;
  c.mute = true;
  c.com1 = "sim:stuck";
  c.com2 = "sim:100n";
  std::string err;
  if (!platform_setup(c, &err)) std::fprintf(stderr, "platform_setup: %s\n", err.c_str());
  int gd = 0, gm = 0;
  initgraph(&gd, &gm, "");
  state_reset();
  outportb(kStuck + kUartMcr, kMcrRts);
}

// The count loop against the backend's own read, without the simulated
// probe's pacing (which would hide both behind its wait): for these the ports
// run on a clock of their own that stands still, so a read returns at once.
std::uint64_t still_clock() { return 0; }

struct UnpacedPorts {
  UnpacedPorts() { port_set_time_source(still_clock, nullptr); }
  ~UnpacedPorts() { port_set_time_source(nullptr, nullptr); }
};

// kPasses passes of the real count loop: it stops at the bound.
void count_passes() {
  wrem = kCountLimit - kPasses;
  benchmark::DoNotOptimize(count_dcd(kStuck + kUartMsr));
}

// The backend's own read, kPasses times.
void bare_reads() {
  PortBackend* b = port_backend(1);
  for (int n = 0; n < kPasses; ++n) benchmark::DoNotOptimize(b->read(b->self, kUartMsr));
}

void BM_CountLoopPass(benchmark::State& state) {
  setup_once();
  UnpacedPorts unpaced;
  for (auto _ : state) count_passes();
  state.SetItemsProcessed(state.iterations() * kPasses);
}
BENCHMARK(BM_CountLoopPass);

void BM_BareMsrRead(benchmark::State& state) {
  setup_once();
  UnpacedPorts unpaced;
  for (auto _ : state) bare_reads();
  state.SetItemsProcessed(state.iterations() * kPasses);
}
BENCHMARK(BM_BareMsrRead);

// Both, alternately, so that both see the same machine state; the counter
// loop_per_read is the cost of a count pass over that of the backend's own
// read (goal: below 1.10).
void BM_CountLoopOverBareRead(benchmark::State& state) {
  setup_once();
  UnpacedPorts unpaced;
  using clock = std::chrono::steady_clock;
  clock::duration loop{}, bare{};
  for (auto _ : state) {
    auto t0 = clock::now();
    count_passes();
    auto t1 = clock::now();
    bare_reads();
    auto t2 = clock::now();
    loop += t1 - t0;
    bare += t2 - t1;
  }
  state.counters["loop_per_read"] =
      bare.count() > 0 ? static_cast<double>(loop.count()) / static_cast<double>(bare.count()) : 0;
}
BENCHMARK(BM_CountLoopOverBareRead);

// One measuring cycle on 100 nF on the real clock: count, discharge wait,
// sums, range step, unit label and indicator. Its floor is the capacitor's
// own time: the count's reads at their modelled cost, then RTS low as long
// again; ratio_to_floor is what the rest of the cycle adds to that.
void BM_Cycle100nWithDisplay(benchmark::State& state) {
  setup_once();
  base_addr = kCap100n;
  using clock = std::chrono::steady_clock;
  double counts = 0;
  const auto t0 = clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(cycle(kCap100n));
    counts += wrem;
  }
  const double ns = std::chrono::duration<double, std::nano>(clock::now() - t0).count();
  const double floor_ns = 2.0 * counts * static_cast<double>(kPortReadCostNs);
  state.counters["count"] = wrem;
  state.counters["floor_us"] = floor_ns / static_cast<double>(state.iterations()) / 1000.0;
  state.counters["ratio_to_floor"] = floor_ns > 0 ? ns / floor_ns : 0;
}
BENCHMARK(BM_Cycle100nWithDisplay)->Unit(benchmark::kMicrosecond);

}  // namespace
