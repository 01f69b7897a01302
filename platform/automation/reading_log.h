// The CSV log of readings (--log FILE.csv, or - for standard output): one
// line per measuring cycle,
//   time,seconds,count,cycles,mean_count,value,unit,status
// time the cycle's moment in UTC (ISO 8601, microseconds), seconds the same
// moment on the program's clock since the log began. Does nothing when no
// log was asked for.
#pragma once

#include <string>

// What a cycle gave: a reading, an open circuit, or an over-range count;
// disturbed: a count held up, which adds nothing and is run again; loaded:
// the count a probe shows after it was disturbed on every try (a reading,
// or an open circuit when its count is 0).
enum class ReadingStatus { ok, open, over, disturbed, loaded };

// Starts the log in path (header line written); false with the cause in err.
bool reading_log_open(const std::string& path, std::string* err);
// unit: "pF", "nF" or "uF" for a reading, empty for an open circuit or an
// over-range count (whose value is then not meaningful).
void reading_log_cycle(double count, double cycles, double mean_count, double value,
                       const char* unit, ReadingStatus status);
// The null offset (farads) that remote control subtracts from its readings,
// written in the last column of each line from now on; 0 when null is off.
void reading_log_set_null(double farads);
// Writes out the lines not yet in the file.
void reading_log_flush();
void reading_log_close();
