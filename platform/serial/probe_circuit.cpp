// The RC circuit of a capacitor on RTS/DCD: one exponential per edge.
#include "platform/serial/private/probe_circuit.h"

#include <cmath>
#include <limits>

ProbeCircuit::ProbeCircuit(double farads) {
  // The negated test also turns away NaN, leaving the members at their initial values.
  if (!(farads > 0)) return;
  double total = farads + kStrayFarads;
  tau_ns_ = kReceiverOhms * total * 1e9;
  jump_volts_ = kRtsStepVolts * farads / total;
}

double ProbeCircuit::receiver_volts(std::uint64_t now_ns) const {
  if (edge_volts_ == 0 || tau_ns_ <= 0) return 0;
  // A time before the edge counts as the edge itself; the unsigned difference would wrap.
  double dt = now_ns > edge_ns_ ? static_cast<double>(now_ns - edge_ns_) : 0.0;
  return edge_volts_ * std::exp(-dt / tau_ns_);
}

void ProbeCircuit::rts_edge(bool high, std::uint64_t now_ns) {
  if (tau_ns_ <= 0) return;
  // The step adds to what is left of the previous charge, so this must be read before edge_volts_
  // and edge_ns_ are replaced.
  double v = receiver_volts(now_ns) + (high ? jump_volts_ : -jump_volts_);
  edge_volts_ = v;
  edge_ns_ = now_ns;
  active_until_ns_ = now_ns;
  if (high && v > kReceiverThresholdVolts) {
    // Time for tau-decay from v down to the threshold.
    double active = tau_ns_ * std::log(v / kReceiverThresholdVolts);
    double left = static_cast<double>(std::numeric_limits<std::uint64_t>::max() - now_ns);
    // Saturates, as the sum could wrap.
    active_until_ns_ = active >= left ? std::numeric_limits<std::uint64_t>::max()
                                      : now_ns + static_cast<std::uint64_t>(active);
  }
}
