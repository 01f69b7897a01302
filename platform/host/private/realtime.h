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
