// The hold rules (meter/private/holds.h): counts judged and restored by the
// clock, and what the cycle keeps of the port between cycles.
#include "meter/private/holds.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "meter/meter.h"
#include "platform/bios/bios.h"
#include "platform/serial/port.h"
#include "state/state.h"

namespace {

// What a stretch of `reads` reads may run over their cost at pass_ns and not
// be held: the cost's own variation, and an interrupt.
double allowance_ns(double reads, double pass_ns) {
  return reads * pass_ns * kDisturbedSlackFraction + static_cast<double>(kHeldNs);
}

}  // namespace

Dodge dodge_for(int index, double expected, double pass_ns, std::uint64_t expected_ns) {
  if (index < 0 || index >= kDodgeCount || expected <= 0 || pass_ns <= 0) return {};
  if (expected_ns < kDodgeFromNs) return {};
  const DodgePoint& d = kDodges[index];
  const double at = std::floor(expected * d.at);
  // The pause ends before the short chunks begin, so the drop is seldom in it.
  const double fine_ns = kFineZoneFraction * static_cast<double>(expected_ns);
  return {at, d.ns, expected_ns - static_cast<std::uint64_t>(fine_ns)};
}

double count_in_chunks(unsigned msr_addr, double bound, const CountPlan& plan, CountClock* clock) {
  const double pass_ns = plan.pass_ns, expected = plan.expected;
  const Dodge& dodge = plan.dodge;
  const PortRead msr = port_read_resolved(msr_addr);
  auto passes_in = [&](std::uint64_t span_ns) {
    return pass_ns > 0 ? std::max(1.0, std::floor(static_cast<double>(span_ns) / pass_ns)) : bound;
  };
  const double coarse = passes_in(kChunkNs), fine = passes_in(kFineChunkNs);
  // Near the expected drop the chunks are short, so that the one DCD drops
  // in is seldom the one an interrupt falls in.
  const double fine_from = expected > 0 ? expected * (1.0 - kFineZoneFraction) : bound;
  const std::uint64_t fine_from_ns =
      plan.expected_ns > 0
          ? clock->rose_ns + static_cast<std::uint64_t>(static_cast<double>(plan.expected_ns) *
                                                        (1.0 - kFineZoneFraction))
          : ~std::uint64_t{0};
  std::uint64_t at = clock->rose_ns;
  bool dodged = dodge.at <= 0;
  for (;;) {
    // The pause is taken only where it ends before the drop is due, and is
    // held time of the chunk after it: a drop in it is hidden, not seen.
    if (!dodged && wrem >= dodge.at) {
      dodged = true;
      if (at + dodge.ns <= clock->rose_ns + dodge.end_by_ns) wait_until_ns(at + dodge.ns);
    }
    const bool near = wrem + coarse > fine_from || at + kChunkNs > fine_from_ns;
    const double chunk = near ? fine : coarse;
    const double end = std::min(bound, wrem + chunk);
    clock->last_chunk_ns = at;
    clock->last_chunk_from = wrem;
    count_dcd(msr, end);
    at = clock_ns();
    // Short of its end, the chunk's last read found DCD gone.
    if (wrem < end || wrem >= bound) break;
    const double took = static_cast<double>(at - clock->last_chunk_ns);
    // Only coarse chunks tell a pass's cost: a short one's clock read weighs.
    if (!near) clock->chunk_pass_ns[clock->whole_chunks++ % kChunksKept] = took / chunk;
    if (pass_ns > 0 && took - chunk * pass_ns > allowance_ns(chunk, pass_ns))
      clock->held_ns += took - chunk * pass_ns;
  }
  clock->after_ns = at;
  return wrem;
}

namespace {

// A held count restored: the count its time makes at pass_ns a pass (the
// read that found DCD gone is in it), or, where its passes ran cheaper than
// that, its holds' passes added to those counted. Passes slowed all through
// (the machine busy elsewhere) run over by less than a hold in each chunk;
// its time restores them too.
double restored_count(double counted, double lost, double took_ns, double pass_ns) {
  return std::max(counted + lost, std::round(took_ns / pass_ns) - 1.0);
}

// From the clock read before the RTS write to the end of the count, less
// what the write typically takes (its time when that is less).
std::uint64_t charge_ns(const CountClock& c, double write_ns) {
  const std::uint64_t write = c.rose_ns - c.edge_ns;
  const std::uint64_t typical = static_cast<std::uint64_t>(std::max(0.0, write_ns));
  return c.after_ns - c.edge_ns - std::min(write, typical);
}

}  // namespace

