// The shipped program on a serial device end to end: through the serial
// library and the kernel's tty layer, on a pseudo-terminal that the ptyline
// library gives modem lines and a probe. ptyrig puts the pty under the name
// of a virtual console inside a private mount namespace and checks the mount
// took effect before the program starts; where it cannot, the tests skip and
// say why. No real serial device is ever opened.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/lifecycle/lifecycle.h"
#include "tests/indicator_support.h"
#include "tests/pty_support.h"
#include "tests/test_support.h"
#include "tests/window_support.h"


// ---- Opening the port -------------------------------------------------------

TEST(PtyDevice, OpenLowersBothLinesBeforeTheFormatAndDtrIsNeverRaised) {
  PtyRun run = run_meter("open-lines", {{"PTYLINE_PROBE=100n"}}, "+300ms End");
  SKIP_WITHOUT_RIG(run);
  ASSERT_EQ(run.r.status, 0) << run.r.err;
  ASSERT_FALSE(run.calls.empty());
  EXPECT_EQ(run.calls.front(), "open rts=1 dtr=1") << "the tty driver raises both at open";
  size_t lowered = run.calls.size(), format = run.calls.size(), exclusive = run.calls.size();
  for (size_t k = 0; k < run.calls.size(); ++k) {
    const std::string& c = run.calls[k];
    if (lowered == run.calls.size() && c.find("-> rts=0 dtr=0") != std::string::npos) lowered = k;
    if (format == run.calls.size() && c.find("tcsetattr baud=1200") != std::string::npos) format = k;
    if (exclusive == run.calls.size() && c == "ioctl TIOCEXCL") exclusive = k;
  }
  EXPECT_LT(lowered, format) << joined(run.calls);
  // Both go low in one call, the program's first on the port: before it
  // takes the port for itself, and nothing before it moved a line (the
  // library's open sets again the state it found, the kernel's).
  ASSERT_LT(lowered, run.calls.size()) << joined(run.calls);
  EXPECT_EQ(run.calls[lowered], "TIOCMBIC RTS|DTR -> rts=0 dtr=0");
  EXPECT_LT(lowered, exclusive) << joined(run.calls);
  for (size_t k = 0; k < lowered; ++k) {
    if (run.calls[k].find("->") == std::string::npos) continue;
    EXPECT_NE(run.calls[k].find("-> rts=1 dtr=1"), std::string::npos)
        << "a line moved before the lowering: " << run.calls[k];
  }
  bool dtr = true;
  for (const std::string& c : run.calls) {
    bool now = c.find("dtr=1") != std::string::npos;
    if (c.find("dtr=") == std::string::npos) continue;
    EXPECT_FALSE(now && !dtr) << "DTR raised again: " << c;
    dtr = now;
  }
  EXPECT_EQ(run.calls.back(), "close rts=0 dtr=0");
}

// A modelled clock with a device: the count takes real time and the rest
// after it none, so the capacitor would never discharge. Refused with one
// line and status 2 once the port is chosen, RTS never raised.
TEST(PtyDevice, VirtualTimeIsRefusedOnADevice) {
  PtyRun run =
      run_meter("virtual-time", {{"PTYLINE_PROBE=100n"}}, "+300ms End", {"--virtual-time"});
  SKIP_WITHOUT_RIG(run);
  EXPECT_EQ(run.r.status, 2) << run.r.err;
  EXPECT_EQ(std::count(run.r.err.begin(), run.r.err.end(), '\n'), 1) << run.r.err;
  EXPECT_NE(run.r.err.find("--virtual-time runs simulated probes only"), std::string::npos)
      << run.r.err;
  EXPECT_EQ(std::count_if(run.calls.begin(), run.calls.end(),
                          [](const std::string& c) {
                            return c.rfind("TIOCMBIS RTS ->", 0) == 0 &&
                                   c.find("rts=1 dtr=0") != std::string::npos;
                          }),
            0)
      << joined(run.calls);
  ASSERT_FALSE(run.calls.empty());
  EXPECT_EQ(run.calls.back(), "close rts=0 dtr=0");
}

