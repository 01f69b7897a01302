// The simulated probe: the 8250 register model over an RC circuit on RTS/DCD.
#include "platform/serial/private/sim_probe.h"

#include <time.h>

#include "platform/bios/bios.h"
#include "platform/bios/vclock.h"

namespace {

void sim_destroy(void* self) { delete static_cast<SimProbe*>(self); }

bool program_clock_is_wall() { return !clock_is_virtual(); }

// A read waiting longer than this sleeps first (the sleep's overshoot is
// well inside it), then spins to its moment.
constexpr std::uint64_t kSleepBeforeReadNs = 200000;

SimClock or_program_clock(SimClock c) {
  if (!c.now) c.now = clock_ns;
  if (!c.is_wall) c.is_wall = program_clock_is_wall;
  if (!c.advance) c.advance = clock_advance_ns;
  return c;
}

}  // namespace

SimProbe::SimProbe(SimKind kind, double farads, SimClock clock)
    : kind_(kind),
      clock_(or_program_clock(clock)),
      circuit_(kind == SimKind::capacitor ? farads : 0) {}

double SimProbe::receiver_volts() const { return circuit_.receiver_volts(clock_.now()); }

void SimProbe::write_mcr(std::uint8_t mcr) {
  bool high = mcr & kMcrRts;
  bool was_high = rts_;
  rts_ = high;
  if (was_high == high) return;
  if (!high) stall_at(kAtRtsFall);
  std::uint64_t now = clock_.now();
  // On every probe the first read after an edge looks one read time later.
  next_read_ns_ = now + read_ns_;
  if (high) reads_since_edge_ = 0;
  if (kind_ == SimKind::capacitor) circuit_.rts_edge(high, now);
  if (high) stall_at(kAtRtsEdge);
}

void SimProbe::stall_at(std::uint64_t pass) {
  if (stall_counts_ == 0 || pass != stall_pass_) return;
  if (stall_counts_ > 0) --stall_counts_;
  hold_for(stall_ns_);
}

void SimProbe::hold_for(std::uint64_t ns) {
  if (clock_.is_wall()) {
    const std::uint64_t until = clock_.now() + ns;
    while (clock_.now() < until) {
    }
  } else {
    clock_.advance(ns);
  }
}

void SimProbe::share_turns(std::uint64_t run_ns, std::uint64_t turn_ns) {
  turn_run_ns_ = run_ns;
  turn_ns_ = turn_ns;
  run_from_ns_ = last_look_ns_ = clock_.now();
}

void SimProbe::take_turns() {
  std::uint64_t now = clock_.now();
  if (now - last_look_ns_ > kPreemptedNs) run_from_ns_ = now;
  if (now - run_from_ns_ >= turn_run_ns_) {
    hold_for(turn_ns_);
    run_from_ns_ = now = clock_.now();
  }
  last_look_ns_ = now;
}

void SimProbe::set_read_time_ns(std::uint64_t read_ns) { read_ns_ = read_ns; }

void SimProbe::stall_read(std::uint64_t pass, std::uint64_t hold_ns, int counts) {
  stall_pass_ = pass;
  stall_ns_ = hold_ns;
  stall_counts_ = counts;
}

void SimProbe::lower_lines() { uart_.write(kUartMcr, uart_.registers().mcr & ~(kMcrRts | kMcrDtr)); }

void SimProbe::write(unsigned offset, std::uint8_t value) {
  if (write_hook_) write_hook_(write_context_, {offset, value});
  uart_.write(offset, value);
}

std::uint8_t SimProbe::read(unsigned offset) { return uart_.read(offset); }

std::uint64_t SimProbe::paced_now() {
  // Each read takes one read time, as a bus cycle to a real UART does: an
  // early read waits for its moment, a late one keeps the schedule through
  // the wait's overshoot and an interrupt's few microseconds, and one late
  // by more (the process was preempted) loses that time, as a real count
  // loop would.
  std::uint64_t due = next_read_ns_;
  std::uint64_t now = clock_.now();
  if (due > now + kSleepBeforeReadNs) {
    // A slow port's read: sleep through most of it.
    const std::uint64_t ns = due - now - kSleepBeforeReadNs / 2;
    timespec ts{static_cast<time_t>(ns / 1000000000ULL), static_cast<long>(ns % 1000000000ULL)};
    nanosleep(&ts, nullptr);
    now = clock_.now();
  }
  while (now < due) now = clock_.now();
  if (now - due > kPreemptedNs) due = now;
  next_read_ns_ = due + read_ns_;
  return due;
}

std::uint8_t SimProbe::read_msr() {
  // Held up before the read looks, as a preempted count loop would be.
  if (rts_) stall_at(reads_since_edge_);
  if (rts_ && turn_run_ns_ != 0) take_turns();
  ++reads_since_edge_;
  // On the wall clock every read takes its time, whatever the lines do.
  const std::uint64_t now = clock_.is_wall() ? paced_now() : clock_.now();
  // The count loop's look at DCD: one comparison against the precomputed
  // moment the receiver's voltage falls through its threshold.
  if (kind_ == SimKind::stuck) return kMsrDcd;
  if (kind_ == SimKind::open || !rts_) return 0;
  return circuit_.dcd_active(now) ? kMsrDcd : 0;
}

PortBackend sim_backend(SimKind kind, double farads, SimClock clock) {
  PortBackend b{};
  b.self = new SimProbe(kind, farads, clock);
  b.open = [](void*, std::string*) { return true; };
  b.close = [](void* self) { static_cast<SimProbe*>(self)->lower_lines(); };
  b.write = [](void* self, unsigned offset, std::uint8_t value) {
    static_cast<SimProbe*>(self)->write(offset, value);
  };
  b.read = [](void* self, unsigned offset) { return static_cast<SimProbe*>(self)->read(offset); };
  b.destroy = sim_destroy;
  return b;
}

SimProbe* sim_probe_of(PortBackend* b) {
  return b && b->destroy == sim_destroy ? static_cast<SimProbe*>(b->self) : nullptr;
}
