// The shipped program on the pty rig: ptyrig puts a pseudo-terminal under the
// name of a virtual console in a private mount namespace, and the ptyline
// library gives it modem lines and a probe. Where the namespace cannot be
// made the run says so (skipped) and the test skips.
#pragma once

#include <string>
#include <vector>

#include "tests/test_support.h"

struct PtyRun {
  RunResult r;
  std::string dir;
  std::vector<std::string> calls;  // what the program asked of the pty, one call a line
  bool skipped = false;

  std::vector<int> shot(const std::string& name) const { return read_screenshot(dir + "/" + name); }
};

struct Rig {
  std::vector<std::string> env;  // PTYLINE_... settings
  bool preload = true;           // the modem lines; without them the pty is a bare one
  int hangup_after_ms = -1;      // the master closed under the program
  std::string factor = "11.48545";
  std::string factor_file = "const.kor";  // where factor is written
};

// Runs command (after env settings) on the rig; "{}" in it is the port.
PtyRun run_rigged(const std::string& name, const Rig& rig, const std::vector<std::string>& command,
                  int timeout_s = 60);

// The meter headless on the real clock with the port as COM1, keys after the
// port prompt and the calibration question.
PtyRun run_meter(const std::string& name, const Rig& rig, const std::string& keys,
                 std::vector<std::string> extra = {});

#define SKIP_WITHOUT_RIG(run) \
  if ((run).skipped) GTEST_SKIP() << (run).r.err

// The readings log's count, mean count, unit and status, by the header's names.
struct Reading {
  double count = 0, mean = 0;
  std::string unit, status;
};
std::vector<Reading> readings(const PtyRun& run);

// A value shown: a reading (ok or restored), with its unit.
inline bool is_reading(const Reading& r) { return !r.unit.empty(); }
// A cycle that added nothing: run again (disturbed), or the last of tries
// that came to nothing (loaded).
inline bool adds_nothing(const Reading& r) { return r.status == "disturbed" || r.status == "loaded"; }

// The median count of a run's cycles after its first (which starts from an
// uncharged capacitor), the disturbed ones (run again, not summed) left
// out: a cycle the machine held up does not move it.
double median_count(const std::vector<Reading>& cycles);

int count_lines_with(const std::string& text, const std::string& part);
std::string joined(const std::vector<std::string>& lines);

// The open-circuit look: "Обрыв" under an indicator showing 0.000.
bool open_look(const std::vector<int>& picture);
