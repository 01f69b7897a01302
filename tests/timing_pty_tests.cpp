// The charge timed by the kernel (--timing edges and pps), the shipped
// program on the pty rig: the ptyline library models TIOCMIWAIT (the wait
// wakes when the driver's DCD changes, after a latency) and a PPS source
// bound to the pty (both DCD edges stamped at the driver's change). What a
// real UART, USB adapter or pps_ldisc does beyond that model is not shown
// here. No real serial device is ever opened.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/serial/private/charge_timer.h"
#include "platform/serial/private/probe_circuit.h"
#include "tests/indicator_support.h"
#include "tests/pty_support.h"
#include "tests/test_support.h"

namespace {

constexpr const char* kPps = "/dev/pps0";

// The rig for a timing mode: the factor in that mode's file, and for pps a
// source at kPps bound to the pty.
Rig timed_rig(const std::string& timing, std::vector<std::string> env) {
  Rig rig{std::move(env)};
  rig.factor_file = timing + ".kor";
  if (timing == "pps") rig.env.push_back(std::string("PTYLINE_PPS=") + kPps);
  return rig;
}

std::vector<std::string> timing_args(const std::string& timing) {
  std::vector<std::string> args{"--timing", timing};
  if (timing == "pps") args.insert(args.end(), {"--pps", kPps});
  return args;
}

PtyRun run_timed(const std::string& name, const std::string& timing, std::vector<std::string> env,
                 const std::string& keys) {
  return run_meter(name + "-" + timing, timed_rig(timing, std::move(env)), keys, timing_args(timing));
}

// The charge of a cycle in the steady state of the meter's rhythm: RTS high
// while DCD is active, then low as long again; in counts of the stated time.
double steady_counts(double farads) {
  ProbeCircuit c(farads);
  std::uint64_t t = 1'000'000, charge = 0;
  for (int k = 0; k < 8; ++k) {
    c.rts_edge(true, t);
    charge = c.dcd_until_ns() - t;
    c.rts_edge(false, t + charge);
    t += 2 * charge;
  }
  return static_cast<double>(charge) / static_cast<double>(kTimedNsPerCount);
}

// The count a quarter of the way up the cycles median_count takes: a wake
// is late by any amount now and then, a rise stamped late (the charge read
// short) far more seldom.
double lower_quartile(const std::vector<Reading>& cycles) {
  std::vector<double> counts;
  for (size_t k = 1; k < cycles.size(); ++k)
    if (!adds_nothing(cycles[k])) counts.push_back(cycles[k].count);
  if (counts.empty()) return 0;
  std::nth_element(counts.begin(), counts.begin() + counts.size() / 4, counts.end());
  return counts[counts.size() / 4];
}

int count_of(const std::vector<std::string>& calls, const std::string& line) {
  return static_cast<int>(std::count(calls.begin(), calls.end(), line));
}

}  // namespace

// ---- Measuring --------------------------------------------------------------

