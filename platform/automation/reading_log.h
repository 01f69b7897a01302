// The CSV log of readings (--log FILE.csv): one line per measuring cycle.
// Does nothing when no log was asked for.
#pragma once

// unit: "pF", "nF", "uF", or "open" for an open circuit, "over" for an
// over-range reading (value is then not meaningful).
void reading_log_cycle(double count, double cycles, double mean_count, double value,
                       const char* unit);