TEST(PtyDevice, AsksTheTtyFor1200Baud5DataBitsNoParityOneStopBit) {
  // A pty keeps CS8 whatever it is asked: what counts is what the program asks.
  PtyRun run = run_meter("format", {{"PTYLINE_PROBE=100n"}}, "+200ms End");
  SKIP_WITHOUT_RIG(run);
  ASSERT_EQ(run.r.status, 0) << run.r.err;
  std::string asked;
  for (const std::string& c : run.calls)
    if (c.rfind("tcsetattr", 0) == 0 && c.find("bits=5") != std::string::npos) asked = c;
  EXPECT_EQ(asked, "tcsetattr baud=1200 bits=5 parity=N stop=1 crtscts=0 clocal=1") << joined(run.calls);
}

TEST(PtyDevice, EachCycleIsOneModemLineCallEachWayAroundItsReads) {
  // Nothing but the count's reads between raising and lowering RTS, and no
  // reconfiguration of the port between cycles: the time from the raise to
  // the first read is part of every count.
  PtyRun run = run_meter("cycle-calls", {{"PTYLINE_PROBE=100n"}}, "+300ms End");
  SKIP_WITHOUT_RIG(run);
  ASSERT_EQ(run.r.status, 0) << run.r.err;
  auto it = std::find(run.calls.begin(), run.calls.end(), "TIOCMBIS RTS -> rts=1 dtr=0");
  ASSERT_NE(it, run.calls.end()) << joined(run.calls);
  int cycles = 0;
  while (it != run.calls.end() && it->rfind("close", 0) != 0) {
    SCOPED_TRACE("cycle " + std::to_string(cycles + 1));
    ASSERT_EQ(*it, "TIOCMBIS RTS -> rts=1 dtr=0");
    ASSERT_NE(++it, run.calls.end());
    long reads = 0, dcd = 0;
    ASSERT_EQ(std::sscanf(it->c_str(), "reads %ld dcd %ld", &reads, &dcd), 2) << *it;
    EXPECT_EQ(dcd, reads - 1) << "the count's reads and its last, inactive one: " << *it;
    ASSERT_NE(++it, run.calls.end());
    ASSERT_EQ(*it, "TIOCMBIC RTS -> rts=0 dtr=0");
    ++it;
    ++cycles;
    // With RTS low only looks, which change nothing: the bursts of reads that
    // tell a pass's cost again after tries that came to nothing.
    if (it != run.calls.end() && std::sscanf(it->c_str(), "reads %ld dcd %ld", &reads, &dcd) == 2) {
      EXPECT_EQ(dcd, 0) << *it;
      ++it;
    }
  }
  EXPECT_GE(cycles, 5) << "300 ms of 100 nF cycles of about 3 ms (a cycle this busy machine holds up may end it early)";
}

// ---- Measuring --------------------------------------------------------------

namespace {

// Cycles that counted: not run again, nor the last of tries that came to
// nothing.
std::size_t counted(const std::vector<Reading>& cycles) {
  return static_cast<std::size_t>(std::count_if(cycles.begin(), cycles.end(),
                                                [](const Reading& r) { return !adds_nothing(r); }));
}

// The meter stopped at a reading that needs a key to measure again: an open
// circuit or a count over the range, from cycle from on.
bool stopped(const std::vector<Reading>& cycles, std::size_t from = 0) {
  return cycles.size() > from && (cycles.back().status == "open" || cycles.back().status == "over");
}

// A reading shown from cycle from on.
bool reading_since(const std::vector<Reading>& cycles, std::size_t from) {
  return std::any_of(cycles.begin() + static_cast<std::ptrdiff_t>(std::min(from, cycles.size())),
                     cycles.end(), is_reading);
}

}  // namespace