TEST(TimedCharge, ReadsCapacitorsFrom1nFTo10uFAsTheirCharge) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a ThreadSanitizer build wakes tens of times later than the bounds below allow";
#endif
  // PPS stamps are the driver's own moments (1 us of jitter): the median
  // cycle is the charge to within 2 % and two counts. An edge is stamped
  // when the meter wakes, so late by the wake's latency: the lower quartile
  // of the cycles by up to 0.5 ms (420 counts), which at 1 nF is most of the
  // reading; a real UART's interrupt and wake take some 10 to 50 us.
  struct Case {
    const char* cap;
    double farads;
    const char* run_ms;
  };
  const Case cases[] = {{"1n", 1e-9, "+600ms"}, {"100n", 100e-9, "+600ms"}, {"10u", 10e-6, "+2500ms"}};
  for (const char* timing : {"edges", "pps"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(timing) + " " + c.cap);
      PtyRun run = run_timed(std::string("cap-") + c.cap, timing, {std::string("PTYLINE_PROBE=") + c.cap},
                             std::string(c.run_ms) + " shot:m.png End");
      SKIP_WITHOUT_RIG(run);
      ASSERT_EQ(run.r.status, 0) << run.r.err;
      std::vector<Reading> got = readings(run);
      ASSERT_GE(got.size(), 4u) << joined(run.calls);
      while (!got.empty() && adds_nothing(got.back())) got.pop_back();  // run again
      ASSERT_FALSE(got.empty());
      const bool pps = std::string(timing) == "pps";
      const double expected = steady_counts(c.farads);
      // A hold between raising RTS and its stamp reads short: the median is
      // not; a late wake reads long: the lower quartile is not.
      EXPECT_GE(median_count(got), expected * 0.98 - 2) << "expected " << expected << " counts";
      EXPECT_LE(pps ? median_count(got) : lower_quartile(got), expected * 1.02 + (pps ? 2 : 420))
          << "expected " << expected << " counts";
      EXPECT_TRUE(is_reading(got.back())) << got.back().status;
      EXPECT_NE(indicator_text(run.shot("m.png")), "0.000");
    }
  }
}

TEST(TimedCharge, AHoldBetweenTheRiseAndItsStampRunsTheCycleAgain) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a ThreadSanitizer build wakes tens of times later than the bounds below allow";
#endif
  // Every third rise returns late: the edge was earlier than its stamp, so
  // the charge would read short by the hold. Such a cycle is disturbed and
  // run again; no reading taken is short.
  struct Case {
    const char* cap;
    double farads;
    const char* hold;
  };
  const Case cases[] = {{"1n", 1e-9, "40000@3"}, {"100n", 100e-9, "300000@3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cap);
    PtyRun run = run_timed(std::string("rise-hold-") + c.cap, "edges",
                           {std::string("PTYLINE_PROBE=") + c.cap, std::string("PTYLINE_RISE_HOLD_NS=") + c.hold},
                           "+600ms End");
    SKIP_WITHOUT_RIG(run);
    ASSERT_EQ(run.r.status, 0) << run.r.err;
    const std::vector<Reading> got = readings(run);
    const double expected = steady_counts(c.farads);
    int taken = 0, rerun = 0;
    for (size_t k = 1; k < got.size(); ++k) {  // the first starts from an empty capacitor
      if (got[k].status == "disturbed") {
        ++rerun;
        continue;
      }
      if (got[k].status != "ok") continue;
      ++taken;
      EXPECT_GE(got[k].count, expected * 0.98 - 2) << "cycle " << k << ": expected " << expected << " counts";
    }
    EXPECT_GE(taken, 3);
    EXPECT_GE(rerun, 1) << "no hold was seen";
  }
}

TEST(TimedCharge, TheMeterSleepsThroughTheChargeWithAFewLooksEachCycle) {
  // The count loop reads DCD some 1200 times at 100 nF; a timed cycle looks
  // before the rise and after it, waits, and looks once more.
  for (const char* timing : {"edges", "pps"}) {
    SCOPED_TRACE(timing);
    PtyRun run = run_timed("looks", timing, {"PTYLINE_PROBE=100n"}, "+300ms End");
    SKIP_WITHOUT_RIG(run);
    ASSERT_EQ(run.r.status, 0) << run.r.err;
    auto it = std::find(run.calls.begin(), run.calls.end(), "TIOCMBIS RTS -> rts=1 dtr=0");
    ASSERT_NE(it, run.calls.end()) << joined(run.calls);
    int cycles = 0;
    for (; it != run.calls.end(); ++it) {
      if (*it != "TIOCMBIS RTS -> rts=1 dtr=0") continue;
      ++cycles;
      long reads = 0;
      for (auto k = it + 1; k != run.calls.end() && k->rfind("TIOCMBIC RTS", 0) != 0; ++k) {
        long n = 0, dcd = 0;
        if (std::sscanf(k->c_str(), "reads %ld dcd %ld", &n, &dcd) == 2) reads += n;
      }
      EXPECT_LE(reads, 3) << "cycle " << cycles;
    }
    EXPECT_GE(cycles, 5);
    if (std::string(timing) == "edges") {
      EXPECT_GE(count_of(run.calls, "TIOCMIWAIT woke"), cycles - 1);
    }
  }
}

