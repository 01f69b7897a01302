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

bool rest_held(std::uint64_t late_ns, std::uint64_t rest_ns) {
  return static_cast<double>(late_ns) >
         static_cast<double>(kRestSlackNs) + kRestSlackFraction * static_cast<double>(rest_ns);
}

namespace {

constexpr int kTold = 5;        // values that tell before their median stands
constexpr int kRecent = 31;     // values a median is taken over

// The median of the latest kRecent values of one cost: it moves slowly,
// while the ring fills and then every eighth value.
struct RecentMedian {
  double ring[kRecent] = {};
  int n = 0, at = 0;
  double median = 0.0;

  void add(double v) {
    ring[at] = v;
    at = (at + 1) % kRecent;
    if (n < kRecent) ++n;
    if (n < kRecent || at % 8 == 0) {
      double sorted[kRecent];
      std::copy(ring, ring + n, sorted);
      std::nth_element(sorted, sorted + n / 2, sorted + n);
      median = sorted[n / 2];
    }
  }
  // The median once enough values tell, else the given stand-in.
  double or_else(double stand_in) const { return n < kTold ? stand_in : median; }
};

// What the cycle learns of the port and keeps between cycles.
struct CycleMemory {
  RecentMedian pass_ns;   // a pass of the counts not held up
  RecentMedian write_ns;  // from the clock read before the RTS write to the one after
  // The run of disturbed tries in a row.
  int tries = 0;
  double best_short = 0.0;    // the largest count among those held during their count
  double best_rested = -1.0;  // the smallest among those held only in the rest before (-1: none)
  double least_pass_ns = 0.0; // the cheapest pass of the held counts that tell (0: none)
  bool held = false;          // the latest cycle was such a try
  // When the latest cycle's rest was to end, and how long it was; 0 when
  // something other than the polling step came since.
  std::uint64_t rest_ends_ns = 0, rest_ns = 0;
  // That rest could not be made the one a steady cycle has.
  bool rest_unsure = false;
  // How long RTS was high for the latest count taken as it stood since the
  // sums were last reset (0: none).
  std::uint64_t steady_ns = 0;
};

CycleMemory g;

void forget_tries() {
  g.tries = 0;
  g.best_short = 0.0;
  g.best_rested = -1.0;
  g.least_pass_ns = 0.0;
  g.held = false;
}

}  // namespace

void sums_reset() {
  i = 0.0, res = 0.0;
  // Tries held on the probe measured before, and its charge time, belong to
  // no reading now.
  forget_tries();
  g.steady_ns = 0;
}

bool cycle_held() { return g.held; }

void rest_broken() { g.rest_ends_ns = 0; }

void cycle_reset() { g = CycleMemory{}; }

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
  const std::uint64_t read_ns = port_read_cost_ns(base);
  const double bound = count_bound(read_ns);
  const double counted = wrem;  // the latest cycle's, kept if this one is held
  const std::uint64_t rest_ends = g.rest_ends_ns, rest_ns = g.rest_ns;
  const bool rest_unsure = g.rest_unsure;
  g.rest_ends_ns = 0;
  g.rest_unsure = false;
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
  // The rest runs from when RTS is known to be low: a hold inside this write
  // would otherwise eat the rest, and the next count start charged.
  const std::uint64_t fell = clock_ns();
  // A hold between raising RTS and the clock read after it costs the count
  // as much as one inside it, so the count is timed from the edge, less what
  // the write itself typically takes (a read's time until that is known).
  const std::uint64_t write_ns = before - edge;
  const std::uint64_t took =
      after - edge - std::min<std::uint64_t>(write_ns, static_cast<std::uint64_t>(g.write_ns.or_else(read_ns)));
  g.write_ns.add(static_cast<double>(write_ns));
  // A held count is only short, so one that still reached the bound is a
  // true over-range; any other is run again, up to its tries. A port that
  // failed reads as an open circuit: its nothing is no hold.
  const bool may_be_held = wrem < bound && !(wrem == 0.0 && port_failed(base));
  const double ns_per_pass = static_cast<double>(took) / (wrem + 1.0);
  const bool tells = wrem >= kPassesToTell && wrem < bound;
  const bool held_count =
      is_timed ? timed.disturbed : may_be_held && count_disturbed(took, wrem, g.pass_ns.or_else(read_ns));
  // A rest held longer than planned leaves less charge for this count, which
  // comes out long (by up to 2.2 %, as the first after a start); a count of
  // nothing is not made so by it.
  const bool held_rest =
      may_be_held && wrem > 0.0 && rest_ends != 0 &&
      (rest_unsure || rest_held(edge > rest_ends ? edge - rest_ends : 0, rest_ns));
  // RTS is held low for as long as it was high, so that the next count
  // starts from the charge this one did. After a held count that is as long
  // as the probe's last count not held: however long RTS stayed high, the
  // capacitor then needs between that and 2 % more to come back to where a
  // steady cycle leaves it. With no such count since the sums were reset,
  // the next count starts from less charge and is itself run again.
  const std::uint64_t rest = held_count && g.steady_ns != 0 ? g.steady_ns : took;
  const bool unsure = held_count && g.steady_ns == 0;
  wrem1 = wrem;
  while (wrem1 != 0.0) wrem1 = wrem1 - 1.0;
  // The countdown costs far less a pass than a count did, so the rest is
  // timed. An over-range count stops the meter, so no cycle follows and its
  // reading is shown at once.
  if (wrem < bound) wait_until_ns(fell + rest);
  // Only passes not held up tell what a pass costs: held ones would teach
  // the rule to let the next held count through.
  if (tells && !held_count) g.pass_ns.add(ns_per_pass);
  ReadingStatus taken = ReadingStatus::ok;
  g.held = false;
  if (held_count || held_rest) {
    if (held_count) {
      g.best_short = std::max(g.best_short, wrem);
      if (tells && (g.least_pass_ns == 0.0 || ns_per_pass < g.least_pass_ns)) g.least_pass_ns = ns_per_pass;
    } else if (g.best_rested < 0 || wrem < g.best_rested) {
      g.best_rested = wrem;
    }
    if (++g.tries < kDisturbedTries) {
      reading_log_cycle(wrem, i, i > 0 ? res / i : 0.0, res_t, "", ReadingStatus::disturbed);
      wrem = counted;
      g.held = true;
      g.rest_ends_ns = fell + rest, g.rest_ns = rest;
      g.rest_unsure = unsure;
      return Entry::poll;
    }
    // Held on every try: a count held only in its rest is long by at most
    // that 2.2 %, one held during its count short by any amount; the nearest
    // of them stands. If every count was held, the pass the least held one
    // took is learnt, so a pass cost that has grown for good (a port slower
    // than when it was measured) is in the end let through.
    wrem = g.best_rested >= 0 ? g.best_rested : g.best_short;
    if (g.best_rested < 0 && g.least_pass_ns > 0.0) g.pass_ns.add(g.least_pass_ns);
    taken = ReadingStatus::loaded;
  }
  forget_tries();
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
  if (taken == ReadingStatus::ok) g.steady_ns = took;
  g.rest_ends_ns = fell + rest, g.rest_ns = rest;
  return Entry::poll;
}
