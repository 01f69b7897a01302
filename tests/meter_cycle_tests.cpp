// The measuring loop against the simulated probe: what reaches the UART at
// the loop head, the resume point and in a cycle; the count and its bound;
// the discharge wait; open circuit and over-range.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "meter/meter.h"
#include "meter/private/holds.h"
#include "platform/automation/reading_log.h"
#include "platform/bios/bios.h"
#include "platform/bios/vclock.h"
#include "platform/graphics/graph.h"
#include "platform/host/platform.h"
#include "platform/serial/port.h"
#include "platform/serial/private/backend.h"
#include "platform/serial/private/sim_probe.h"
#include "state/state.h"
#include "tests/platform_support.h"

namespace {

constexpr unsigned kCom1 = 0x3F8, kCom2 = 0x2F8;

void platform_once() { headless_platform_once("sim:100n", "sim:open"); }

// What reached each port's probe since the test began (or cleared it).
std::vector<SimWrite> g_writes[2];

// COM2's probe for one test: "sim:open", "sim:stuck", "sim:10n".
void com2_is(const std::string& port_name) {
  std::string err;
  ASSERT_TRUE(port_configure(2, port_name, &err)) << err;
  record_sim_writes(2, &g_writes[1]);
}

std::string writes_text(const std::vector<SimWrite>& w) {
  static const char* names[] = {"DLL/THR", "DLM/IER", "FCR", "LCR", "MCR", "LSR", "MSR", "SCR"};
  std::ostringstream out;
  for (const SimWrite& s : w) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s=0x%02X ", s.offset < 8 ? names[s.offset] : "?", s.value);
    out << buf;
  }
  return out.str();
}

class Loop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { platform_once(); }
  void SetUp() override {
    state_reset();
    cycle_reset();
    base_addr = kCom1;  // the meter's own, which state_reset leaves alone
    com2_is("sim:open");
    record_sim_writes(1, &g_writes[0]);
    for (std::vector<SimWrite>& w : g_writes) w.clear();
  }
  std::vector<SimWrite>& writes(int com) { return g_writes[com - 1]; }
  SimProbe& probe(int com) {
    SimProbe* p = sim_probe(com);
    if (!p) ADD_FAILURE() << "COM" << com << " is not simulated";
    static SimProbe none(SimKind::open, 0);
    return p ? *p : none;
  }
};

TEST_F(Loop, LoopHeadProgramsTheUartInOrderAndLeavesEverythingOff) {
  for (int com : {1, 2}) {
    SCOPED_TRACE("COM" + std::to_string(com));
    state_reset();
    cycle_reset();
    base_addr = com == 1 ? kCom1 : kCom2;
    writes(1).clear();
    writes(2).clear();
    EXPECT_EQ(loop_step(Entry::loop_head), Entry::poll);
    EXPECT_TRUE(writes(3 - com).empty()) << "the other port was written";
    const std::vector<SimWrite> want = {{kUartLcr, 0x80}, {kUartDlm, 0x00}, {kUartDll, 0x60},
                                        {kUartLcr, 0x00}, {kUartIer, 0x00}, {kUartMcr, 0x00}};
    EXPECT_EQ(writes(com), want) << "seen " << writes_text(writes(com))
                                         << "\nexpected " << writes_text(want);
    SimRegisters r = probe(com).registers();
    EXPECT_EQ(r.lcr, 0x00);
    EXPECT_EQ(r.ier, 0x00);
    EXPECT_EQ(r.mcr, 0x00);
    EXPECT_EQ(r.dll, 0x60);
    EXPECT_EQ(r.dlm, 0x00);
    EXPECT_EQ(wrem, 0.0);
  }
}

