// The wiring check: is it the wiring or the capacitor? The port is opened
// and programmed as the meter does; RTS is raised and lowered a few times
// while the modem inputs are watched, and one line says what that means.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "platform/bios/bios.h"
#include "platform/lifecycle/lifecycle.h"
#include "platform/serial/port.h"
#include "platform/serial/private/backend.h"
#include "platform/serial/private/probe_circuit.h"

namespace {

constexpr int kChecks = 5;
// How long DCD may stay active after RTS rises before it counts as held:
// about a 35 uF capacitor, far beyond what the check needs to tell apart.
constexpr std::uint64_t kHoldNs = 500'000'000;
// RTS low before each rise, at least; longer after a long charge, so the
// capacitor has given its charge back.
constexpr std::uint64_t kRestNs = 100'000'000;

constexpr std::uint8_t kMsrCts = 0x10, kMsrDsr = 0x20, kMsrRi = 0x40;

// The 8250's registers through the port's backend.
struct Uart {
  PortBackend* b;
  void out(unsigned offset, std::uint8_t v) const { b->write(b->self, offset, v); }
  std::uint8_t in(unsigned offset) const { return b->read(b->self, offset); }
};

struct Check {
  std::uint8_t low = 0;    // MSR with RTS low
  std::uint8_t high = 0;   // MSR at the first look after RTS rose
  std::uint8_t seen = 0;   // every input active at some look with RTS high
  bool dcd = false;        // DCD active at some look with RTS high
  bool held = false;       // still active when the check gave up
  std::uint64_t active_ns = 0;  // from the rise to the last look with DCD active
};

const char* on(std::uint8_t msr, std::uint8_t bit) { return (msr & bit) ? "on " : "off"; }

std::string inputs(std::uint8_t msr) {
  return std::string("CTS ") + on(msr, kMsrCts) + "  DSR " + on(msr, kMsrDsr) + "  RI " + on(msr, kMsrRi);
}

std::string duration(std::uint64_t ns) {
  char text[32];
  if (ns >= 1'000'000) std::snprintf(text, sizeof text, "%.2f ms", static_cast<double>(ns) / 1e6);
  else std::snprintf(text, sizeof text, "%.1f us", static_cast<double>(ns) / 1e3);
  return text;
}

// The capacitance that keeps DCD active this long, roughly: the receiver's
// resistance is only known to within 3 to 7 kOhm.
std::string rough_capacitance(std::uint64_t ns) {
  double farads = static_cast<double>(ns) * 1e-9 /
                  (kReceiverOhms * std::log(kRtsStepVolts / kReceiverThresholdVolts));
  const char* unit = farads >= 1e-6 ? "uF" : farads >= 1e-9 ? "nF" : "pF";
  double v = farads * (farads >= 1e-6 ? 1e6 : farads >= 1e-9 ? 1e9 : 1e12);
  if (v > 0) {  // two significant digits
    double step = std::pow(10.0, std::floor(std::log10(v)) - 1);
    v = std::round(v / step) * step;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%g %s", v, unit);
  return text;
}

Check check_once(const Uart& u, std::uint64_t rest_ns) {
  Check c;
  u.out(kUartMcr, 0x00);
  wait_until_ns(clock_ns() + rest_ns);
  c.low = u.in(kUartMsr);
  u.out(kUartMcr, kMcrRts);
  const std::uint64_t rise = clock_ns();
  c.high = u.in(kUartMsr);
  std::uint8_t msr = c.high;
  c.seen = msr;
  c.dcd = msr & kMsrDcd;
  if (c.low & kMsrDcd) {  // active whatever RTS does: nothing to time
    u.out(kUartMcr, 0x00);
    return c;
  }
  for (;;) {
    std::uint64_t now = clock_ns();
    c.seen |= msr;
    if (msr & kMsrDcd) {
      c.dcd = true;
      c.active_ns = now - rise;
    } else if (c.dcd) {
      break;  // it dropped: a capacitor's discharge
    }
    if (now - rise > kHoldNs) {
      c.held = c.dcd;
      break;
    }
    if (!c.dcd && now - rise > kRestNs) break;  // nothing came
    msr = u.in(kUartMsr);
  }
  u.out(kUartMcr, 0x00);
  return c;
}

// The pins of a modem input on a 9-pin and a 25-pin connector.
const char* pins(std::uint8_t bit) {
  switch (bit) {
    case kMsrCts: return "CTS (9-pin: pin 8, 25-pin: pin 5)";
    case kMsrDsr: return "DSR (9-pin: pin 6, 25-pin: pin 6)";
    case kMsrRi: return "RI (9-pin: pin 9, 25-pin: pin 22)";
    default: return "DCD (9-pin: pin 1, 25-pin: pin 8)";
  }
}

constexpr const char* kRts = "RTS (9-pin: pin 7, 25-pin: pin 4)";

// What the tries mean, and the status the check ends with for it.
std::string verdict(const Check* checks, int n, int* status) {
  int stuck = 0, held = 0, brief = 0, none = 0;
  std::uint64_t active[kChecks];
  std::uint8_t followed = 0;  // other inputs active with RTS high and not low
  for (int k = 0; k < n; ++k) {
    const Check& c = checks[k];
    followed |= c.seen & ~c.low & (kMsrCts | kMsrDsr | kMsrRi);
    if (c.low & kMsrDcd) ++stuck;
    else if (c.held) ++held;
    else if (c.dcd) active[brief++] = c.active_ns;
    else ++none;
  }
  const std::string dcd = pins(kMsrDcd);
  *status = stuck == n || held == n ? kExitStuck : brief == n ? kExitOk : kExitOpenCircuit;
  if (stuck == n)
    return "stuck or shorted: DCD is active even with RTS low; check that " + dcd +
           " touches nothing but the capacitor's minus lead";
  if (held == n)
    return "stuck or shorted: DCD follows RTS and stays active; " + std::string(kRts) + " and " + dcd +
           " are shorted, or the capacitor is above " + rough_capacitance(kHoldNs) +
           ", more than this check waits for";
  if (brief == n) {
    std::nth_element(active, active + n / 2, active + n);  // a preempted try does not move it
    return "a capacitor is there: DCD follows RTS for " + duration(active[n / 2]) + " (roughly " +
           rough_capacitance(active[n / 2]) + ")";
  }
  if (none == n) {
    std::string line = "open circuit or wrong pins: DCD never went active; check the wires on " +
                       std::string(kRts) + " and " + dcd;
    for (std::uint8_t bit : {kMsrCts, kMsrDsr, kMsrRi})
      if (followed & bit) return line + "; " + pins(bit) + " followed RTS: the wire may be on that pin";
    return line + " (or the capacitor is too small to see on this port)";
  }
  return "unsteady: DCD answered differently from one try to the next; check the contacts of " +
         std::string(kRts) + " and " + dcd;
}

}  // namespace

int check_port_run(const std::string& port_name) {
  std::string err;
  if (!port_configure(1, port_name, &err)) {
    std::fprintf(stderr, "tovraks: %s\n", err.c_str());
    return kExitUsage;
  }
  PortBackend* b = port_backend(1);
  if (!b->open(b->self, &err)) {
    std::fprintf(stderr, "tovraks: %s\n", err.c_str());
    return kExitPort;
  }
  const Uart u{b};
  // Programmed as the measuring loop does: 1200 baud, 5N1, no interrupts.
  u.out(kUartLcr, kLcrDlab);
  u.out(kUartDlm, 0x00);
  u.out(kUartDll, 0x60);
  u.out(kUartLcr, 0x00);
  u.out(kUartIer, 0x00);
  std::printf("checking %s: RTS raised and lowered %d times\n", port_name.c_str(), kChecks);
  Check checks[kChecks];
  std::uint64_t rest = kRestNs;
  int tried = 0;
  for (Check& c : checks) {
    c = check_once(u, rest);
    ++tried;
    // A failed port reads as lines off: what it showed says nothing of the
    // wiring. Its own message (standard error) names the cause.
    if (b->failed && b->failed(b->self)) {
      b->close(b->self);
      std::printf("no verdict: the port failed during try %d of %d\n", tried, kChecks);
      std::fflush(stdout);
      return kExitPort;
    }
    rest = std::clamp(3 * c.active_ns, kRestNs, kHoldNs);
    std::string high = (c.low & kMsrDcd) ? std::string("DCD on ")
                       : c.held            ? "DCD on, held " + duration(c.active_ns)
                       : c.dcd             ? "DCD on for " + duration(c.active_ns)
                                           : std::string("DCD off");
    std::printf("  RTS low:  DCD %s  %s    RTS high: %s  %s\n", on(c.low, kMsrDcd), inputs(c.low).c_str(),
                high.c_str(), inputs(c.high).c_str());
  }
  std::printf("%s\n", b->timing_modes ? b->timing_modes(b->self).c_str()
                                      : "timing: count yes, edges no, pps no (only a serial device has them)");
  b->close(b->self);
  int status = kExitOk;
  std::printf("%s\n", verdict(checks, kChecks, &status).c_str());
  std::fflush(stdout);
  return status;
}
