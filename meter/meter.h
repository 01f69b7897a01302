// Measurement control: start-up, the measuring loop, the range step and the
// command keys.
#pragma once

// The program's start-up and measuring loop; never returns.
[[noreturn]] void meter_main();

// The loop's entry points; every command ends by naming the next one.
enum class Entry { loop_head, resume, key_wait };

// One measuring cycle (count, discharge wait, sums, range or open circuit).
// Returns where the loop goes on.
Entry cycle(unsigned base_addr);
// The range step after a cycle with a non-zero count.
void range_step();
// Recomputes res_t for the current range without measuring.
void opr_nom();
// Runs the command for key code kl; returns the next entry point.
Entry command(int kl);

// Count-loop bound: a cycle that reaches it is an over-range reading.
constexpr double kCountLimit = 12000000.0;
