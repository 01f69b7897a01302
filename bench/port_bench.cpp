// The cost of one modem-status read: the unit the count loop measures in.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "platform/bios/bios.h"
#include "platform/serial/backend.h"
#include "platform/serial/port.h"

namespace {

constexpr unsigned kCom1 = 0x3F8;

// A clock that only moves when a read is charged to it, as virtual time does.
std::uint64_t g_ticks = 0;
std::uint64_t ticks_now() { return g_ticks; }
void ticks_advance(std::uint64_t ns) { g_ticks += ns; }

bool sim_100n(benchmark::State& state) {
  std::string err;
  if (port_configure(1, "sim:100n", &err)) return true;
  state.SkipWithError(err.c_str());
  return false;
}

// The bare cost of one MSR read of a simulated 100 nF, RTS low (arg 0) or
// raised (arg 1), on a modelled clock.
void BM_SimMsrRead(benchmark::State& state) {
  port_set_time_source(ticks_now, ticks_advance);
  if (sim_100n(state)) {
    outportb(kCom1 + kUartMcr, state.range(0) ? kMcrRts : 0);
    for (auto _ : state) benchmark::DoNotOptimize(inportb(kCom1 + kUartMsr));
    outportb(kCom1 + kUartMcr, 0);
    ports_close_all();
  }
  port_set_time_source(nullptr, nullptr);
}
BENCHMARK(BM_SimMsrRead)->ArgName("rts")->Arg(0)->Arg(1);

// On the wall clock a simulated read with RTS high takes kPortReadCostNs.
void BM_SimMsrReadWallClock(benchmark::State& state) {
  if (!sim_100n(state)) return;
  outportb(kCom1 + kUartMcr, kMcrRts);
  for (auto _ : state) benchmark::DoNotOptimize(inportb(kCom1 + kUartMsr));
  outportb(kCom1 + kUartMcr, 0);
  ports_close_all();
  state.counters["modelled_ns"] = static_cast<double>(kPortReadCostNs);
}
BENCHMARK(BM_SimMsrReadWallClock);

// One count of 100 nF on the wall clock, then RTS low as long: the counter
// "count" should stay at the modelled 1149 or so whatever the machine's load.
void BM_SimCycle100nWallClock(benchmark::State& state) {
  if (!sim_100n(state)) return;
  long count = 0;
  for (auto _ : state) {
    std::uint64_t t0 = clock_ns();
    outportb(kCom1 + kUartMcr, kMcrRts);
    count = 0;
    while (inportb(kCom1 + kUartMsr) & kMsrDcd) ++count;
    outportb(kCom1 + kUartMcr, 0);
    std::uint64_t t1 = clock_ns();
    wait_until_ns(t1 + (t1 - t0));
  }
  ports_close_all();
  state.counters["count"] = static_cast<double>(count);
}
BENCHMARK(BM_SimCycle100nWallClock)->Unit(benchmark::kMillisecond);

// One MSR read of the serial device named by TOVRAKS_BENCH_DEVICE, RTS low.
void BM_DeviceMsrRead(benchmark::State& state) {
  const char* device = std::getenv("TOVRAKS_BENCH_DEVICE");
  if (!device || !*device) {
    state.SkipWithError("set TOVRAKS_BENCH_DEVICE to a serial device (e.g. /dev/ttyS0) to time it");
    return;
  }
  std::string err;
  if (!port_configure(1, device, &err)) {
    state.SkipWithError(err.c_str());
    return;
  }
  outportb(kCom1 + kUartMcr, 0);  // opens it; a device that will not open ends the run
  for (auto _ : state) benchmark::DoNotOptimize(inportb(kCom1 + kUartMsr));
  ports_close_all();
}
BENCHMARK(BM_DeviceMsrRead);

}  // namespace