TEST(TimedCharge, AUsbStatusIntervalRoundsTheEdgesToItsPackets) {
  // DCD as a USB adapter's status packets tell it, every 1 ms or 16 ms:
  // edges reads 10 uF to within a packet (and the wake), however many
  // reads the count loop would make in it; pps the same, the stamps being
  // the packets'.
  const double expected = steady_counts(10e-6);
  for (const char* timing : {"edges", "pps"}) {
    for (const long interval_ns : {1'000'000L, 16'000'000L}) {
      SCOPED_TRACE(std::string(timing) + " " + std::to_string(interval_ns) + " ns");
      PtyRun run = run_timed("usb-" + std::to_string(interval_ns), timing,
                             {"PTYLINE_PROBE=10u", "PTYLINE_STATUS_NS=" + std::to_string(interval_ns)},
                             "+2500ms End");
      SKIP_WITHOUT_RIG(run);
      ASSERT_EQ(run.r.status, 0) << run.r.err;
      const double packet = static_cast<double>(interval_ns) / static_cast<double>(kTimedNsPerCount);
      const std::vector<Reading> got = readings(run);
      const double seen = std::string(timing) == "pps" ? median_count(got) : lower_quartile(got);
      EXPECT_GE(median_count(got), expected * 0.98 - packet) << "expected " << expected;
      EXPECT_LE(seen, expected * 1.02 + packet + 420) << "expected " << expected;
    }
  }
}

TEST(TimedCharge, OnlyTheModesFactorFileIsReadAndWritten) {
  // A timed charge's counts per nF are the circuit's, not the count loop's:
  // the count loop's const.kor (here a factor twice too large) is neither
  // read nor written.
  for (const char* timing : {"edges", "pps"}) {
    SCOPED_TRACE(timing);
    Rig rig = timed_rig(timing, {"PTYLINE_PROBE=10u"});
    std::vector<std::string> command{"/bin/sh", "-c", "printf 22.9709 > const.kor; exec \"$@\"", "sh",
                                     TOVRAKS_BIN, "--headless", "--mute", "--com1", "{}", "--com2", "sim:open", "--keys",
                                     "1 n +1500ms shot:m.png End"};
    for (const std::string& a : timing_args(timing)) command.push_back(a);
    PtyRun run = run_rigged(std::string("kor-") + timing, rig, command);
    SKIP_WITHOUT_RIG(run);
    ASSERT_EQ(run.r.status, 0) << run.r.err;
    const std::vector<int> pic = run.shot("m.png");
    EXPECT_TRUE(text_at(pic, 185, 287, "микроФарад", 10));
    const double shown = std::atof(indicator_text(pic).c_str());
    EXPECT_GT(shown, 9.0) << indicator_text(pic);
    EXPECT_LT(shown, 11.0) << indicator_text(pic);
    EXPECT_EQ(whole_file(run.dir + "/const.kor"), "22.9709");
    EXPECT_EQ(whole_file(run.dir + "/" + timing + ".kor"), "11.48545");
  }
}

// ---- Open circuit, stuck line --------------------------------------------------

TEST(TimedCharge, OpenCircuitAndStuckLineEndAsTheCountLoopsDo) {
  struct Case {
    const char* probe;
    const char* status;  // of the only cycle
    const char* shown;
  };
  const Case cases[] = {{"open", "open", "0.000"}, {"stuck", "over", "1XXX"}};
  for (const char* timing : {"edges", "pps"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(timing) + " " + c.probe);
      PtyRun run = run_timed(std::string("end-") + c.probe, timing, {std::string("PTYLINE_PROBE=") + c.probe},
                             "+400ms shot:m.png End");
      SKIP_WITHOUT_RIG(run);
      ASSERT_EQ(run.r.status, 0) << run.r.err;
      const std::vector<Reading> got = readings(run);
      ASSERT_EQ(got.size(), 1u) << "measuring stops after it";
      EXPECT_EQ(got[0].status, c.status);
      EXPECT_EQ(indicator_text(run.shot("m.png")), c.shown);
      if (std::string(c.probe) == "open") {
        EXPECT_TRUE(open_look(run.shot("m.png")));
      }
    }
  }
}

