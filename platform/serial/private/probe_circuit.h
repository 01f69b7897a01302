// The capacitor between RTS and DCD as the receiver sees it, on any clock.
//
// Raising RTS puts a step of kRtsStepVolts through the capacitor C into the
// receiver's input resistance R, in parallel with the stray capacitance Cs of
// cable and receiver: the receiver sees a jump of step * C / (C + Cs) that
// decays with tau = R * (C + Cs), and DCD reads active while it is above
// kReceiverThresholdVolts. Lowering RTS puts the same step back the other way;
// whatever charge is left when RTS rises again shortens the next count.
//
// Times are nanoseconds on whatever clock the caller runs; nothing here reads
// a clock, so the simulated probe and a test's stand-in port share one model.
#pragma once

#include <cstdint>

// An RS-232 driver swings from about -10 V to +10 V.
constexpr double kRtsStepVolts = 20.0;
// Typical RS-232 receiver input resistance (the standard allows 3 to 7 kOhm).
constexpr double kReceiverOhms = 5000.0;
// About a metre of cable (some 50 pF) and the receiver's own input.
constexpr double kStrayFarads = 100e-12;
// A 1489-style receiver switches at about 1.2 V.
constexpr double kReceiverThresholdVolts = 1.2;

class ProbeCircuit {
 public:
  // A capacitor of this many farads; 0 leaves DCD never active.
  explicit ProbeCircuit(double farads = 0);

  // RTS rose (high) or fell at now_ns.
  void rts_edge(bool high, std::uint64_t now_ns);
  // DCD at now_ns while RTS is high: active until the voltage of the last
  // rising edge has decayed through the threshold.
  bool dcd_active(std::uint64_t now_ns) const { return now_ns < active_until_ns_; }
  // When DCD drops after the last rising edge (that edge's time when it
  // never went active).
  std::uint64_t dcd_until_ns() const { return active_until_ns_; }
  // Voltage at the receiver's input at now_ns.
  double receiver_volts(std::uint64_t now_ns) const;
  double tau_ns() const { return tau_ns_; }

 private:
  double tau_ns_ = 0;      // R * (C + Cs)
  double jump_volts_ = 0;  // what an RTS edge puts on the receiver
  double edge_volts_ = 0;  // receiver voltage right after the last edge
  std::uint64_t edge_ns_ = 0;          // when that edge was
  std::uint64_t active_until_ns_ = 0;  // DCD active before this, while RTS is high
};
