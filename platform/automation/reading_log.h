// The CSV log of readings (--log FILE.csv): one line per measuring cycle.
// Does nothing when no log was asked for.
#pragma once

#include <string>

// Starts the log in path (header line written); false with the cause in err.
bool reading_log_open(const std::string& path, std::string* err);
// unit: "pF", "nF", "uF", or "open" for an open circuit, "over" for an
// over-range reading (value is then not meaningful).
void reading_log_cycle(double count, double cycles, double mean_count, double value,
                       const char* unit);
// Writes out the lines not yet in the file.
void reading_log_flush();
void reading_log_close();