// ---- What the port cannot do ----------------------------------------------------

TEST(TimedCharge, ADriverWithoutTheWaitIsRefusedAtOpenAndTheCheckSaysSo) {
  for (const char* refusal : {"EINVAL", "ENOTTY"}) {
    SCOPED_TRACE(refusal);
    const std::string env = std::string("PTYLINE_MIWAIT=") + refusal;
    const std::string cause = std::string(refusal) == "EINVAL" ? "Invalid argument" : "Inappropriate ioctl";
    PtyRun run = run_timed("no-wait", "edges", {"PTYLINE_PROBE=100n", env}, "+300ms End");
    SKIP_WITHOUT_RIG(run);
    EXPECT_EQ(run.r.status, 4) << run.r.err;
    EXPECT_NE(run.r.err.find("its driver cannot wait for a DCD change (TIOCMIWAIT: " + cause), std::string::npos)
        << run.r.err;
    EXPECT_NE(run.r.err.find("--timing count works on any port"), std::string::npos) << run.r.err;

    PtyRun check = run_rigged(std::string("no-wait-check-") + refusal, {{"PTYLINE_PROBE=100n", env}},
                              {TOVRAKS_BIN, "--check-port", "{}"});
    ASSERT_EQ(check.r.status, 0) << check.r.err;
    EXPECT_NE(check.r.out.find("timing: count yes, edges no (the driver cannot wait for a DCD change: " + cause),
              std::string::npos)
        << check.r.out;
  }
}

TEST(TimedCharge, CheckPortNamesABoundPpsSource) {
  PtyRun run = run_rigged("check-pps", {{"PTYLINE_PROBE=100n", std::string("PTYLINE_PPS=") + kPps}},
                          {TOVRAKS_BIN, "--check-port", "{}", "--pps", kPps});
  SKIP_WITHOUT_RIG(run);
  ASSERT_EQ(run.r.status, 0) << run.r.err;
  EXPECT_NE(run.r.out.find("timing: count yes, edges yes, pps yes (/dev/pps0)\n"), std::string::npos) << run.r.out;
}

TEST(TimedCharge, AMissingPpsSourceIsRefusedNamingTheFix) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {"unbound", {"--timing", "pps"}, "no PPS source is bound to it; bind one as root with: ldattach PPS /dev/tty"},
      {"no-device", {"--timing", "pps", "--pps", "/dev/pps7"},
       "cannot open the PPS device /dev/pps7: No such file or directory"},
      {"not-pps", {"--timing", "pps", "--pps", "/dev/null"}, "/dev/null is no PPS device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig = timed_rig("pps", {"PTYLINE_PROBE=100n"});
    PtyRun run = run_meter(std::string("pps-") + c.name, rig, "+200ms End", c.args);
    SKIP_WITHOUT_RIG(run);
    EXPECT_EQ(run.r.status, 4) << run.r.err;
    EXPECT_NE(run.r.err.find(c.says), std::string::npos) << run.r.err;
  }
}

