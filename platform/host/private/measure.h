// Measure and stop (--measure N): the readings of the first N cycles with a
// value, one a line on standard output, then the End key, as a user would
// press it; an open circuit or an over-range cycle ends the run early with
// its own status. Internal to the platform.
#pragma once

#include "platform/automation/reading_log.h"

// readings 0: off. print: each reading as a line "VALUE UNIT" (false when
// the readings log carries them).
void measure_start(int readings, bool print);
bool measure_on();
// Every cycle's row (the readings log's tap).
void measure_row(const ReadingRow& row);
// The status an ordinary end of a measuring run ends with: 0 after the N
// readings, kExitOpenCircuit or kExitStuck after a cycle that gave none.
int measure_status(int status);