Judged judge_count(const CountClock& c, double counted, double bound, double pass_ns,
                   double write_ns) {
  Judged j{Verdict::counted, counted, charge_ns(c, write_ns), false, 0.0, false};
  if (c.whole_chunks >= 3) {
    const int n = std::min(c.whole_chunks, kChunksKept);
    double sorted[kChunksKept];
    std::copy(c.chunk_pass_ns, c.chunk_pass_ns + n, sorted);
    std::nth_element(sorted, sorted + n / 2, sorted + n);
    j.chunk_pass_ns = sorted[n / 2];
  }
  // A hold only shortens a count: one that reached the bound is over range.
  if (pass_ns <= 0 || counted >= bound) return j;
  const double took = static_cast<double>(j.took_ns);
  // count active reads and the one that found DCD gone.
  const double reads = counted + 1.0;
  j.tells = took - reads * pass_ns <= (kDisturbedSlackReads + kDisturbedSlackFraction * reads) * pass_ns;
  // Each edge must be known to within the count's resolution: the write that
  // raised RTS, and the stretch of passes DCD dropped in, not held.
  const double resolution =
      std::max(pass_ns, kEdgeResolutionFraction * took) + kDisturbedSlackReads * pass_ns;
  const double write_over = static_cast<double>(c.rose_ns - c.edge_ns) - std::max(0.0, write_ns);
  const double last_reads = counted - c.last_chunk_from + 1.0;
  const double last_over = static_cast<double>(c.after_ns - c.last_chunk_ns) - last_reads * pass_ns;
  if (write_over > std::max(resolution, allowance_ns(1.0, pass_ns)) ||
      last_over > std::max(resolution, allowance_ns(last_reads, pass_ns))) {
    j.verdict = Verdict::unsure;
    j.charge_unknown = true;
    j.drop_in_turn = last_over >= static_cast<double>(kTurnNs);
    return j;
  }
  // The passes the holds in between cost, at what a pass costs.
  const double lost = std::round(c.held_ns / pass_ns);
  if (lost < 1.0) return j;
  j.verdict = Verdict::restored;
  j.count = std::min(bound, restored_count(counted, lost, took, pass_ns));
  return j;
}

bool rest_held(std::uint64_t late_ns, std::uint64_t rest_ns) {
  return static_cast<double>(late_ns) >
         static_cast<double>(kRestSlackNs) + kRestSlackFraction * static_cast<double>(rest_ns);
}

namespace {

constexpr int kTold = 5;     // values that tell before their median stands
constexpr int kRecent = 31;  // values a median is taken over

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
  bool tells() const { return n >= kTold; }
  // The median once enough values tell, else the given stand-in.
  double or_else(double stand_in) const { return tells() ? median : stand_in; }
};

// What the cycle learns of its port and keeps between cycles.
struct HoldMemory {
  unsigned base = 0;      // the port all this is of
  RecentMedian pass_ns;   // a pass of the counts not held
  std::uint64_t learnt_ns = 0;  // when it was last learnt from a count
  RecentMedian write_ns;  // from the clock read before the RTS write to the one after
  double burst_ns = 0.0;  // the median read of the latest bursts (0: none yet)
  bool bursts_due = true;
  int tries = 0;      // unsure cycles in a row
  bool held = false;  // the latest cycle added nothing
  // When the latest cycle's rest was to end, and how long it was; 0 when
  // something other than the polling step came since.
  std::uint64_t rest_ends_ns = 0, rest_ns = 0;
  // That rest could not be made the one a steady cycle has.
  bool rest_unsure = false;
  // How long RTS was high for the latest count that stood since the sums were
  // last reset (0: none).
  std::uint64_t steady_ns = 0;
  double steady_count = 0;  // and its count
  // The dodge the counts make (kDodges' index; -1: none), and cycles left
  // before they stop; how often each let the drop be seen (unknown: half).
  int dodge = -1, dodge_left = 0;
  struct DodgeRecord {
    double seen = 0.5;
  } dodge_record[kDodgeCount];
  // The latest cycles whose drop another program's turn hid, a bit each.
  unsigned turns_seen = 0;
  // With no count stood, the earliest the latest hidden drop can have come
  // after RTS rose, in time and passes: where the dodge's pause ends by.
  std::uint64_t hidden_from_ns = 0;
  double hidden_from = 0;
};

