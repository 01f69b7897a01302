// The command room: remote control's commands with the instrument's
// knowledge (ranges, units, keys, what each command does through the keys),
// and the figures it keeps beside the meter: null offset, statistics,
// limits, and the readings READ? waits for. Its two sides share them: the
// commands on the server's thread (commands.cpp) and the meter's
// hooks on the meter's thread (link.cpp); figures.cpp holds them
// under a lock of their own.
#pragma once

#include <cstdint>
#include <string>

#include "platform/mailbox/mailbox.h"

// What an operation posted by the room does (MailboxOp::kind).
enum class RoomOp : int {
  init = 1,      // start with the sums cleared (Enter when stopped; Enter, Enter when measuring)
  abort,         // stop (Enter when measuring)
  auto_range,    // F1
  manual_range,  // F2, then F3, F4 or F5 for the unit in arg (ManualUnit)
  range_manual,  // F2 alone
  factor,        // the calibration factor becomes value
  calibrate,     // the automatic calibration, as y runs it
  screen,        // the screen as PNG (the mailbox copies it)
  reset,         // stopped, automatic range, figures off
  read,          // init, then the mean of the next arg cycles
  figure,        // a figure's setting (arg: Figure) becomes value
};

enum class Figure : int {
  null_state,
  null_value,
  null_auto,
  stats_state,
  stats_clear,
  lim_lower,
  lim_upper,
  lim_state,
  lim_clear,
};

struct Stats {
  std::uint64_t n = 0;
  double mean = 0, m2 = 0, min = 0, max = 0;
  void add(double x);
};

struct Figures {
  bool null_on = false, null_auto = false;
  double null_value = 0;
  bool stats_on = false;
  Stats stats;
  bool lim_on = false, lim_fail = false;
  double lim_lower = 0, lim_upper = 0;
  int sample_count = 10;
  double null_in_force() const { return null_on ? null_value : 0.0; }
};

// --- Any thread --------------------------------------------------------------
Figures figures_now();
void figures_set_sample_count(int count);
// Back to the start: everything off, the sample count 10.
void figures_clear();

// --- The meter's thread ------------------------------------------------------
void figures_apply(Figure which, double value);
// *RST: null, statistics and limits off (the sample count is the server's).
void figures_reset();
// After a cycle: this cycle's own reading, the indicator after it, the
// cycles in the running mean.
void figures_cycle(double reading_farads, double shown_farads, double cycles);
// A read operation's init is done: its count starts with the next cycle.
void figures_read_started(std::uint64_t seq, int count);
// At the polling step and key wait, once the mailbox has published: a
// stopped meter ends the reads waiting (their answer is stale).
void figures_settled(const MailboxReadout& readout);

// The rows, installed before the server starts.
void room_commands_install(const std::string& version);
