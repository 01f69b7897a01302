// The run's history, kept on the server so that a page opened late, or one
// that reconnects, sees the whole run: every cycle while there is room, and
// for the whole run points of the chart, each the cycles of one stretch of
// time (count, mean, min, max, spread, what else happened), made coarser
// from the oldest end whenever they fill their bound, so memory stays
// bounded however long the run. Also the statistics of the cycles' own
// values since the last clear. The meter's thread adds; any thread reads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/automation/reading_log.h"

// Cycles kept one by one (oldest dropped first); the points cover the rest.
constexpr std::size_t kWebRowsKept = 1 << 17;
// Points kept; when full the oldest half is merged pairwise.
constexpr std::size_t kWebPointsKept = 4096;
// A point is closed once it is this old (real time), or holds one cycle
// when cycles are slower: what a page is sent a few times a second.
constexpr std::uint64_t kWebPointNs = 200'000'000;

struct WebRow {
  ReadingRow row;  // as the log writes it (unit copied into unit_text)
  char unit_text[4] = {};
  double farads = 0;  // the cycle's own value (its count through the factor); NaN without one
};

// Point flags.
constexpr unsigned kPointOver = 1, kPointOpen = 2, kPointRangeChange = 4;

struct WebPoint {
  std::uint64_t seq = 0;  // of the newest point merged in: a stream resumes past it
  std::uint64_t utc_first_ns = 0, utc_last_ns = 0;
  double seconds_last = 0;                    // the program's clock at the last cycle
  std::uint64_t readings = 0;                 // cycles with a value
  double mean = 0, m2 = 0, min = 0, max = 0;  // of the readings, farads
  std::array<std::uint64_t, 6> status{};      // cycles by ReadingStatus
  unsigned flags = 0;
  double null_farads = 0;
  std::uint64_t cycles() const;
};

struct WebStats {
  // Of the readings since the last clear, less the null in force with each.
  std::uint64_t count = 0;
  double mean = 0, sdev = 0, min = 0, max = 0;
  std::uint64_t generation = 0;  // changes with every reading and clear
};

// A new run: everything forgotten; run is the id pages tell runs apart by.
void history_reset(const std::string& run);
std::string history_run();
// The cycle's own value in farads: its count through factor (counts per
// nanofarad, as remote control's statistics take it), or without a factor
// through the mean count's value, to twelve significant digits (as the
// interval log has it); NaN for a cycle without one.
double cycle_farads(const ReadingRow& row, double factor);
// factor: the one in force for the cycle (0: not known).
void history_add(const ReadingRow& row, double factor);
// The point being filled is closed now (the meter stopped or waits).
void history_close_point();
// Points with seq past after, oldest first; the point being filled is
// closed first when it spans kWebPointNs of real time. *open: a point is
// still being filled.
std::vector<WebPoint> history_points_since(std::uint64_t after, bool* open = nullptr);
std::uint64_t history_last_seq();
WebStats history_stats();
void history_clear_stats();
// Cycles kept, from absolute index from on (at most max of them); *first
// the index of the oldest kept, *total the cycles ever added.
std::vector<WebRow> history_rows(std::uint64_t from, std::size_t max, std::uint64_t* first,
                                 std::uint64_t* total);
// The index of the first kept cycle after seconds on the program's clock.
std::uint64_t history_row_after(double seconds);