TEST(PtyDevice, ReadsTheCapacitorOnceTheFactorIsTrimmedToThisPortsReadCost) {
  // The counts per nF are this port's own: trim the factor to them at 1 uF,
  // then 100 nF and 1 uF count right, and the meter shows 1 uF. Each read is
  // paced to 2 us (the kernel round trip inside it), as a UART's bus cycle
  // is fixed, but the wait with RTS low runs on the real clock: it lasts as
  // long as the count really took, so on this busy machine the charge left
  // at the next rise moves the count by up to about 1 %; hence 2 %, twice
  // the simulated probe's tolerance. A cycle that the machine holds up loses
  // counts (at 100 nF it may even end the run as an open circuit): runs are
  // judged by their median cycle, over as many cycles as a quiet second
  // gives, however long a loaded machine takes for them.
  // A read held up loses that time, as on a real port: the meter restores
  // such a count from its time.
  const std::string paced = "PTYLINE_READ_NS=2000", late = "PTYLINE_READ_LATE=lost";
  auto measured = [](SteeredMeter& m, std::size_t cycles) {
    return m.wait_for([&] {
      const std::vector<Reading> got = m.readings();
      return counted(got) > cycles || stopped(got);
    });
  };
  SteeredMeter trimming("trim", {{"PTYLINE_PROBE=1u", paced, late}}, steered_meter());
  measured(trimming, 35);  // a 1 uF cycle takes about 28 ms
  const PtyRun& trim = trimming.finish();
  SKIP_WITHOUT_RIG(trim);
  ASSERT_EQ(trim.r.status, 0) << trim.r.err;
  std::vector<Reading> cycles = readings(trim);
  ASSERT_GT(counted(cycles), 10u) << cycles.size() << " cycles";
  const double counts_per_nf = median_count(cycles) / 1000.0;
  EXPECT_NEAR(counts_per_nf, 14.07 / 2.0, 0.05 * 14.07 / 2.0) << "DCD stays 14.07 us per nF, one read in 2 us";
  std::ostringstream factor;
  factor.precision(13);
  factor << counts_per_nf;
  struct Case {
    const char* probe;
    double nanofarads;
    std::size_t cycles;  // a quiet second's
  };
  for (const Case& c : {Case{"100n", 100.0, 300}, Case{"1u", 1000.0, 35}}) {
    SCOPED_TRACE(c.probe);
    Rig rig{{std::string("PTYLINE_PROBE=") + c.probe, paced, late}};
    rig.factor = factor.str();
    SteeredMeter measuring(std::string("measure-") + c.probe, rig, steered_meter());
    measured(measuring, c.cycles);
    ASSERT_TRUE(measuring.shot("m.png"));
    const PtyRun& run = measuring.finish();
    ASSERT_EQ(run.r.status, 0) << run.r.err;
    std::vector<Reading> got = readings(run);
    ASSERT_GT(counted(got), 3u) << got.size() << " cycles";
    const double median = median_count(got);
    EXPECT_NEAR(median / counts_per_nf, c.nanofarads, 0.02 * c.nanofarads)
        << "median count " << median << " at " << counts_per_nf << " counts per nF";
    if (c.nanofarads < 1000.0) continue;
    // The meter shows the mean, which a held-up cycle pulls down a little.
    const std::vector<int> pic = run.shot("m.png");
    EXPECT_TRUE(text_at(pic, 185, 287, "микроФарад", 10));
    EXPECT_NEAR(std::atof(indicator_text(pic).c_str()), 1.0, 0.05) << indicator_text(pic);
  }
}

// ---- The port failing -------------------------------------------------------