TEST_F(Loop, LoopHeadClearsTheLatestCountOnlyWhenNoReadingIsHeld) {
  struct Case {
    const char* name;
    double w, sum, n;
    double w_after;
  };
  const Case cases[] = {
      {"the calibration's pass count, sums empty", 5432100, 0, 0, 0},
      {"a reading in the sums (help while measuring)", 500, 1000, 2, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_reset();
    cycle_reset();
    wrem = c.w, res = c.sum, i = c.n;
    EXPECT_EQ(loop_step(Entry::loop_head), Entry::poll);
    EXPECT_EQ(wrem, c.w_after);
    EXPECT_EQ(res, c.sum) << "the loop head keeps the sums";
    EXPECT_EQ(i, c.n);
  }
}

TEST_F(Loop, ResumePointLowersRtsOnly) {
  EXPECT_EQ(loop_step(Entry::resume), Entry::poll);
  const std::vector<SimWrite> want = {{kUartMcr, 0x00}};
  EXPECT_EQ(writes(1), want) << "seen " << writes_text(writes(1));
}

TEST_F(Loop, CycleRaisesRtsForTheCountOnlyAndWritesNothingElse) {
  // A reading, an open circuit and a DCD that never drops: the same two writes.
  struct Case {
    const char* name;
    int com;
    const char* com2;
  };
  for (const Case& c : {Case{"100 nF", 1, "sim:open"}, Case{"open", 2, "sim:open"},
                        Case{"stuck", 2, "sim:stuck"}}) {
    SCOPED_TRACE(c.name);
    state_reset();
    cycle_reset();
    com2_is(c.com2);
    writes(c.com).clear();
    cycle(c.com == 1 ? kCom1 : kCom2);
    const std::vector<SimWrite> want = {{kUartMcr, kMcrRts}, {kUartMcr, 0x00}};
    EXPECT_EQ(writes(c.com), want) << "seen " << writes_text(writes(c.com));
    EXPECT_EQ(probe(c.com).registers().mcr & kMcrDtr, 0) << "DTR must stay inactive";
  }
}

TEST_F(Loop, CyclesSumTheirCountsAndShowTheSteadyValue) {
  // 100 nF at the default factor: about 1149 counts a cycle, microfarads.
  // The first cycles find the capacitor uncharged and count a little more.
  for (int n = 0; n < 3; ++n) cycle(kCom1);
  res = 0, i = 0;
  double sum = 0;
  for (int n = 1; n <= 20; ++n) {
    EXPECT_EQ(cycle(kCom1), Entry::poll) << "cycle " << n;
    EXPECT_GT(wrem, 1000) << "cycle " << n;
    EXPECT_EQ(wrem, static_cast<double>(static_cast<long>(wrem))) << "a count is a whole number";
    sum += wrem;
    EXPECT_EQ(res, sum);
    EXPECT_EQ(i, n);
  }
  EXPECT_EQ(mf, 1);
  EXPECT_EQ(res_t, ((res / pkor) / 1000) / i);
  // Had RTS been low too briefly, the capacitor would not settle and every
  // count after the first would be short.
  EXPECT_NEAR(res_t * 1000, 100.0, 0.1) << "100 nF shown as " << res_t << " uF";
}

TEST_F(Loop, RtsStaysLowAtLeastAsLongAsTheCountTook) {
  cycle(kCom1);  // settle first
  const std::uint64_t start = clock_ns();
  cycle(kCom1);
  const std::uint64_t took = clock_ns() - start;
  ASSERT_GT(wrem, 1000) << "no reading on 100 nF";
  const std::uint64_t count_time = static_cast<std::uint64_t>(wrem) * kPortReadCostNs;
  EXPECT_GE(took, 2 * count_time) << "count " << wrem << ": cycle took " << took << " ns";
}

TEST_F(Loop, OpenCircuitStopsWithTheSumsCleared) {
  res = 2298, i = 2, res_t = 100.0, wrem = 1149;
  pf = 0, nf = 0, mf = 1;
  EXPECT_EQ(cycle(kCom2), Entry::key_wait);
  EXPECT_EQ(wrem, 0.0);
  EXPECT_EQ(res, 0.0);
  EXPECT_EQ(i, 0.0);
  EXPECT_EQ(res_t, 0.0);
  EXPECT_EQ(pf + nf + mf, 0);
  EXPECT_EQ(ns, 0);
  EXPECT_EQ(fs, 0);
  EXPECT_EQ(ws, 1);
  EXPECT_EQ(probe(2).registers().mcr, 0x00) << "RTS must be low while stopped";
}

TEST_F(Loop, CountStopsAtTheBoundOnAStuckCarrier) {
  com2_is("sim:stuck");
  outportb(kCom2 + kUartMcr, kMcrRts);
  wrem = 0;
  EXPECT_EQ(count_dcd(kCom2 + kUartMsr), kCountLimit);
  EXPECT_EQ(wrem, kCountLimit);
  // From a count near the bound it runs only the passes that are left.
  wrem = kCountLimit - 3;
  EXPECT_EQ(count_dcd(kCom2 + kUartMsr), kCountLimit);
  outportb(kCom2 + kUartMcr, 0x00);
}

TEST(CountBound, PassesOrTimeWhicheverComesFirst) {
  const struct { std::uint64_t read_ns; double passes; } cases[] = {
      {0, kCountLimit},            // cost unknown
      {kPortReadCostNs, kCountLimit},  // an on-board port: the passes come first
      {2500, kCountLimit},         // exactly both
      {3000, 1e7},
      {1000000, 30000},            // a USB adapter's 1 ms
      {7000000, 4285},             // rounded down: never past the time
      {60000000000ULL, 1},         // slower than the whole time: one pass
  };
  for (const auto& c : cases)
    EXPECT_EQ(count_bound(c.read_ns), c.passes) << c.read_ns << " ns a read";
}

TEST_F(Loop, CountOnAnOpenPortIsZeroAndOnAnEmptyAddressReachesTheBound) {
  outportb(kCom2 + kUartMcr, kMcrRts);
  wrem = 0;
  EXPECT_EQ(count_dcd(kCom2 + kUartMsr), 0.0);
  outportb(kCom2 + kUartMcr, 0x00);
  // No UART answers at 0x3E8: every read gives 0xFF, DCD "active".
  wrem = 0;
  EXPECT_EQ(count_dcd(0x3E8 + kUartMsr), kCountLimit);
}

TEST_F(Loop, OverRangeStopsLikeAnOpenCircuitWithTheIndicatorOverflowing) {
  com2_is("sim:stuck");
  res = 2298, i = 2, res_t = 100.0;
  pf = 0, nf = 1, mf = 0;
  EXPECT_EQ(cycle(kCom2), Entry::key_wait);
  EXPECT_EQ(res_t, kOverRangeShown);
  EXPECT_EQ(wrem, 0.0) << "no reading is held";
  EXPECT_EQ(res, 0.0);
  EXPECT_EQ(i, 0.0);
  EXPECT_EQ(pf + nf + mf, 0);
  EXPECT_EQ(ns, 0);
  EXPECT_EQ(fs, 0);
  EXPECT_EQ(probe(2).registers().mcr, 0x00);
  // A range key afterwards: no 0 / 0, the overflow stays.
  EXPECT_EQ(command(kKeyF2), Entry::key_wait);
  EXPECT_EQ(res_t, kOverRangeShown);
  // Enter measures again from zero.
  EXPECT_EQ(command(kKeyEnter), Entry::resume);
  EXPECT_EQ(res_t, 0.0);
}

// ---- Disturbed counts ----------------------------------------------------------

// The readings log of the cycles run inside one scope: (count, status) per line.
class CycleLog {
 public:
  // One file per process: the tests run side by side.
  CycleLog() : path_(testing::TempDir() + "disturbed_log." + std::to_string(getpid()) + ".csv") {
    std::string err;
    EXPECT_TRUE(reading_log_open(path_, &err)) << err;
  }
  ~CycleLog() { std::remove(path_.c_str()); }
  // Closes the log and gives its lines after the header.
  std::vector<std::pair<double, std::string>> lines() {
    reading_log_close();
    std::vector<std::pair<double, std::string>> out;
    std::ifstream in(path_);
    std::string line;
    std::getline(in, line);  // time,seconds,count,cycles,mean_count,value,unit,status,...
    while (std::getline(in, line)) {
      std::vector<std::string> f;
      std::stringstream fields(line);
      for (std::string x; std::getline(fields, x, ',');) f.push_back(x);
      if (line.back() == ',') f.push_back("");
      if (f.size() >= 8) out.push_back({std::stod(f[2]), f[7]});
    }
    return out;
  }

 private:
  std::string path_;
};

class Disturbed : public Loop {
 protected:
  // From the program's start, settled cycles on COM2's probe (enough for the
  // typical pass to stand), then the sums emptied as if measuring had just
  // begun; gives the steady count.
  double settle_on(const std::string& port_name, int cycles = 40) {
    state_reset();
    cycle_reset();
    com2_is(port_name);
    base_addr = kCom2;
    for (int n = 0; n < cycles; ++n) cycle(kCom2);
    res = 0, i = 0;
    return wrem;
  }
  // One count on COM2 as the cycle makes it, by the plan; RTS low after it.
  static CountClock count_once(const CountPlan& plan) {
    wrem = 0.0;
    CountClock clock;
    clock.edge_ns = clock_ns();
    outportb(kCom2 + kUartMcr, kMcrRts);
    clock.rose_ns = clock_ns();
    count_in_chunks(kCom2 + kUartMsr, count_bound(port_read_cost_ns(kCom2)), plan, &clock);
    outportb(kCom2 + kUartMcr, 0x00);
    return clock;
  }
  static constexpr std::uint64_t kPreemptionNs = 300000;  // 0.3 ms off the processor
  static constexpr std::uint64_t kTimeSliceNs = 3000000;  // a whole time slice
};

// Where a hold falls in one cycle, as the process would be preempted there.
enum class Hold { rts_edge, first_read, mid_count, rts_fall, rest };

// The hold is set up on COM2's probe; a hold in the rest comes after the
// cycle before the one that runs next, so it is taken here at once.
void hold_next_cycle(SimProbe& p, Hold where, std::uint64_t mid_pass, std::uint64_t ns,
                     int counts = 1) {
  switch (where) {
    case Hold::rts_edge: p.stall_read(SimProbe::kAtRtsEdge, ns, counts); break;
    case Hold::first_read: p.stall_read(0, ns, counts); break;
    case Hold::mid_count: p.stall_read(mid_pass, ns, counts); break;
    case Hold::rts_fall: p.stall_read(SimProbe::kAtRtsFall, ns, counts); break;
    case Hold::rest: clock_advance_ns(ns); break;
  }
}

TEST_F(Disturbed, AHeldCountIsRestoredFromItsTimeAndOnlyAHoldAtTheDropRunsAgain) {
  // The capacitor charges on while the count is held: the count it would
  // have made is its time over a pass's cost. Only where the hold hides the
  // moment DCD dropped (it falls in the stretch of passes the drop does)
  // does the cycle run again. Holds of a preemption, a time slice and ten.
  enum class At { start, middle, drop };
  struct Case {
    const char* name;
    const char* probe;
    At at;  // the first read, the middle one, five before DCD drops
    std::uint64_t hold_ns;
    const char* status;  // of the held cycle
  };
  const Case cases[] = {
      // One pass of DCD active: every hold is at the drop.
      {"100 pF, at the start", "sim:100p", At::start, kPreemptionNs, "disturbed"},
      {"100 pF, at the drop", "sim:100p", At::drop, kPreemptionNs, "disturbed"},
      {"100 nF, at the start", "sim:100n", At::start, kPreemptionNs, "restored"},
      {"100 nF, mid-count", "sim:100n", At::middle, kPreemptionNs, "restored"},
      {"100 nF, at the drop", "sim:100n", At::drop, kPreemptionNs, "disturbed"},
      {"1 uF, at the start", "sim:1u", At::start, kTimeSliceNs, "restored"},
      {"1 uF, mid-count", "sim:1u", At::middle, kTimeSliceNs, "restored"},
      {"1 uF, at the drop", "sim:1u", At::drop, kTimeSliceNs, "disturbed"},
      {"10 uF, at the start", "sim:10u", At::start, kTimeSliceNs, "restored"},
      {"10 uF, mid-count", "sim:10u", At::middle, 10 * kTimeSliceNs, "restored"},
      {"10 uF, at the drop", "sim:10u", At::drop, kTimeSliceNs, "disturbed"},
      {"220 uF, at the start", "sim:220u", At::start, 10 * kTimeSliceNs, "restored"},
      {"220 uF, mid-count", "sim:220u", At::middle, 10 * kTimeSliceNs, "restored"},
      // A time slice is within this count's resolution (a thousandth of it):
      // it stands as counted. Ten are not.
      {"220 uF, a time slice at the drop", "sim:220u", At::drop, kTimeSliceNs, "ok"},
      {"220 uF, at the drop", "sim:220u", At::drop, 10 * kTimeSliceNs, "disturbed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double steady = settle_on(c.probe, 6);
    const double settled_res = res, settled_i = i;
    // The undisturbed reading: what four more cycles show.
    for (int n = 0; n < 4; ++n) ASSERT_EQ(cycle(kCom2), Entry::poll);
    const double undisturbed = res_t;
    settle_on(c.probe, 6);
    ASSERT_EQ(res, settled_res);
    ASSERT_EQ(i, settled_i);
    CycleLog log;
    const double pass = c.at == At::start    ? 0
                        : c.at == At::middle ? std::floor(steady / 2)
                                             : steady - 5;
    probe(2).stall_read(static_cast<std::uint64_t>(std::max(0.0, pass)), c.hold_ns);
    const bool rerun = std::string(c.status) == "disturbed";
    for (int n = 0; n < (rerun ? 5 : 4); ++n) ASSERT_EQ(cycle(kCom2), Entry::poll) << "cycle " << n;
    EXPECT_EQ(i, 4.0);
    EXPECT_NEAR(res_t, undisturbed, 0.01 * undisturbed)
        << "shown as " << res_t << ", undisturbed " << undisturbed;
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].second, c.status);
    // To within the count's resolution: one pass, or a thousandth of it.
    if (!rerun) {
      EXPECT_NEAR(lines[0].first, steady, std::max(1.0, 0.001 * steady)) << "restored count";
    }
    for (size_t k = 1; k < lines.size(); ++k) {
      EXPECT_EQ(lines[k].second, "ok") << "line " << k;
      EXPECT_NEAR(lines[k].first, steady, steady * 0.002 + 0.5) << "line " << k;
    }
  }
}

