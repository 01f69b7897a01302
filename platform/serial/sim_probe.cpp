// The simulated probe: an 8250 register model with an RC circuit on RTS/DCD.
#include "platform/serial/sim_probe.h"

#include "platform/bios/bios.h"
#include "platform/serial/port.h"

namespace {

void sim_destroy(void* self) { delete static_cast<SimProbe*>(self); }

}  // namespace

SimProbe::SimProbe(SimKind kind, double farads)
    : kind_(kind), circuit_(kind == SimKind::kCapacitor ? farads : 0) {}

double SimProbe::receiver_volts() const { return circuit_.receiver_volts(port_clock_now()); }

void SimProbe::set_mcr(std::uint8_t value) {
  bool was_high = regs_.mcr & kMcrRts;
  bool high = value & kMcrRts;
  regs_.mcr = value;
  if (was_high == high || kind_ != SimKind::kCapacitor) return;
  std::uint64_t now = port_clock_now();
  circuit_.rts_edge(high, now);
  next_read_ns_ = now + kPortReadCostNs;
}

void SimProbe::lower_lines() { set_mcr(regs_.mcr & ~(kMcrRts | kMcrDtr)); }

void SimProbe::write(unsigned offset, std::uint8_t value) {
  writes_.push_back({offset, value});
  bool dlab = regs_.lcr & kLcrDlab;
  switch (offset) {
    case kUartDll: if (dlab) regs_.dll = value; break;  // else THR: nothing is sent
    case kUartDlm: (dlab ? regs_.dlm : regs_.ier) = value; break;
    case kUartLcr: regs_.lcr = value; break;
    case kUartMcr: set_mcr(value); break;
    case kUartScr: regs_.scr = value; break;
    default: break;  // FCR, LSR and MSR writes change nothing here
  }
}

std::uint64_t SimProbe::paced_now() {
  // Each read takes one read time, as a bus cycle to a real UART does: an
  // early read waits for its moment, a late one keeps the schedule through
  // the wait's overshoot and an interrupt's few microseconds, and one late
  // by more (the process was preempted) loses that time, as a real count
  // loop would.
  std::uint64_t due = next_read_ns_;
  std::uint64_t now = clock_ns();
  while (now < due) now = clock_ns();
  if (now - due > kPreemptedNs) due = now;
  next_read_ns_ = due + kPortReadCostNs;
  return due;
}

std::uint8_t SimProbe::read(unsigned offset) {
  if (offset == kUartMsr) {
    // The count loop's look at DCD: one comparison against the precomputed
    // moment the receiver's voltage falls through its threshold.
    if (kind_ == SimKind::kStuck) return kMsrDcd;
    if (kind_ == SimKind::kOpen || !(regs_.mcr & kMcrRts)) return 0;
    std::uint64_t now = port_clock_is_wall() ? paced_now() : port_clock_now();
    return circuit_.dcd_active(now) ? kMsrDcd : 0;
  }
  bool dlab = regs_.lcr & kLcrDlab;
  switch (offset) {
    case kUartRbr: return dlab ? regs_.dll : 0;
    case kUartDlm: return dlab ? regs_.dlm : regs_.ier;
    case kUartIir: return kIirNoInterrupt;
    case kUartLcr: return regs_.lcr;
    case kUartMcr: return regs_.mcr;
    case kUartLsr: return kLsrTransmitterIdle;
    case kUartScr: return regs_.scr;
    default: return 0xFF;
  }
}

PortBackend sim_backend(SimKind kind, double farads) {
  PortBackend b{};
  b.self = new SimProbe(kind, farads);
  b.open = [](void*, std::string*) { return true; };
  b.close = [](void* self) { static_cast<SimProbe*>(self)->lower_lines(); };
  b.write = [](void* self, unsigned offset, std::uint8_t value) {
    static_cast<SimProbe*>(self)->write(offset, value);
  };
  b.read = [](void* self, unsigned offset) { return static_cast<SimProbe*>(self)->read(offset); };
  b.destroy = sim_destroy;
  return b;
}

SimProbe* sim_probe(int com) {
  PortBackend* b = port_backend(com);
  return b && b->destroy == sim_destroy ? static_cast<SimProbe*>(b->self) : nullptr;
}
