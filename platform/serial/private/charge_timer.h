// Timing the charge by the kernel instead of counting reads (--timing edges
// or pps), on a serial device's descriptor.
//
// edges: RTS raised, the clock read right after the write; the meter's
// thread then sleeps in TIOCMIWAIT until the driver reports a DCD change (a
// UART's modem-status interrupt, a USB adapter's status packet), and reads
// the clock again when it wakes. A wait is cut into slices by a timer on the
// thread, so it is bounded, and a change that came between the look at DCD
// and the wait's start (which the wait cannot see) is found at the end of
// its slice: that charge's end is not known, and it is disturbed.
//
// pps: a PPS source bound to the port (the pps_ldisc line discipline) stamps
// both DCD edges in the interrupt itself; the charge is the clear stamp less
// the assert stamp, read with time_pps_fetch. Nothing of the meter's own
// scheduling is in it.
//
// Either way the charge comes back as counts of kTimedNsPerCount, so the
// sums, ranges, indicator, log and remote interface stay as they are, with
// the count loop's rules: a count of 0 is an open circuit (DCD never went
// active within kFirstEdgeNs), the bound an over-range (DCD held, or active
// already with RTS low: a stuck line).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/serial/private/backend.h"

// A timed charge in counts: the count loop's modelled read, so the default
// factor reads the nominal probe circuit right in every mode.
constexpr std::uint64_t kTimedNsPerCount = kPortReadCostNs;
// DCD goes active as soon as RTS rises through any capacitor; nothing within
// this long (two status packets of the slowest USB adapter, and some) is an
// open circuit.
constexpr std::uint64_t kFirstEdgeNs = 50'000'000;
// The longest a single wait sleeps before it looks at the line again.
constexpr std::uint64_t kWaitSliceNs = 20'000'000;

struct ChargeOutcome {
  double count = 0;        // counts of kTimedNsPerCount; the bound when DCD held
  bool disturbed = false;  // the charge's end is not known: run it again
  bool failed = false;     // a call on the port failed: cause says what
  std::string cause;
};

class ChargeTimer {
 public:
  virtual ~ChargeTimer() = default;
  // The port was opened with descriptor tty_fd: checks that it can be timed
  // this way. False with a message for the user (naming the port) if not.
  virtual bool open(int tty_fd, const std::string& port, std::string* err) = 0;
  virtual void close() {}
  // Just before and just after the write that raises RTS.
  virtual void before_rise() = 0;
  virtual void after_rise() = 0;
  // Sleeps until DCD drops after the rise, or for as long as bound counts;
  // the charge in counts.
  virtual ChargeOutcome charge(double bound) = 0;
};

// The timer for edges or pps (pps_path: --pps, or "" to find the source
// bound to the port); null for count.
std::unique_ptr<ChargeTimer> make_charge_timer(PortTiming timing, const std::string& pps_path);

// Which timing modes the open port at tty_fd supports, one line for the
// wiring check: "timing: count yes, edges yes (...), pps no (...)".
std::string timing_modes_line(int tty_fd, const std::string& port, const std::string& pps_path);

// The PPS device bound to the tty at port_path (links followed): /dev/ppsN
// for the entry ppsN of sysfs_dir whose "path" names that tty; "" if none.
std::string pps_device_of(const std::string& port_path, const std::string& sysfs_dir = "/sys/class/pps");

// A charge of charge_ns in counts: charge_ns / kTimedNsPerCount to the
// nearest whole count, at most bound.
double charge_counts(std::uint64_t charge_ns, double bound);