TEST_F(Disturbed, AHoldThatHidesAnEdgeIsRunAgainAndTheReadingsAroundItAreSteady) {
  struct Case {
    const char* name;
    const char* probe;
    Hold where;
    std::uint64_t mid_pass;  // for a hold mid-count
    std::uint64_t hold_ns;
  };
  const Case cases[] = {
      // A hold inside the write that raises RTS hides when the charge began;
      // before the clock knew of it, it lost the count without showing in
      // the count's time: a short count, or at 1 nF a 0 that stopped the
      // meter as an open circuit.
      {"1 nF, between the RTS write and the count", "sim:1n", Hold::rts_edge, 0, 30000},
      {"1 nF, a time slice between the RTS write and the count", "sim:1n", Hold::rts_edge, 0,
       kTimeSliceNs},
      {"100 nF, between the RTS write and the count", "sim:100n", Hold::rts_edge, 0, kPreemptionNs},
      {"100 nF, a time slice between the RTS write and the count", "sim:100n", Hold::rts_edge, 0,
       kTimeSliceNs},
      // A count shorter than a stretch of passes between clock reads: any
      // hold in it hides the drop.
      {"1 nF, before the first read", "sim:1n", Hold::first_read, 0, kPreemptionNs},
      {"1 nF, mid-count", "sim:1n", Hold::mid_count, 6, kPreemptionNs},
      {"100 nF, across the moment DCD drops", "sim:100n", Hold::mid_count, 1100, kTimeSliceNs},
      // A rest held long leaves the capacitor less charged: the next count
      // is long, as the first after a start is.
      {"100 nF, in the rest", "sim:100n", Hold::rest, 0, kTimeSliceNs},
      {"1 uF, in the rest", "sim:1u", Hold::rest, 0, 20 * kTimeSliceNs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double steady = settle_on(c.probe);
    CycleLog log;
    hold_next_cycle(probe(2), c.where, c.mid_pass, c.hold_ns);
    EXPECT_EQ(cycle(kCom2), Entry::poll) << "a held count is no open circuit";
    EXPECT_EQ(i, 0.0) << "the held cycle adds nothing";
    EXPECT_EQ(wrem, steady) << "the latest count stays the last one counted, for the range keys";
    for (int n = 1; n <= 3; ++n) {
      ASSERT_EQ(cycle(kCom2), Entry::poll) << "cycle " << n;
      EXPECT_EQ(i, n);
      // Had the rest after the held count been as short as its count's
      // time, or ended early, the count after it would come out short.
      EXPECT_NEAR(wrem, steady, steady * 0.002 + 0.5) << "cycle " << n;
    }
    EXPECT_EQ(ns, 1) << "still measuring";
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].second, "disturbed");
    if (c.where == Hold::rest)
      EXPECT_GT(lines[0].first, steady * 1.01) << "a count after a long rest is long";
    else
      EXPECT_LT(lines[0].first, steady) << "a held count is short";
    for (size_t k = 1; k < lines.size(); ++k) EXPECT_EQ(lines[k].second, "ok") << "line " << k;
  }
}

