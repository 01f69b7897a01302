// The CSV log of readings (--log FILE.csv, or - for standard output): one
// line per measuring cycle,
//   time,seconds,count,cycles,mean_count,value,unit,status,null
// time the cycle's moment in UTC (ISO 8601, microseconds), seconds the same
// moment on the program's clock since the log began. Does nothing when no
// log was asked for.
//
// With an interval (--log-every), one line per interval instead:
//   time,seconds,cycles,readings,mean,min,max,sdev,ok,open,over,disturbed,loaded,null
// time and seconds the interval's end; cycles all its cycles, readings those
// with a value (ok, or loaded with a unit), over whose own counts through the
// factor mean, min, max and sdev (sample; 0 for one reading) are taken, in
// farads, empty without a reading; then the cycles of each status, and the
// null offset at the end. An interval without a cycle is a line of zeros.
// At the end of the log a last, shorter interval is written when it holds a
// cycle. Intervals run on the program's clock. The tap still sees every cycle.
//
// A reader that closes standard output (--log - | head) ends the log there
// quietly: nobody is left to read it, so it is no failure.
#pragma once

#include <cstdint>
#include <string>

// What a cycle gave: a reading, an open circuit, or an over-range count;
// disturbed: a count held up where the moment of an edge is unknown, which
// adds nothing and is run again; loaded: such a count on every try, after
// which nothing new is shown; restored: a reading whose count was held up
// and is restored from its time, which the intervals count among the ok.
enum class ReadingStatus { ok, open, over, disturbed, loaded, restored };

// The log's first line, with its line end.
inline constexpr const char* kReadingLogHeader =
    "time,seconds,count,cycles,mean_count,value,unit,status,null\n";

// One cycle as the log writes it.
struct ReadingRow {
  std::uint64_t utc_ns = 0;  // the cycle's moment, UTC
  double seconds = 0;        // the same on the program's clock since the log began, whole µs
  double count = 0, cycles = 0, mean_count = 0, value = 0;
  const char* unit = "";     // "pF", "nF", "uF", or empty
  ReadingStatus status = ReadingStatus::ok;
  double null_farads = 0;
};
const char* reading_status_name(ReadingStatus status);
// The row as one line of the log, with its line end.
std::string reading_row_csv(const ReadingRow& row);
// Also given every cycle's row, log file or not (on the meter's thread); a
// front end beside the log keeps its own copy. Null: none.
void reading_log_set_tap(void (*tap)(const ReadingRow& row));

// Starts the log in path (header line written), one line per cycle, or per
// interval of every_ns when that is not 0; false with the cause in err.
bool reading_log_open(const std::string& path, std::string* err, std::uint64_t every_ns = 0);
// unit: "pF", "nF" or "uF" for a reading, empty for an open circuit or an
// over-range count (whose value is then not meaningful).
void reading_log_cycle(double count, double cycles, double mean_count, double value,
                       const char* unit, ReadingStatus status);
// The null offset (farads) that remote control subtracts from its readings,
// written in the last column of each line from now on; 0 when null is off.
void reading_log_set_null(double farads);
// Writes out the lines not yet in the file, and those of intervals that
// have ended.
void reading_log_flush();
void reading_log_close();
