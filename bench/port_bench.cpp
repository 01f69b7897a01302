// The cost of one modem-status read: the unit the count loop measures in;
// and on a real device, what the count loop adds to it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "meter/meter.h"
#include "platform/bios/bios.h"
#include "platform/serial/private/backend.h"
#include "platform/serial/port.h"
#include "state/state.h"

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
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(inportb(kCom1 + kUartMsr));
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  outportb(kCom1 + kUartMcr, 0);
  ports_close_all();
  state.counters["ratio_to_modelled"] =
      ns / static_cast<double>(state.iterations()) / static_cast<double>(kPortReadCostNs);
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

// The serial device named by TOVRAKS_BENCH_DEVICE as COM1, or a skip that
// says how to name one.
bool device_com1(benchmark::State& state) {
  const char* device = std::getenv("TOVRAKS_BENCH_DEVICE");
  if (!device || !*device) {
    state.SkipWithError("set TOVRAKS_BENCH_DEVICE to a serial device (e.g. /dev/ttyS0) to time it");
    return false;
  }
  std::string err;
  if (!port_configure(1, device, &err)) {
    state.SkipWithError(err.c_str());
    return false;
  }
  // The router ends the program on a port that will not open; try it first.
  unsigned address = 0;
  std::string text = device;
  PortBackend probe = text.rfind("io:", 0) == 0 && parse_io_address(text.substr(3), &address)
                          ? direct_io_backend(address)
                          : device_backend(text);
  const bool opened = probe.open(probe.self, &err);
  if (opened) probe.close(probe.self);
  if (probe.destroy) probe.destroy(probe.self);
  if (!opened) {
    state.SkipWithError(err.c_str());
    return false;
  }
  return true;
}

// One MSR read of the device, RTS low.
void BM_DeviceMsrRead(benchmark::State& state) {
  if (!device_com1(state)) return;
  outportb(kCom1 + kUartMcr, 0);  // opens it; a device that will not open ends the run
  for (auto _ : state) benchmark::DoNotOptimize(inportb(kCom1 + kUartMsr));
  ports_close_all();
}
BENCHMARK(BM_DeviceMsrRead);

// The count loop's passes on the device against as many bare reads of it,
// alternately; loop_per_read is their ratio (goal: below 1.10). The loop
// only runs while DCD is active, so RTS must drive DCD: a wire from RTS to
// DCD (9-pin: 7 to 1; 25-pin: 4 to 8).
void BM_DeviceCountLoopOverBareRead(benchmark::State& state) {
  if (!device_com1(state)) return;
  constexpr int kDevicePasses = 2000;
  outportb(kCom1 + kUartMcr, kMcrRts);
  if (!(inportb(kCom1 + kUartMsr) & kMsrDcd)) {
    outportb(kCom1 + kUartMcr, 0);
    ports_close_all();
    state.SkipWithError("DCD is not active with RTS raised: wire RTS to DCD to time the count loop");
    return;
  }
  using clock = std::chrono::steady_clock;
  clock::duration loop{}, bare{};
  double passes = 0;
  for (auto _ : state) {
    auto t0 = clock::now();
    wrem = kCountLimit - kDevicePasses;
    passes += count_dcd(kCom1 + kUartMsr) - (kCountLimit - kDevicePasses);
    auto t1 = clock::now();
    for (int n = 0; n < kDevicePasses; ++n) benchmark::DoNotOptimize(inportb(kCom1 + kUartMsr));
    auto t2 = clock::now();
    loop += t1 - t0;
    bare += t2 - t1;
  }
  outportb(kCom1 + kUartMcr, 0);
  ports_close_all();
  const double reads = static_cast<double>(state.iterations()) * kDevicePasses;
  if (passes < reads) {
    state.SkipWithError("DCD dropped during the count: is RTS wired to DCD?");
    return;
  }
  state.counters["loop_per_read"] =
      bare.count() > 0 ? static_cast<double>(loop.count()) / static_cast<double>(bare.count()) : 0;
  state.counters["read_ns"] = static_cast<double>(std::chrono::duration<double, std::nano>(bare).count()) / reads;
}
BENCHMARK(BM_DeviceCountLoopOverBareRead);

// The count loop's passes on the device against as many of the kernel's own
// modem-status ioctls on a descriptor of the same device, alternately:
// loop_per_ioctl is their ratio (goal: at most 1.15), the floor no program
// of ours can go below.
void BM_DeviceCountLoopOverIoctl(benchmark::State& state) {
  if (!device_com1(state)) return;
  constexpr int kDevicePasses = 2000;
  outportb(kCom1 + kUartMcr, kMcrRts);
  const int fd = open(std::getenv("TOVRAKS_BENCH_DEVICE"), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 || !(inportb(kCom1 + kUartMsr) & kMsrDcd)) {
    if (fd >= 0) close(fd);
    outportb(kCom1 + kUartMcr, 0);
    ports_close_all();
    state.SkipWithError("DCD is not active with RTS raised, or the device does not open a second time");
    return;
  }
  using clock = std::chrono::steady_clock;
  clock::duration loop{}, kernel{};
  for (auto _ : state) {
    auto t0 = clock::now();
    wrem = kCountLimit - kDevicePasses;
    count_dcd(kCom1 + kUartMsr);
    auto t1 = clock::now();
    for (int n = 0; n < kDevicePasses; ++n) {
      int bits = 0;
      benchmark::DoNotOptimize(ioctl(fd, TIOCMGET, &bits));
      benchmark::DoNotOptimize(bits);
    }
    auto t2 = clock::now();
    loop += t1 - t0;
    kernel += t2 - t1;
  }
  close(fd);
  outportb(kCom1 + kUartMcr, 0);
  ports_close_all();
  const double reads = static_cast<double>(state.iterations()) * kDevicePasses;
  state.counters["loop_per_ioctl"] =
      kernel.count() > 0 ? static_cast<double>(loop.count()) / static_cast<double>(kernel.count()) : 0;
  state.counters["ioctl_ns"] = std::chrono::duration<double, std::nano>(kernel).count() / reads;
  state.counters["pass_ns"] = std::chrono::duration<double, std::nano>(loop).count() / reads;
}
BENCHMARK(BM_DeviceCountLoopOverIoctl);

}  // namespace