TEST_F(Disturbed, HoldsThatCostTheCountsNothingAreNoDisturbance) {
  struct Case {
    const char* name;
    const char* probe;
    Hold where;
    std::uint64_t hold_ns;
  };
  const Case cases[] = {
      // Less than the two reads of slack in the count (it may lose a read at
      // most), less than the slack in the rest.
      {"100 nF, mid-count", "sim:100n", Hold::mid_count, kPortReadCostNs},
      {"100 nF, between the RTS write and the count", "sim:100n", Hold::rts_edge, kPortReadCostNs},
      {"100 nF, in the rest", "sim:100n", Hold::rest, kRestSlackNs / 2},
      // Once the count is over a hold keeps RTS high a little longer, which
      // leaves the capacitor as a steady cycle does, as long as the rest
      // still follows in full.
      {"1 nF, in the write that lowers RTS", "sim:1n", Hold::rts_fall, 30000},
      {"100 nF, in the write that lowers RTS", "sim:100n", Hold::rts_fall, kTimeSliceNs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double steady = settle_on(c.probe);
    hold_next_cycle(probe(2), c.where, 500, c.hold_ns);
    for (int n = 1; n <= 3; ++n) {
      EXPECT_EQ(cycle(kCom2), Entry::poll);
      EXPECT_EQ(i, n);
      EXPECT_NEAR(wrem, steady, steady * 0.002 + 0.5) << "cycle " << n;
    }
  }
}

TEST_F(Disturbed, SustainedHoldsDoNotTeachTheRuleToTakeShortCounts) {
  // Every other count held: had the held counts' passes gone into what a
  // pass typically costs, the allowance would grow until short counts were
  // taken as they stood, and the restored ones would come out short.
  struct Case {
    const char* name;
    std::uint64_t pass, hold_ns;
    const char* held_status;
  };
  const Case cases[] = {
      {"across the drop", 400, 8 * kPreemptionNs, "disturbed"},
      {"mid-count", 400, kPreemptionNs, "restored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double steady = settle_on("sim:100n");
    CycleLog log;
    for (int n = 0; n < 200; ++n) {
      if (n % 2 == 0) probe(2).stall_read(c.pass, c.hold_ns);
      ASSERT_EQ(cycle(kCom2), Entry::poll) << "cycle " << n;
    }
    int taken = 0, held = 0;
    for (const auto& [count, status] : log.lines()) {
      if (status == c.held_status) ++held;
      if (status == "disturbed") continue;
      ++taken;
      EXPECT_TRUE(status == "ok" || status == c.held_status) << status;
      EXPECT_NEAR(count, steady, steady * 0.002 + 0.5) << "a count taken";
    }
    EXPECT_EQ(held, 100);
    EXPECT_EQ(taken, std::string(c.held_status) == "disturbed" ? 100 : 200);
  }
}

TEST_F(Disturbed, APortGrownSlowerForGoodIsInTheEndTakenAsItStands) {
  // Every read now costs half as much again as the passes learnt: each count
  // looks held, but not by anything that will pass. The cheapest pass of each
  // run of tries is learnt, and in the end the counts are taken as they stand.
  settle_on("sim:100n");
  com2_is("sim:100n,read=1800ns");
  CycleLog log;
  for (int n = 0; n < 400; ++n) ASSERT_EQ(cycle(kCom2), Entry::poll) << "cycle " << n;
  const auto lines = log.lines();
  size_t first_ok = lines.size();
  for (size_t k = 0; k < lines.size() && first_ok == lines.size(); ++k)
    if (lines[k].second == "ok") first_ok = k;
  EXPECT_LT(first_ok, 300u) << "no count taken as it stood";
  for (size_t k = first_ok; k < lines.size(); ++k)
    EXPECT_EQ(lines[k].second, "ok") << "line " << k << ": the slower pass is the typical one now";
}

TEST_F(Disturbed, APortSlowedForAMomentIsAHoldNotItsNewCost) {
  // The machine's other work slows every read for a few tenths of a second:
  // the passes stop short as in a hold, and the counts are restored. Had the
  // slow passes been learnt as the port's cost, the counts of that moment
  // would be taken short as they stand.
  struct Case {
    const char* name;
    const char* probe;
    std::uint64_t slow_ns;  // for this long every read costs 1.4 times as much
  };
  const Case cases[] = {
      {"100 nF, 0.3 s", "sim:100n", 300000000},
      {"1 uF, 0.5 s", "sim:1u", 500000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double steady = settle_on(c.probe, 200);
    CycleLog log;
    probe(2).slow_reads(kPortReadCostNs * 4 / 10);
    const std::uint64_t slow_until = clock_ns() + c.slow_ns;
    int n = 0;
    for (; clock_ns() < slow_until; ++n) ASSERT_EQ(cycle(kCom2), Entry::poll) << "cycle " << n;
    probe(2).slow_reads(0);
    for (int k = 0; k < 20; ++k) ASSERT_EQ(cycle(kCom2), Entry::poll);
    int taken = 0;
    for (const auto& [count, status] : log.lines()) {
      if (status == "disturbed" || status == "loaded") continue;
      ++taken;
      EXPECT_NEAR(count, steady, 0.01 * steady)
          << status << " count, after " << n << " slow cycles";
    }
    EXPECT_GE(taken, n) << "the slow moment's counts restored";
  }
}

TEST_F(Disturbed, AProbeUnsureOnEveryTryShowsNothingNewAfterItsTries) {
  // No guess from held passes: the reading shown before stands, the log
  // says the tries were over (loaded), and measuring goes on.
  struct Case {
    const char* name;
    const char* probe;
    Hold where;
    std::uint64_t mid_pass;
  };
  const Case cases[] = {
      // Once an open circuit: the held first read found DCD gone.
      {"1 nF, before the first read", "sim:1n", Hold::first_read, 0},
      {"100 nF, across the moment DCD drops", "sim:100n", Hold::mid_count, 1144},
      {"100 nF, in the rest", "sim:100n", Hold::rest, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double steady = settle_on(c.probe);
    for (int n = 0; n < 2; ++n) ASSERT_EQ(cycle(kCom2), Entry::poll);
    const double shown = res_t, sum = res, cycles = i;
    CycleLog log;
    if (c.where != Hold::rest)
      hold_next_cycle(probe(2), c.where, c.mid_pass, kPreemptionNs, SimProbe::kEveryCount);
    for (int n = 1; n <= kDisturbedTries; ++n) {
      if (c.where == Hold::rest) hold_next_cycle(probe(2), c.where, 0, kTimeSliceNs);
      ASSERT_EQ(cycle(kCom2), Entry::poll) << "try " << n << ": still measuring";
      ASSERT_EQ(i, cycles) << "try " << n;
      ASSERT_EQ(res, sum) << "try " << n;
      ASSERT_EQ(res_t, shown) << "try " << n;
    }
    probe(2).stall_read(0, 0, 0);
    EXPECT_EQ(ns, 1);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kDisturbedTries));
    for (int n = 0; n + 1 < kDisturbedTries; ++n)
      EXPECT_EQ(lines[static_cast<size_t>(n)].second, "disturbed");
    EXPECT_EQ(lines.back().second, "loaded") << "the log says nothing new came of the tries";
    // Once the probe is left alone, measuring goes on undisturbed. The bursts
    // of reads after the tries may outlast a short count's rest, and its
    // next count then runs again.
    EXPECT_EQ(cycle(kCom2), Entry::poll);
    if (i == cycles) {
      EXPECT_EQ(cycle(kCom2), Entry::poll);
    }
    EXPECT_EQ(i, cycles + 1);
    EXPECT_NEAR(wrem, steady, steady * 0.002 + 0.5);
  }
}

TEST_F(Disturbed, EveryResetOfTheSumsEndsTheRunOfHeldTries) {
  // Unsure tries on 1 uF, then the sums reset and a 10 nF probe held once:
  // the tries of the 1 uF probe must not count towards the 10 nF reading.
  struct Case {
    const char* name;
    void (*reset)();
  };
  const Case cases[] = {
      {"Enter, Enter", [] {
         command(kKeyEnter);
         command(kKeyEnter);
       }},
      // What remote control's INIT does while measuring: the keys' own code.
      {"INIT", [] {
         if (ns == 1) command(kKeyEnter);
         command(kKeyEnter);
       }},
      // What remote control's CAL:AUTO does after the calibration.
      {"CAL:AUTO's restart", [] {
         measure_after_calibration();
         loop_step(Entry::loop_head);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double steady = settle_on("sim:10n");
    settle_on("sim:1u");
    // Across the moment DCD drops, on every try: shorter than another
    // program's turn, which the counts would dodge.
    probe(2).stall_read(11284, kPreemptionNs, SimProbe::kEveryCount);
    for (int n = 1; n < kDisturbedTries; ++n) {
      ASSERT_EQ(cycle(kCom2), Entry::poll) << "try " << n;
      ASSERT_TRUE(cycle_held()) << "try " << n;
    }
    probe(2).stall_read(0, 0, 0);
    c.reset();
    ASSERT_EQ(ns, 1) << "measuring again";
    com2_is("sim:10n");
    CycleLog log;
    // Across the moment DCD drops: RTS stays high far longer than a count's
    // time, and no count of this probe since the reset says how long the
    // rest should be; so the count after it is run again too.
    probe(2).stall_read(50, kPreemptionNs);
    for (int n = 0; n < 3; ++n) EXPECT_EQ(cycle(kCom2), Entry::poll);
    EXPECT_EQ(i, 1.0);
    EXPECT_NEAR(wrem, steady, 1.0) << "10 nF read as " << wrem << " counts";
    EXPECT_NEAR(res_t, 10.0, 0.2) << "shown in nF";
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].second, "disturbed");
    EXPECT_EQ(lines[1].second, "disturbed");
    EXPECT_EQ(lines[2].second, "ok");
  }
}

TEST_F(Disturbed, ARangeKeyAmidHeldTriesKeepsTheRunOfTheSameProbe) {
  // A range key clears no sums: the tries go on, and the next count not
  // held is taken, shown in the unit the key chose.
  for (int key : {kKeyF2, kKeyF4, kKeyF5, kKeyF1}) {
    SCOPED_TRACE(key);
    const double steady = settle_on("sim:100n");
    cycle(kCom2);
    CycleLog log;
    probe(2).stall_read(1144, kPreemptionNs, SimProbe::kEveryCount);
    for (int n = 1; n < kDisturbedTries - 1; ++n) ASSERT_EQ(cycle(kCom2), Entry::poll);
    probe(2).stall_read(0, 0, 0);
    EXPECT_EQ(loop_step(command(key)), Entry::poll) << "a range key while measuring resumes";
    EXPECT_EQ(cycle(kCom2), Entry::poll);
    EXPECT_EQ(i, 2.0);
    EXPECT_NEAR(wrem, steady, steady * 0.002 + 0.5);
    EXPECT_NEAR(res / i, steady, steady * 0.002 + 0.5) << "no held count in the sums";
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kDisturbedTries - 1));
    EXPECT_EQ(lines.back().second, "ok");
  }
}