TEST(PtyDevice, FailingReadsGiveOneMessageAndTheOpenLookThenEnterMeasuresAgain) {
  struct Case {
    const char* fail;
    const char* cause;
  };
  // 1 uF: a count of 14 ms, which no preemption on a busy machine cuts to
  // nothing; about 20,000 reads a cycle, so the reads fail a few cycles in.
  for (const Case& c : {Case{"EIO@50000", "Input/output error"}, Case{"ENXIO@50000", "No such device or address"}}) {
    SCOPED_TRACE(c.fail);
    SteeredMeter m(std::string("fail-") + c.fail,
                   {{"PTYLINE_PROBE=1u", std::string("PTYLINE_FAIL=") + c.fail}}, steered_meter());
    // The failure said, and its count logged as the open circuit the meter stops at.
    const bool failed = m.wait_for(
        [&] { return count_lines_with(m.err(), "failed") > 0 && stopped(m.readings()); });
    SKIP_WITHOUT_RIG(m.run);
    EXPECT_TRUE(failed) << m.err();
    EXPECT_TRUE(m.shot("failed.png"));
    const std::size_t before = m.readings().size();
    m.key("Enter");
    m.wait_for([&] {
      const std::vector<Reading> got = m.readings();
      return reading_since(got, before) || stopped(got, before);
    });
    EXPECT_TRUE(m.shot("again.png"));
    const PtyRun& run = m.finish();
    ASSERT_EQ(run.r.status, 0) << run.r.err;
    EXPECT_EQ(count_lines_with(run.r.err, "failed"), 1) << run.r.err;
    EXPECT_EQ(count_lines_with(run.r.err, c.cause), 1) << run.r.err;
    EXPECT_TRUE(open_look(run.shot("failed.png"))) << indicator_text(run.shot("failed.png"));
    std::vector<int> again = run.shot("again.png");
    EXPECT_TRUE(text_at(again, 185, 287, "микроФарад", 10));
    EXPECT_NE(indicator_text(again), "0.000");
    std::vector<Reading> got = readings(run);
    // A count held up on a busy machine is run again; the last one taken counts.
    while (!got.empty() && adds_nothing(got.back())) got.pop_back();
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(is_reading(got.back())) << got.back().status;
  }
}

TEST(PtyDevice, AReadFailingInsideACountEndsItAsAnOpenCircuitNeverAShortCount) {
  // 1 uF: thousands of reads a count, so the 1500th of the run fails inside
  // the first count, after the reads that tell the port's cost.
  PtyRun run = run_meter("fail-in-count", {{"PTYLINE_PROBE=1u", "PTYLINE_FAIL=EIO@1500"}},
                         "+500ms shot:failed.png End");
  SKIP_WITHOUT_RIG(run);
  ASSERT_EQ(run.r.status, 0) << run.r.err;
  EXPECT_EQ(count_lines_with(run.r.err, "failed"), 1) << run.r.err;
  EXPECT_TRUE(open_look(run.shot("failed.png"))) << indicator_text(run.shot("failed.png"));
  std::vector<Reading> got = readings(run);
  ASSERT_EQ(got.size(), 1u) << "the count the failure ended is the open circuit";
  EXPECT_EQ(got[0].status, "open");
  EXPECT_EQ(got[0].count, 0.0);
}

TEST(PtyDevice, MasterClosedUnderARunningMeterEndsInTheOpenLook) {
  Rig rig{{"PTYLINE_PROBE=1u"}};
  rig.hangup_on_signal = true;
  SteeredMeter m("hangup", rig, steered_meter());
  // The device goes once the meter has measured on it.
  const bool measured = m.wait_for([&] { return reading_since(m.readings(), 0); });
  SKIP_WITHOUT_RIG(m.run);
  EXPECT_TRUE(measured) << "it measured before the device went";
  m.hang_up();
  m.wait_for([&] { return count_lines_with(m.err(), "failed") > 0 && stopped(m.readings()); });
  EXPECT_TRUE(m.shot("gone.png"));
  // Enter tries the port again; it is gone for good, so the same look, no new line.
  const std::size_t before = counted(m.readings());
  m.key("Enter");
  m.wait_for([&] { return counted(m.readings()) > before; });
  EXPECT_TRUE(m.shot("retry.png"));
  const PtyRun& run = m.finish();
  ASSERT_EQ(run.r.status, 0) << run.r.err;
  EXPECT_EQ(count_lines_with(run.r.err, "failed"), 1) << run.r.err;
  EXPECT_TRUE(open_look(run.shot("gone.png")));
  EXPECT_TRUE(open_look(run.shot("retry.png")));
  std::vector<Reading> got = readings(run);
  ASSERT_GE(got.size(), 2u);
  EXPECT_TRUE(std::any_of(got.begin(), got.end(), is_reading))
      << "it measured before the device went";
  while (!got.empty() && adds_nothing(got.back())) got.pop_back();  // run again
  ASSERT_FALSE(got.empty());
  // Each RTS write tries to open the gone device again, which takes time; the
  // count of a port that failed is no count, nor a hold: the open circuit.
  EXPECT_EQ(got.back().status, "open");
  EXPECT_EQ(got.back().count, 0.0);
}

