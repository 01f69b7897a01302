// One measuring cycle on RTS and DCD.
#include <algorithm>
#include <cmath>
#include "meter/meter.h"
#include "platform/automation/reading_log.h"
#include "platform/bios/bios.h"
#include "platform/graphics/graph.h"
#include "platform/serial/port.h"
#include "screen/screen.h"
#include "state/state.h"

double count_dcd(unsigned msr_addr, double bound) {
  // The port is looked up once, so that each pass reaches the backend's own read.
  const PortRead msr = port_read_resolved(msr_addr);
  // The measuring element: one port read, one bit test, one addition to the
  // count in memory and one comparison with the bound per pass, nothing else.
  while (port_read(msr) & kMsrDcd) {
    wrem = 1.0 + wrem;
    if (wrem >= bound) break;
  }
  return wrem;
}

double count_bound(std::uint64_t read_cost_ns) {
  if (read_cost_ns == 0) return kCountLimit;
  const double passes = std::floor(kCountTimeLimitNs / static_cast<double>(read_cost_ns));
  return std::clamp(passes, 1.0, kCountLimit);
}

bool count_disturbed(std::uint64_t took_ns, double count, double pass_ns) {
  if (pass_ns <= 0) return false;
  // count active reads and the one that found DCD gone.
  const double reads = count + 1.0;
  const double allowed = (reads + kDisturbedSlackReads + kDisturbedSlackFraction * reads) * pass_ns;
  return static_cast<double>(took_ns) > allowed;
}

namespace {

constexpr int kPassesTold = 5;  // counts that tell before their median stands

void remember_pass_ns(double ns_per_pass) {
  recent_pass_ns[recent_pass_at] = ns_per_pass;
  recent_pass_at = (recent_pass_at + 1) % kRecentPasses;
  if (recent_pass_n < kRecentPasses) ++recent_pass_n;
  // The median moves slowly: while the ring fills, and then every eighth count.
  if (recent_pass_n < kRecentPasses || recent_pass_at % 8 == 0) {
    double sorted[kRecentPasses];
    const int n = recent_pass_n;
    std::copy(recent_pass_ns, recent_pass_ns + n, sorted);
    std::nth_element(sorted, sorted + n / 2, sorted + n);
    recent_pass_median = sorted[n / 2];
  }
}

}  // namespace

double typical_pass_ns(std::uint64_t read_ns) {
  return recent_pass_n < kPassesTold ? static_cast<double>(read_ns) : recent_pass_median;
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
  i = 0.0, res = 0.0, res_t = 0.0;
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
  i = 0.0, res = 0.0;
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
  const std::uint64_t read_ns = port_read_cost_ns(base);
  const double bound = count_bound(read_ns);
  const double counted = wrem;  // the latest cycle's, kept if this one is held
  wrem = 0.0;
  const std::uint64_t edge = clock_ns();
  outportb(mcr, kMcrRts);
  const std::uint64_t before = clock_ns();
  // A port timed by the kernel sleeps through the charge and gives it in counts.
  TimedCharge timed;
  const bool is_timed = port_timed_charge(base, bound, &timed);
  if (is_timed) wrem = timed.count;
  else count_dcd(base + kUartMsr, bound);
  const std::uint64_t after = clock_ns();
  outportb(mcr, 0x00);
  wrem1 = wrem;
  while (wrem1 != 0.0) wrem1 = wrem1 - 1.0;
  // A countdown pass costs far less here than a count pass did, so RTS is
  // also held low for at least as long as the count took: the capacitor
  // must settle before the next cycle charges it. An over-range count stops
  // the meter, so no cycle follows and its reading is shown at once.
  if (wrem < bound) wait_until_ns(after + (after - before));
  // A hold between raising RTS and the clock read after it does not show in
  // the count's time, and before the first read it costs the whole count; so
  // a count of nothing is timed from before RTS rose, less a read for the
  // write.
  const std::uint64_t from_edge = after - edge;
  const std::uint64_t took =
      wrem == 0.0 ? from_edge - std::min<std::uint64_t>(from_edge, read_ns) : after - before;
  // A held count is only short, so one that still reached the bound is a
  // true over-range; any other is run again, up to its tries.
  ReadingStatus taken = ReadingStatus::ok;
  const bool tells = wrem >= kPassesToTell && wrem < bound;
  const double ns_per_pass = static_cast<double>(took) / (wrem + 1.0);
  // A port that failed reads as an open circuit: its nothing is no hold.
  const bool disturbed = is_timed ? timed.disturbed
                                   : wrem < bound && !(wrem == 0.0 && port_failed(base)) &&
                                         count_disturbed(took, wrem, typical_pass_ns(read_ns));
  if (tells) remember_pass_ns(ns_per_pass);
  if (disturbed) {
    if (wrem > disturbed_best) disturbed_best = wrem;
    if (++disturbed_tries < kDisturbedTries) {
      reading_log_cycle(wrem, i, i > 0 ? res / i : 0.0, res_t, "", ReadingStatus::disturbed);
      wrem = counted;
      return Entry::poll;
    }
    wrem = disturbed_best;
    taken = ReadingStatus::loaded;
  }
  disturbed_tries = 0;
  disturbed_best = 0.0;
  res = wrem + res;
  i = 1.0 + i;
  if (wrem >= bound) {
    reading_log_cycle(wrem, i, res / i, kOverRangeShown, "", ReadingStatus::over);
    return over_range();
  }
  if (wrem == 0.0) {
    reading_log_cycle(wrem, i, res / i, 0.0, "",
                      taken == ReadingStatus::ok ? ReadingStatus::open : taken);
    return open_circuit();
  }
  const char* unit = range_step();
  reading_log_cycle(wrem, i, res / i, res_t, unit ? unit : "", taken);
  return Entry::poll;
}