TEST_F(Disturbed, TurnsInStepWithTheCycleAreDodgedAndTheReadingsStayRight) {
  // A busy program on the meter's processor, turn for turn: each count
  // starts a fresh turn after its rest, so the turns fall on the same part
  // of every count, and here on its drop. Unsure on every try, nothing new
  // would ever be shown; the counts give the processor away at a point that
  // moves the turns off the drop, and keep the one that works.
  struct Case {
    const char* name;
    const char* probe;
    std::uint64_t run_ns, turn_ns;  // the meter's turn, the other's
  };
  const Case cases[] = {
      {"1 uF, turns of 4 ms each", "sim:1u", 4000000, 4000000},
      {"1 uF, 3 ms and the other's 5 ms", "sim:1u", 3000000, 5000000},
      {"10 uF, turns of 5 ms each", "sim:10u", 5000000, 5000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double steady = settle_on(c.probe);
    for (int n = 0; n < 4; ++n) ASSERT_EQ(cycle(kCom2), Entry::poll);
    const double undisturbed = res_t;
    settle_on(c.probe);
    CycleLog log;
    probe(2).share_turns(c.run_ns, c.turn_ns);
    constexpr int kCycles = 40;
    for (int n = 0; n < kCycles; ++n) ASSERT_EQ(cycle(kCom2), Entry::poll) << "cycle " << n;
    probe(2).share_turns(0, 0);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kCycles));
    EXPECT_EQ(lines[0].second, "disturbed") << "the turns fall on the drop";
    int taken = 0;
    for (size_t k = 0; k < lines.size(); ++k) {
      const auto& [count, status] = lines[k];
      if (status == "disturbed" || status == "loaded") continue;
      ++taken;
      EXPECT_EQ(status, "restored") << "line " << k;
      EXPECT_NEAR(count, steady, std::max(1.0, 0.001 * steady)) << "line " << k;
    }
    EXPECT_GE(taken, kCycles * 3 / 4) << "readings under the turns";
    EXPECT_NEAR(res_t, undisturbed, 0.01 * undisturbed);
  }
}