HoldMemory g;

int best_dodge() {
  const auto* best = std::max_element(g.dodge_record, g.dodge_record + kDodgeCount,
                                      [](const auto& a, const auto& b) { return a.seen < b.seen; });
  return static_cast<int>(best - g.dodge_record);
}
// Where the bursts' passes leave their count, so that they do a pass's work.
volatile double g_burst_seen = 0.0;

// The median read of kBursts bursts on the MSR, each of passes' own work.
double burst_read_ns(unsigned base) {
  const PortRead msr = port_read_resolved(base + kUartMsr);
  const std::uint64_t rough_ns = std::max<std::uint64_t>(1, port_read_cost_ns(base));
  const int reads = static_cast<int>(std::clamp<std::uint64_t>(kBurstNs / rough_ns, 2, 64));
  double per[kBursts];
  for (double& p : per) {
    port_read(msr);  // meets a paced port's schedule
    const std::uint64_t start = clock_ns();
    double seen = 0.0;
    for (int n = 0; n < reads; ++n)
      if (port_read(msr) & kMsrDcd) seen = 1.0 + seen;
    p = static_cast<double>(clock_ns() - start) / reads;
    g_burst_seen = seen;
  }
  std::nth_element(per, per + kBursts / 2, per + kBursts);
  return per[kBursts / 2];
}

void measure_bursts() {
  g.bursts_due = false;
  g.burst_ns = burst_read_ns(g.base);
  // A port whose pass cost changed for good (the counts of the latest tries
  // all looked held): the bursts' cost stands until counts tell again.
  const double learnt = g.pass_ns.or_else(g.burst_ns);
  if (std::abs(learnt - g.burst_ns) > kDisturbedSlackFraction * learnt) g.pass_ns = RecentMedian{};
}

}  // namespace

CountPlan hold_plan(unsigned base) {
  if (g.base != base) {
    g = HoldMemory{};
    g.base = base;
  }
  if (g.bursts_due) measure_bursts();
  CountPlan plan;
  plan.pass_ns = g.pass_ns.or_else(g.burst_ns);
  plan.expected = g.steady_count;
  plan.expected_ns = g.steady_ns;
  plan.dodge = g.steady_ns != 0 ? dodge_for(g.dodge, g.steady_count, plan.pass_ns, g.steady_ns)
                                : dodge_for(g.dodge, g.hidden_from, plan.pass_ns, g.hidden_from_ns);
  return plan;
}

