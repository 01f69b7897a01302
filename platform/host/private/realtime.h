// --realtime: locked memory for the process, real-time scheduling and a
// processor of its own for the meter's thread alone; the window, the signal
// watcher and the end stay ordinary, on the other processors.
#pragma once

// The process's part, at set-up: memory locked, the meter's processor
// chosen, and the calling thread (and every thread it starts later) moved
// to the others. Each refusal is said on standard error; the program goes on.
void realtime_process();
// The meter's thread's part, first on it: SCHED_FIFO and its processor.
void realtime_this_thread();
// Without --realtime, first on the meter's thread: the best an ordinary
// process may take. The rest with RTS low is slept all but its last 100 us
// (a processor shared with a busy program is then the other's while the
// meter has nothing to count), the thread's timer slack is a microsecond,
// and its nice is lowered by up to kMeterNiceBelow where the process's
// limit allows (root, or RLIMIT_NICE), so that its wake is its turn;
// quietly left as it is where not.
void meter_thread_scheduling();
constexpr int kMeterNiceBelow = 5;
