// The simulated probe: the 8250 register model (uart8250.h) over a capacitor
// between RTS and DCD, and what tests may look at of it.
//
// The capacitor is a ProbeCircuit (probe_circuit.h) on the clock the probe
// is given.
//
// Each read of the probe costs kPortReadCostNs (or the time set for a slow
// port): on the virtual clock the router charges it; on the wall clock a
// read with RTS high (any read of a slow port) waits until that much has
// passed since the edge for each read, so the counts per nF are the same.
#pragma once

#include <cstdint>

#include "platform/serial/backend.h"
#include "platform/serial/probe_circuit.h"
#include "platform/serial/uart8250.h"

// A read this much later than its moment on the real clock means the
// process was preempted, and the time is lost; shorter delays (an interrupt,
// the wait's own overshoot) are caught up.
constexpr std::uint64_t kPreemptedNs = 50000;

enum class SimKind { kCapacitor, kOpen, kStuck };

struct SimWrite {
  unsigned offset;
  std::uint8_t value;
  bool operator==(const SimWrite&) const = default;
};

// Told of every write the program makes to a probe, before it takes effect;
// tests keep what they need of them. The probe itself keeps nothing, since a
// meter that measures for days writes twice a cycle.
using SimWriteHook = void (*)(void* context, const SimWrite& write);

using SimRegisters = UartRegisters;

// The clock a probe runs on: now() in ns, and whether that is the wall clock
// (a read must then take its modelled time for real). Default: the
// program's clock (bios.h), wall unless time is virtual.
struct SimClock {
  std::uint64_t (*now)() = nullptr;
  bool (*is_wall)() = nullptr;
};

class SimProbe final : private UartLines {
 public:
  SimProbe(SimKind kind, double farads, SimClock clock = {});
  SimProbe(const SimProbe&) = delete;
  SimProbe& operator=(const SimProbe&) = delete;

  void write(unsigned offset, std::uint8_t value);
  std::uint8_t read(unsigned offset);
  // RTS and DTR low, as a closing port leaves them; not a program write.
  void lower_lines();

  SimRegisters registers() const { return uart_.registers(); }
  // From now on hook(context, write) for each write; null for none.
  void set_write_hook(SimWriteHook hook, void* context) {
    write_hook_ = hook;
    write_context_ = context;
  }
  // Voltage at the receiver's input now.
  double receiver_volts() const;
  double tau_ns() const { return circuit_.tau_ns(); }
  // Every read of the modem status takes read_ns from now on, whatever the
  // lines do, as on a port whose driver asks the device each time (taken for
  // real on the wall clock; the router charges it on the virtual one). By
  // default only the reads with RTS high take their time, kPortReadCostNs.
  void set_read_time_ns(std::uint64_t read_ns);

 private:
  void write_mcr(std::uint8_t mcr) override;
  std::uint8_t read_msr() override;
  std::uint64_t paced_now();

  SimKind kind_;
  SimClock clock_;
  ProbeCircuit circuit_;
  Uart8250 uart_{this};
  bool rts_ = false;
  SimWriteHook write_hook_ = nullptr;
  void* write_context_ = nullptr;
  std::uint64_t next_read_ns_ = 0;     // on the wall clock: when the next read looks
  std::uint64_t read_ns_ = kPortReadCostNs;
  bool every_read_timed_ = false;
};

PortBackend sim_backend(SimKind kind, double farads, SimClock clock);
// The probe behind a backend, or null when it is not a simulated probe.
SimProbe* sim_probe_of(PortBackend* backend);
// The probe behind COM1 or COM2, or null when that port is not simulated.
SimProbe* sim_probe(int com);
