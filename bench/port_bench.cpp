// The bare cost of one modem-status read: the unit the count loop measures in.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "platform/serial/backend.h"
#include "platform/serial/port.h"

namespace {

constexpr unsigned kCom1 = 0x3F8;

// One MSR read of a simulated 100 nF, with RTS low (arg 0) or raised (arg 1).
void BM_SimMsrRead(benchmark::State& state) {
  std::string err;
  if (!port_configure(1, "sim:100n", &err)) {
    state.SkipWithError(err.c_str());
    return;
  }
  outportb(kCom1 + kUartMcr, state.range(0) ? kMcrRts : 0);
  for (auto _ : state) benchmark::DoNotOptimize(inportb(kCom1 + kUartMsr));
  outportb(kCom1 + kUartMcr, 0);
  ports_close_all();
}
BENCHMARK(BM_SimMsrRead)->ArgName("rts")->Arg(0)->Arg(1);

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