Judged hold_judge(const CountClock& clock, double counted, double bound, bool timed,
                  bool timed_disturbed, bool failed) {
  const double read_ns = static_cast<double>(port_read_cost_ns(g.base));
  const double pass_ns = g.pass_ns.or_else(g.burst_ns);
  const double write_ns = g.write_ns.or_else(read_ns);
  Judged j = judge_count(clock, counted, bound, timed ? 0.0 : pass_ns, write_ns);
  // Restored only at a pass cost that counts have told (the bursts' stands
  // in for the judgement until then), or this count's own chunks.
  if (j.verdict == Verdict::restored && !g.pass_ns.tells()) {
    j.count = counted;
    if (j.chunk_pass_ns > 0)
      j.count = std::min(bound, restored_count(counted, std::round(clock.held_ns / j.chunk_pass_ns),
                                               static_cast<double>(j.took_ns), j.chunk_pass_ns));
    else
      j.verdict = Verdict::unsure;
  }
  if (timed && timed_disturbed) j.verdict = Verdict::unsure, j.charge_unknown = true;
  if (failed) j = Judged{Verdict::counted, 0.0, j.took_ns, false, 0.0, false};
  g.write_ns.add(static_cast<double>(clock.rose_ns - clock.edge_ns));
  // Only passes not held tell what a pass costs: held ones would teach the
  // rule to take the next held count as it stands, and restore it short.
  // Once it is known, it is learnt at most every kLearnEveryNs, so that a
  // port slowed for a moment (the machine busy elsewhere) is a hold to
  // restore, not the port's own cost.
  const bool learns =
      !g.pass_ns.tells() || g.learnt_ns == 0 || clock.edge_ns - g.learnt_ns >= kLearnEveryNs;
  double learnt = 0.0;
  if (timed || counted >= bound || !learns) {
  } else if (j.chunk_pass_ns > 0) {
    learnt = j.chunk_pass_ns;
  } else if (j.tells && j.verdict == Verdict::counted && counted >= kPassesToTell) {
    learnt = static_cast<double>(j.took_ns) / (counted + 1.0);
  }
  if (learnt > 0.0) {
    g.pass_ns.add(learnt);
    g.learnt_ns = clock.edge_ns;
  }
  // A rest held longer than planned left less charge for this count, which
  // comes out long; a count of nothing is not made so by it.
  const std::uint64_t rest_ends = g.rest_ends_ns;
  g.rest_ends_ns = 0;
  if (j.verdict != Verdict::unsure && counted > 0.0 && counted < bound && rest_ends != 0 &&
      (g.rest_unsure ||
       rest_held(clock.edge_ns > rest_ends ? clock.edge_ns - rest_ends : 0, g.rest_ns)))
    j.verdict = Verdict::unsure;
  g.rest_unsure = false;
  if (j.drop_in_turn) {
    g.hidden_from_ns = clock.last_chunk_ns - clock.rose_ns;
    g.hidden_from = pass_ns > 0 ? static_cast<double>(g.hidden_from_ns) / pass_ns : 0.0;
  }
  g.turns_seen = ((g.turns_seen << 1) | (j.drop_in_turn ? 1u : 0u)) & kTurnsWindowMask;
  if (g.dodge < 0) {
    // The turns fall on the drop again and again: dodge them.
    if (std::popcount(g.turns_seen) >= kTurnsInStep) {
      g.dodge = best_dodge();
      g.dodge_left = kDodgeCycles;
    }
  } else if (j.drop_in_turn) {
    // They fell on it all the same: this point's record falls, and the best
    // one is taken (one not tried yet before one that failed).
    g.dodge_record[g.dodge].seen *= 1.0 - kDodgeLearning;
    g.dodge = best_dodge();
    g.dodge_left = kDodgeCycles;
  } else {
    if (!adds_nothing(j))
      g.dodge_record[g.dodge].seen += kDodgeLearning * (1.0 - g.dodge_record[g.dodge].seen);
    if (--g.dodge_left <= 0) g.dodge = -1;
  }
  g.held = adds_nothing(j);
  if (j.verdict == Verdict::unsure && ++g.tries >= kDisturbedTries) {
    // Nothing sure in all the tries: bursts of reads will say whether the
    // port itself has changed.
    j.verdict = Verdict::given_up;
    g.tries = 0;
    g.bursts_due = true;
  }
  return j;
}

std::uint64_t hold_rest_until(const Judged& j, std::uint64_t fell_ns) {
  // RTS is held low for as long as it was high, so that the next count starts
  // from the charge this one did. After a count whose drop was hidden that is
  // as long as the probe's last count that stood: however long RTS stayed
  // high, the capacitor then needs between that and 2 % more to come back to
  // where a steady cycle leaves it. With no such count since the sums were
  // reset, the next count starts from less charge and is itself unsure.
  g.rest_ns = j.charge_unknown && g.steady_ns != 0 ? g.steady_ns : j.took_ns;
  g.rest_unsure = j.charge_unknown && g.steady_ns == 0;
  g.rest_ends_ns = fell_ns + g.rest_ns;
  if (g.bursts_due) measure_bursts();
  return g.rest_ends_ns;
}

void hold_count_stood(const Judged& j) {
  g.tries = 0;
  g.steady_ns = j.took_ns;
  g.steady_count = j.count;
}

ReadingStatus hold_status(const Judged& j) {
  switch (j.verdict) {
    case Verdict::counted: break;
    case Verdict::restored: return ReadingStatus::restored;
    case Verdict::unsure: return ReadingStatus::disturbed;
    case Verdict::given_up: return ReadingStatus::loaded;
  }
  return ReadingStatus::ok;
}

void sums_reset() {
  i = 0.0, res = 0.0;
  // Tries on the probe measured before, and its charge time, belong to no
  // reading now.
  g.tries = 0;
  g.held = false;
  g.steady_ns = 0;
  g.hidden_from_ns = 0, g.hidden_from = 0;
  g.steady_count = 0;
}

bool cycle_held() { return g.held; }

void rest_broken() { g.rest_ends_ns = 0; }

void cycle_reset() { g = HoldMemory{}; }
