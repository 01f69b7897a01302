// The simulated probe: an 8250's registers with a capacitor between RTS and
// DCD, and what tests may look at of it.
//
// Raising RTS puts a step of kRtsStepVolts through the capacitor C into the
// receiver's input resistance R, in parallel with the stray capacitance Cs of
// cable and receiver: the receiver sees a jump of step * C / (C + Cs) that
// decays with tau = R * (C + Cs), and DCD reads active while it is above
// kReceiverThresholdVolts. Lowering RTS puts the same step back the other way;
// whatever charge is left when RTS rises again shortens the next count.
//
// Each read of the probe costs kPortReadCostNs: on the virtual clock the
// router charges it; on the wall clock a read with RTS high waits until that
// much has passed since the edge for each read, so the counts per nF are
// the same.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/serial/backend.h"

// An RS-232 driver swings from about -10 V to +10 V.
constexpr double kRtsStepVolts = 20.0;
// Typical RS-232 receiver input resistance (the standard allows 3 to 7 kOhm).
constexpr double kReceiverOhms = 5000.0;
// About a metre of cable (some 50 pF) and the receiver's own input.
constexpr double kStrayFarads = 100e-12;
// A 1489-style receiver switches at about 1.2 V.
constexpr double kReceiverThresholdVolts = 1.2;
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

struct SimRegisters {
  std::uint8_t lcr = 0, dll = 0, dlm = 0, ier = 0, mcr = 0, scr = 0;
};

class SimProbe {
 public:
  SimProbe(SimKind kind, double farads);

  void write(unsigned offset, std::uint8_t value);
  std::uint8_t read(unsigned offset);
  // RTS and DTR low, as a closing port leaves them; not a program write.
  void lower_lines();

  SimRegisters registers() const { return regs_; }
  // Every write the program made, in order.
  const std::vector<SimWrite>& writes() const { return writes_; }
  void clear_writes() { writes_.clear(); }
  // Voltage at the receiver's input now.
  double receiver_volts() const;
  double tau_ns() const { return tau_ns_; }

 private:
  void set_mcr(std::uint8_t value);
  std::uint64_t paced_now();

  SimKind kind_;
  double tau_ns_ = 0;      // R * (C + Cs)
  double jump_volts_ = 0;  // what an RTS edge puts on the receiver
  SimRegisters regs_;
  std::vector<SimWrite> writes_;
  double edge_volts_ = 0;       // receiver voltage right after the last edge
  std::uint64_t edge_ns_ = 0;   // when that edge was
  std::uint64_t active_until_ns_ = 0;  // DCD active before this, while RTS is high
  std::uint64_t next_read_ns_ = 0;     // on the wall clock: when the next read looks
};

PortBackend sim_backend(SimKind kind, double farads);
// The probe behind COM1 or COM2, or null when that port is not simulated.
SimProbe* sim_probe(int com);