TEST(PtyDevice, AByIdLinkWorksAsThePort) {
  // udev's /dev/serial/by-id names are links to the device. Measured until a
  // reading comes: a loaded machine's first counts may all be disturbed.
  SteeredMeter m(
      "by-id", {{"PTYLINE_PROBE=1u"}},
      {"/bin/sh", "-c",
       "ln -s \"$PTYRIG_NODE\" usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0 && exec \"$0\" "
       "--headless --mute --com1 \"$PWD/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0\" --com2 sim:open "
       "--log log.csv --keys '1 n' --scpi -",
       TOVRAKS_BIN});
  m.wait_for([&] { return reading_since(m.readings(), 0) || stopped(m.readings()); });
  const PtyRun& run = m.finish();
  SKIP_WITHOUT_RIG(run);
  ASSERT_EQ(run.r.status, 0) << run.r.err;
  std::vector<Reading> got = readings(run);
  while (!got.empty() && adds_nothing(got.back())) got.pop_back();  // run again
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(is_reading(got.back())) << got.back().status;
}

// ---- One program per port -----------------------------------------------------

TEST(PtyDevice, ASecondProgramOnThePortIsRefusedNamingTheHolder) {
  struct Case {
    const char* name;
    const char* first;  // holds the port for a few seconds
    const char* holder;
  };
  const Case cases[] = {
      {"meter", "\"$0\" --headless --mute --com1 \"$PTYRIG_NODE\" --com2 sim:open --keys '1 n +5s End'", "(tovraks)"},
      {"terminal", "flock -n \"$PTYRIG_NODE\" sleep 5", "(flock)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second starts once the first holds the port: its lock is listed
    // in /proc/locks by the pty's inode (looking must not take the lock).
    const std::string script = std::string(c.first) +
                               " & ino=$(stat -L -c %i \"$PTYRIG_NODE\"); n=0; "
                               "while ! grep -Eq \"FLOCK .*:$ino \" /proc/locks && [ $n -lt 200 ]; do "
                               "sleep 0.05; n=$((n + 1)); done; \"$0\" --headless --mute --com1 \"$PTYRIG_NODE\" --com2 sim:open "
                               "--keys '1 n +300ms End'; status=$?; kill $! 2>/dev/null; wait; exit $status";
    PtyRun run = run_rigged(std::string("second-") + c.name, {{"PTYLINE_PROBE=100n"}},
                            {"/bin/sh", "-c", script, TOVRAKS_BIN});
    SKIP_WITHOUT_RIG(run);
    EXPECT_EQ(run.r.status, 4) << run.r.err;
    EXPECT_EQ(count_lines_with(run.r.err, "in use by another program: process "), 1) << run.r.err;
    EXPECT_NE(run.r.err.find(c.holder), std::string::npos) << run.r.err;
  }
}

// No program the meter starts inherits the port. Killed while its message
// box is up (the factor file read-only, so the save at End fails), the meter
// leaves nothing holding the port: the process SDL
// shows the box from goes with it, and the next meter takes the port.
TEST(PtyDevice, KilledWithItsMessageBoxUpTheMeterLeavesThePortFree) {
  Xvfb x("1024x768");
  ASSERT_TRUE(x.ok()) << x.error();
  const std::string script =
      // While it measures, the port's descriptor is close-on-exec (flags 02000000).
      "\"$0\" --headless --com1 \"$PTYRIG_NODE\" --com2 sim:open --mute --keys '1 n +600ms End' & pid=$!; sleep 0.3; "
      "for f in /proc/$pid/fd/*; do [ \"$(readlink \"$f\")\" = \"$PTYRIG_NODE\" ] && "
      "echo \"flags=$(grep ^flags: /proc/$pid/fdinfo/${f##*/} | tr -dc 0-7)\"; done; wait $pid; "
      "chmod 0444 const.kor; echo 11.48545 > other.kor; "
      "\"$0\" --com1 \"$PTYRIG_NODE\" --com2 sim:open --mute --keys '1 n End' & pid=$!; n=0; "
      "while ! xwininfo -root -children 2>/dev/null | grep -q '\"tovraks: error\"' && [ $n -lt 300 ]; do "
      "sleep 0.05; n=$((n + 1)); done; "
      "box=$(cat /proc/$pid/task/*/children 2>/dev/null | tr ' ' '\\n' | grep . | head -n 1); echo \"box=$box\"; "
      "for f in /proc/$pid/fd/* /proc/$box/fd/*; do "
      "[ \"$(readlink \"$f\")\" = \"$PTYRIG_NODE\" ] && echo \"open in ${f%/fd/*}\"; done; "
      "kill -9 $pid; wait $pid 2>/dev/null; sleep 0.3; "
      "[ -n \"$box\" ] && [ -d /proc/$box ] && ! grep -q '^State:.Z' /proc/$box/status && echo \"the box outlived the meter: $(grep ^State /proc/$box/status)\"; "
      "\"$0\" --headless --mute --com1 \"$PTYRIG_NODE\" --com2 sim:open --kor other.kor --keys '1 n End'; "
      "echo \"next=$?\"";
  Rig rig{{"PTYLINE_PROBE=100n", "DISPLAY=" + x.display()}};
  PtyRun run = run_rigged("box-killed", rig, {"/bin/sh", "-c", script, TOVRAKS_BIN});
  SKIP_WITHOUT_RIG(run);
  const std::size_t flags_at = run.r.out.find("flags=");
  ASSERT_NE(flags_at, std::string::npos) << "the port was not open: " << run.r.out << run.r.err;
  EXPECT_NE(std::stoul(run.r.out.substr(flags_at + 6), nullptr, 8) & 02000000, 0u) << run.r.out;
  EXPECT_NE(run.r.out.find("box="), std::string::npos) << run.r.out << run.r.err;
  EXPECT_EQ(run.r.out.find("box=\n"), std::string::npos) << "no message box came: " << run.r.out << run.r.err;
  EXPECT_EQ(run.r.out.find("open in"), std::string::npos) << "the port is held with the box up: " << run.r.out;
  EXPECT_EQ(run.r.out.find("outlived"), std::string::npos) << run.r.out;
  EXPECT_NE(run.r.out.find("next=0"), std::string::npos) << run.r.out << run.r.err;
  EXPECT_EQ(run.r.err.find("in use"), std::string::npos) << run.r.err;
}

// ---- The wiring check ------------------------------------------------------------

TEST(PtyDevice, CheckPortSaysWhatTheWiringIs) {
  struct Case {
    const char* probe;
    const char* verdict;  // the last line begins so
    const char* detail;   // and says this too
    int status;           // a script can tell the wiring without reading the line
  };
  const Case cases[] = {
      {"100n", "a capacitor is there: DCD follows RTS for 1.", " ms (roughly ",
       kExitOk},  // 1.41 ms, 100 nF
      {"open", "open circuit or wrong pins: DCD never went active",
       "RTS (9-pin: pin 7, 25-pin: pin 4)", kExitOpenCircuit},
      {"stuck", "stuck or shorted: DCD is active even with RTS low",
       "DCD (9-pin: pin 1, 25-pin: pin 8)", kExitStuck},
      {"wire", "stuck or shorted: DCD follows RTS and stays active", "are shorted", kExitStuck},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.probe);
    PtyRun run = run_rigged(std::string("check-") + c.probe, {{std::string("PTYLINE_PROBE=") + c.probe}},
                            {TOVRAKS_BIN, "--check-port", "{}"});
    SKIP_WITHOUT_RIG(run);
    EXPECT_EQ(run.r.status, c.status) << run.r.err;
    EXPECT_EQ(run.r.err, "");
    std::vector<std::string> lines;
    std::istringstream out(run.r.out);
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 8u) << run.r.out << "a heading, five tries, the timing modes, the verdict";
    EXPECT_EQ(lines[6].rfind("timing: count yes, edges yes, pps no (no PPS source is bound to the port; ", 0), 0u)
        << lines[6];
    EXPECT_EQ(lines.back().rfind(c.verdict, 0), 0u) << lines.back();
    EXPECT_NE(lines.back().find(c.detail), std::string::npos) << lines.back();
    if (std::string(c.probe) == "100n") {
      // The real clock on a busy machine: a preempted look ends the count late or early.
      double nanofarads = 0;
      ASSERT_EQ(std::sscanf(lines.back().c_str() + lines.back().find("roughly "), "roughly %lf nF", &nanofarads), 1);
      EXPECT_NEAR(nanofarads, 100.0, 10.0) << lines.back();
    }
    // The tries really moved RTS: five raises and lowerings on the port.
    EXPECT_EQ(std::count(run.calls.begin(), run.calls.end(), "TIOCMBIS RTS -> rts=1 dtr=0"), 5) << joined(run.calls);
    EXPECT_EQ(run.calls.back(), "close rts=0 dtr=0");
  }
}

