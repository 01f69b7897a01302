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

#include "platform/serial/private/backend.h"
#include "platform/serial/private/probe_circuit.h"
#include "platform/serial/uart8250.h"

// A read this much later than its moment on the real clock means the
// process was preempted, and the time is lost; shorter delays (an interrupt,
// the wait's own overshoot) are caught up.
constexpr std::uint64_t kPreemptedNs = 50000;

enum class SimKind { capacitor, open, stuck };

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
  // Moves a modelled clock on (a stalled read's time); clock_advance_ns
  // unless given.
  void (*advance)(std::uint64_t ns) = nullptr;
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
  // Every read of the modem status takes read_ns from now on (by default
  // kPortReadCostNs), whatever the lines do: taken for real on the wall
  // clock, charged by the router on the virtual one.
  void set_read_time_ns(std::uint64_t read_ns);
  // For tests: in the next `counts` counts (kEveryCount: in all of them) the
  // read at `pass` (0: the first after RTS rises) is held up for hold_ns before it
  // looks, as a preemption of the process would hold it: on the wall clock it
  // waits for real, on a modelled clock that time passes. At pass kAtRtsEdge
  // the write that raises RTS is held once RTS is up, before it returns; at
  // kAtRtsFall the write that lowers it is held before RTS falls.
  static constexpr int kEveryCount = -1;
  static constexpr std::uint64_t kAtRtsEdge = ~std::uint64_t{0};
  static constexpr std::uint64_t kAtRtsFall = kAtRtsEdge - 1;
  void stall_read(std::uint64_t pass, std::uint64_t hold_ns, int counts = 1);
  // For tests: from now on the process shares its processor with one busy
  // program, turn by turn, as a time-sliced scheduler gives them: once the
  // process has run for run_ns with RTS high, its next read waits turn_ns
  // for the other's turn. Where the process gives the processor away itself
  // (no read for longer than kPreemptedNs: a rest, a pause) the other had
  // its turn then, and the run starts anew. run_ns 0: alone again.
  void share_turns(std::uint64_t run_ns, std::uint64_t turn_ns);

 private:
  void write_mcr(std::uint8_t mcr) override;
  std::uint8_t read_msr() override;
  std::uint64_t paced_now();
  // The stall set for this moment, if any is left.
  void stall_at(std::uint64_t pass);
  // The process off the processor for ns: on the wall clock for real.
  void hold_for(std::uint64_t ns);
  // Before a read with RTS high: the other program's turn, if it is due.
  void take_turns();

  SimKind kind_;
  SimClock clock_;
  ProbeCircuit circuit_;
  Uart8250 uart_{this};
  bool rts_ = false;
  SimWriteHook write_hook_ = nullptr;
  void* write_context_ = nullptr;
  std::uint64_t next_read_ns_ = 0;     // on the wall clock: when the next read looks
  std::uint64_t reads_since_edge_ = 0;  // MSR reads since RTS last rose
  std::uint64_t stall_pass_ = 0, stall_ns_ = 0;
  int stall_counts_ = 0;
  std::uint64_t turn_run_ns_ = 0, turn_ns_ = 0;
  std::uint64_t run_from_ns_ = 0, last_look_ns_ = 0;  // the run's start, the latest read
  std::uint64_t read_ns_ = kPortReadCostNs;
};

PortBackend sim_backend(SimKind kind, double farads, SimClock clock);
// The probe behind a backend, or null when it is not a simulated probe.
SimProbe* sim_probe_of(PortBackend* backend);
// The probe behind COM1 or COM2, or null when that port is not simulated.
SimProbe* sim_probe(int com);
