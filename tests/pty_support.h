// The shipped program on the pty rig: ptyrig puts a pseudo-terminal under the
// name of a virtual console in a private mount namespace, and the ptyline
// library gives it modem lines and a probe. Where the namespace cannot be
// made the run says so (skipped) and the test skips.
#pragma once

#include <sys/types.h>

#include <functional>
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
  bool hangup_on_signal = false;  // the same when SteeredMeter::hang_up asks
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

// The meter headless with the port as COM1, "1 n" typed at the port prompt
// and the question, readings logged to log.csv, then remote control on
// standard input.
std::vector<std::string> steered_meter();

// The meter on the rig steered as it goes, for what a loaded machine may
// take long to reach: the test waits for what it needs (readings in the log,
// a line on standard error), then types a key or takes the screen through
// remote control on standard input (--scpi -). The end of that input ends the
// program as SIGTERM does. Every wait is bounded and ends as soon as it holds.
class SteeredMeter {
 public:
  // command starts the meter ("{}" the port) with --scpi - and its log in
  // log.csv, as steered_meter() does.
  SteeredMeter(const std::string& name, const Rig& rig, const std::vector<std::string>& command);
  ~SteeredMeter();  // a run not finished is killed, the rig with it
  SteeredMeter(const SteeredMeter&) = delete;
  SteeredMeter& operator=(const SteeredMeter&) = delete;

  // Waits until done() holds, at most timeout_s; false when it did not or
  // the program ended first (as a rig that cannot be made does at once:
  // run.skipped says so). Under ASan on two cores shared by CPU hogs and
  // three runs of these tests, the first reading after Enter took 13 s.
  bool wait_for(const std::function<bool()>& done, double timeout_s = 45);
  std::vector<Reading> readings() const { return ::readings(run); }
  std::string err() const;
  // A key typed as the user types it (SYST:KEY).
  void key(const std::string& name);
  // The screen now, written to the run's directory as file (a shot: in a key
  // script); false when it did not come within timeout_s.
  bool shot(const std::string& file, double timeout_s = 30);
  // Closes the master under the program (Rig::hangup_on_signal).
  void hang_up();
  // Ends the input and waits for the end (at most timeout_s, then killed):
  // run.r, run.calls as run_rigged gives them.
  const PtyRun& finish(double timeout_s = 30);

  PtyRun run;

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  std::size_t out_seen_ = 0;  // standard output's bytes already taken as answers
};
