// One measuring cycle on RTS and DCD.
#include <algorithm>
#include <cmath>
#include "meter/meter.h"
#include "meter/private/holds.h"
#include "platform/automation/reading_log.h"
#include "platform/bios/bios.h"
#include "platform/graphics/graph.h"
#include "platform/serial/port.h"
#include "screen/screen.h"
#include "state/state.h"

double count_dcd(const PortRead& msr, double bound) {
  // The measuring element: one port read, one bit test, one addition to the
  // count in memory and one comparison with the bound per pass, nothing else.
  while (port_read(msr) & kMsrDcd) {
    wrem = 1.0 + wrem;
    if (wrem >= bound) break;
  }
  return wrem;
}

double count_dcd(unsigned msr_addr, double bound) {
  // The port is looked up once, so that each pass reaches the backend's own read.
  return count_dcd(port_read_resolved(msr_addr), bound);
}

double count_bound(std::uint64_t read_cost_ns) {
  if (read_cost_ns == 0) return kCountLimit;
  const double passes = std::floor(kCountTimeLimitNs / static_cast<double>(read_cost_ns));
  return std::clamp(passes, 1.0, kCountLimit);
}

namespace {

// The stopped look: Start raised and framed, calibration labels cyan.
void stopped_buttons() {
  knopka("Старт", ns, ws, 259, 310, fs);
  knopka("< ", 0, 0, 145, 310, kCyan);
  knopka("Калибр", 0, 0, 170, 310, kCyan);
  knopka(" >", 0, 0, 227, 310, kCyan);
}

Entry open_circuit() {
  fullbox(155, 285, 297, 296, kBlack);
  outtextxy(203, 287, kTextOpen);
  pf = 0, nf = 0, mf = 0;
  fs = kBlack;
  sums_reset();
  res_t = 0.0;
  ind();
  ns = 0;
  stopped_buttons();
  return Entry::key_wait;
}

// DCD never dropped: no value, so stop as after an open circuit, with the
// unit window empty and the indicator overflowing until the next reading.
// wrem goes back to 0 with the sums: no reading is held.
Entry over_range() {
  fullbox(155, 285, 297, 296, kBlack);
  pf = 0, nf = 0, mf = 0;
  fs = kBlack;
  sums_reset();
  res_t = kOverRangeShown;
  ind();
  ns = 0;
  stopped_buttons();
  wrem = 0.0;
  return Entry::key_wait;
}

}  // namespace

Entry cycle(unsigned base) {
  const unsigned mcr = base + kUartMcr;
  // The port's read cost is measured once; the bound follows from it.
  const double bound = count_bound(port_read_cost_ns(base));
  const CountPlan plan = hold_plan(base);
  const double counted = wrem;  // the latest cycle's, kept if this one runs again
  wrem = 0.0;
  CountClock clock;
  clock.edge_ns = clock_ns();
  outportb(mcr, kMcrRts);
  clock.rose_ns = clock_ns();
  // A port timed by the kernel sleeps through the charge and gives it in counts.
  TimedCharge timed;
  const bool is_timed = port_timed_charge(base, bound, &timed);
  if (is_timed) {
    wrem = timed.count;
    clock.after_ns = clock.last_chunk_ns = clock_ns();
  } else {
    count_in_chunks(base + kUartMsr, bound, plan, &clock);
  }
  outportb(mcr, 0x00);
  // The rest runs from when RTS is known to be low: a hold inside this write
  // would otherwise eat the rest, and the next count start charged.
  const std::uint64_t fell = clock_ns();
  // A read that failed ended the count: whatever it had is no count, and
  // its nothing no hold.
  const bool failed = port_failed(base);
  if (failed) wrem = 0.0;
  const Judged judged = hold_judge(clock, wrem, bound, is_timed, timed.disturbed, failed);
  wrem = judged.count;
  wrem1 = wrem;
  while (wrem1 != 0.0) wrem1 = wrem1 - 1.0;
  // The countdown costs far less a pass than a count did, so the rest is
  // timed. An over-range count stops the meter, so no cycle follows and its
  // reading is shown at once.
  const std::uint64_t rest_until = hold_rest_until(judged, fell);
  if (wrem < bound) wait_until_ns(rest_until);
  if (adds_nothing(judged)) {
    // Runs again; after its tries, nothing new is shown.
    reading_log_cycle(wrem, i, i > 0 ? res / i : 0.0, res_t, "", hold_status(judged));
    wrem = counted;
    return Entry::poll;
  }
  res = wrem + res;
  i = 1.0 + i;
  if (wrem >= bound) {
    reading_log_cycle(wrem, i, res / i, kOverRangeShown, "", ReadingStatus::over);
    return over_range();
  }
  if (wrem == 0.0) {
    reading_log_cycle(wrem, i, res / i, 0.0, "", ReadingStatus::open);
    return open_circuit();
  }
  const char* unit = range_step();
  reading_log_cycle(wrem, i, res / i, res_t, unit ? unit : "", hold_status(judged));
  hold_count_stood(judged);
  return Entry::poll;
}