// A port that fails during the check gives no verdict on the wiring: what it
// read once it failed was only lines off. 100 nF at 10 us a read: about 140
// reads a try, so reads 150, 300 and 650 fall in the second, third and last.
TEST(PtyDevice, CheckPortOnAPortThatFailsNamesTheFailureAndEndsWith4) {
  struct Case {
    const char* fail;
    const char* cause;
    const char* last;  // the last line of standard output begins so
  };
  const Case cases[] = {
      {"EIO@150", "Input/output error", "no verdict: the port failed during try 2 of 5"},
      {"ENXIO@300", "No such device or address", "no verdict: the port failed during try 3 of 5"},
      {"EIO@650", "Input/output error", "no verdict: the port failed during try 5 of 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    PtyRun run = run_rigged(std::string("check-fail-") + c.fail,
                            {{"PTYLINE_PROBE=100n", "PTYLINE_READ_NS=10000", std::string("PTYLINE_FAIL=") + c.fail}},
                            {TOVRAKS_BIN, "--check-port", "{}"});
    SKIP_WITHOUT_RIG(run);
    EXPECT_EQ(run.r.status, 4) << run.r.out << run.r.err;
    EXPECT_EQ(count_lines_with(run.r.err, "failed"), 1) << run.r.err;
    EXPECT_EQ(count_lines_with(run.r.err, c.cause), 1) << run.r.err;
    std::vector<std::string> lines;
    std::istringstream out(run.r.out);
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind(c.last, 0), 0u) << run.r.out;
    EXPECT_EQ(run.r.out.find("unsteady"), std::string::npos) << run.r.out;
    EXPECT_EQ(run.calls.back(), "close rts=0 dtr=0") << joined(run.calls);
  }
}

// ---- What is no serial port ---------------------------------------------------

TEST(PtyDevice, DevNullAndAPtyWithoutModemLinesAreRefusedAsNoSerialPort) {
  // /dev/null needs no rig: a character device the serial library knows as no tty.
  const std::string dir = fresh_dir("pty-devnull");
  std::ofstream(dir + "/const.kor") << "11.48545";
  RunResult null = run_tovraks({"--headless", "--mute", "--com1", "/dev/null", "--com2", "sim:open", "--keys", "1 n End"}, dir);
  EXPECT_EQ(null.status, 4) << null.err;
  EXPECT_NE(null.err.find("/dev/null: not a serial port"), std::string::npos) << null.err;

  // A tty the library opens, whose modem-line ioctls the kernel refuses.
  Rig bare;
  bare.preload = false;
  PtyRun pty = run_meter("bare", bare, "End");
  SKIP_WITHOUT_RIG(pty);
  EXPECT_EQ(pty.r.status, 4) << pty.r.err;
  EXPECT_NE(pty.r.err.find("not a serial port"), std::string::npos) << pty.r.err;
  EXPECT_NE(pty.r.err.find("/dev/tty"), std::string::npos) << "names the port: " << pty.r.err;
}