TEST_F(Disturbed, ADodgesPauseIsAHoldOfItsCountAndADropInItIsHidden) {
  // The pause is time the capacitor charged with no passes counted, as in
  // any hold: restored from its time. One that the drop fell in leaves the
  // drop's moment unknown, and one that would end too near the drop is not
  // taken at all.
  struct Case {
    const char* name;
    double at;          // where the pause begins, a share of the count
    std::uint64_t ns;   // its length
    double end_by;      // the latest it may end, a share of the count's time
    Verdict verdict;
  };
  const Case cases[] = {
      {"mid-count", 0.5, 2000000, 0.97, Verdict::restored},
      {"early, long", 0.1, 8000000, 0.97, Verdict::restored},
      {"across the drop", 0.9, 3000000, 2.0, Verdict::unsure},
      {"due to end too near the drop", 0.9, 3000000, 0.97, Verdict::counted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double steady = settle_on("sim:1u");
    const double bound = count_bound(port_read_cost_ns(kCom2));
    const double pass_ns = static_cast<double>(kPortReadCostNs);
    const double time_ns = steady * pass_ns;
    // Right after a steady cycle's rest.
    CountPlan plan;
    plan.pass_ns = pass_ns;
    plan.expected = steady;
    plan.dodge = {std::floor(steady * c.at), c.ns, static_cast<std::uint64_t>(c.end_by * time_ns)};
    const CountClock clock = count_once(plan);
    const double write_ns = static_cast<double>(clock.rose_ns - clock.edge_ns);
    const Judged j = judge_count(clock, wrem, bound, pass_ns, write_ns);
    EXPECT_EQ(static_cast<int>(j.verdict), static_cast<int>(c.verdict));
    if (c.verdict == Verdict::unsure) {
      EXPECT_TRUE(j.drop_in_turn) << "a pause is as long as another program's turn";
    } else {
      EXPECT_NEAR(j.count, steady, std::max(1.0, 0.001 * steady));
      EXPECT_NEAR(static_cast<double>(j.took_ns), time_ns, 0.001 * time_ns) << "the charge's time";
    }
  }
}

TEST_F(Disturbed, AHeldCountStillMeetsItsDropInShortChunks) {
  // A count held early lags behind in passes: the short chunks around the
  // expected drop begin by its time as well, so the drop falls in a short
  // one, where an interrupt seldom lands, as in a count not held.
  const struct {
    const char* name;
    std::uint64_t hold_ns;
  } cases[] = {{"not held", 0}, {"held 1 ms", 1000000}, {"held 4 ms", 4000000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double steady = settle_on("sim:1u");
    const double pass_ns = static_cast<double>(kPortReadCostNs);
    if (c.hold_ns) probe(2).stall_read(1000, c.hold_ns);
    CountPlan plan;
    plan.pass_ns = pass_ns;
    plan.expected = steady;
    plan.expected_ns = static_cast<std::uint64_t>(steady * pass_ns);
    const CountClock clock = count_once(plan);
    EXPECT_LE(wrem - clock.last_chunk_from, std::floor(kFineChunkNs / pass_ns))
        << "DCD dropped " << wrem - clock.last_chunk_from << " passes into its chunk";
  }
}

TEST_F(Disturbed, AHeldCountThatStillReachesTheBoundIsOverRange) {
  // A hold only shortens a count, so the bound reached held is reached.
  com2_is("sim:stuck");
  probe(2).stall_read(1000, kPreemptionNs);
  CycleLog log;
  EXPECT_EQ(cycle(kCom2), Entry::key_wait);
  EXPECT_EQ(res_t, kOverRangeShown);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].second, "over");
}

}  // namespace