TEST(TimedCharge, APpsSourceThatVanishesGivesOneLineAndTheOpenLook) {
  // The 40th fetch fails: a few cycles in. Enter tries the port again; the
  // source is gone for good, so the open look again and no second line.
  Rig rig = timed_rig("pps", {"PTYLINE_PROBE=100n", "PTYLINE_PPS_GONE=40"});
  PtyRun run = run_meter("pps-gone", rig, "+500ms shot:gone.png Enter +300ms shot:again.png End",
                         timing_args("pps"));
  SKIP_WITHOUT_RIG(run);
  ASSERT_EQ(run.r.status, 0) << run.r.err;
  EXPECT_EQ(count_lines_with(run.r.err, "PPS device /dev/pps0: No such device; measuring stops"), 1) << run.r.err;
  EXPECT_TRUE(open_look(run.shot("gone.png")));
  EXPECT_TRUE(open_look(run.shot("again.png")));
  const std::vector<Reading> got = readings(run);
  ASSERT_GE(got.size(), 3u);
  EXPECT_TRUE(is_reading(got.front())) << "it measured before the source went";
  EXPECT_EQ(got.back().status, "open");
  EXPECT_EQ(count_of(run.calls, "pps open failed"), 1) << joined(run.calls);
}

// ---- A signal during the wait ------------------------------------------------------

TEST(TimedCharge, SigtermDuringALongWaitEndsTheMeterWithRtsLowered) {
  // 1 mF keeps DCD active for 14 s; SIGTERM a second into it ends the meter
  // within a moment, the factor saved, RTS lowered from outside the wait.
  for (const char* timing : {"edges", "pps"}) {
    SCOPED_TRACE(timing);
    const std::vector<std::string> args = timing_args(timing);
    std::string script =
        "\"$0\" --headless --mute --com1 \"$PTYRIG_NODE\" --com2 sim:open --keys '1 n +60s End' --log log.csv";
    for (const std::string& a : args) script += " " + a;
    script +=
        " & pid=$!; sleep 1.5; start=$(date +%s%N); kill -TERM $pid; wait $pid; status=$?;"
        " echo $(( ($(date +%s%N) - start) / 1000000 )) > took-ms; exit $status";
    PtyRun run = run_rigged(std::string("sigterm-") + timing, timed_rig(timing, {"PTYLINE_PROBE=1m"}),
                            {"/bin/sh", "-c", script, TOVRAKS_BIN}, 30);
    SKIP_WITHOUT_RIG(run);
    EXPECT_EQ(run.r.status, 0) << run.r.err;
    const int took_ms = std::atoi(whole_file(run.dir + "/took-ms").c_str());
    EXPECT_LT(took_ms, 2000) << "the wait did not hold the end up";
    EXPECT_TRUE(readings(run).empty()) << "no cycle ended";
    ASSERT_FALSE(run.calls.empty());
    EXPECT_NE(std::find(run.calls.begin(), run.calls.end(), "TIOCMBIC RTS|DTR -> rts=0 dtr=0"), run.calls.end())
        << joined(run.calls);
  }
}

// ---- 1 mF, one cycle ----------------------------------------------------------------

TEST(TimedCharge, OneMillifaradIsOneCycleOf14SecondsAsleep) {
  // The largest capacitor the indicator is meant for: 14 s of charge and as
  // long with RTS low before the reading is shown. Both modes at once.
  ProbeCircuit uncharged(1e-3);
  uncharged.rts_edge(true, 1000);
  const double expected = static_cast<double>(uncharged.dcd_until_ns() - 1000) / kTimedNsPerCount;
  std::vector<PtyRun> runs(2);
  const char* timings[] = {"edges", "pps"};
  std::vector<std::thread> threads;
  for (int k = 0; k < 2; ++k)
    threads.emplace_back([&, k] {
      runs[k] = run_timed("1m", timings[k], {"PTYLINE_PROBE=1m"}, "+500ms End");
    });
  for (std::thread& t : threads) t.join();
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(timings[k]);
    SKIP_WITHOUT_RIG(runs[k]);
    ASSERT_EQ(runs[k].r.status, 0) << runs[k].r.err;
    const std::vector<Reading> got = readings(runs[k]);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, "ok");
    EXPECT_GE(got[0].count, expected * 0.98);
    EXPECT_LE(got[0].count, expected * 1.03 + 420);
  }
}
