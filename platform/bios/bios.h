// Keyboard, clock, speaker, console and program end, as a PC BIOS and DOS
// runtime gave them.
//
// Keyboard: a FIFO of 16-bit key codes, scan code * 256 + character code,
// taken from the physical key position so the codes do not depend on the
// keyboard layout. bioskey(1) looks without taking and never blocks,
// bioskey(0) waits and takes. getch() gives characters: a key without one
// gives 0 and then its scan code. With no window open (the graphics start
// failed) getch reads the terminal without echo and without Enter; an end of
// input counts as a key, so nothing hangs on a closed input.
//
// Every wait here (bioskey(0), getch, delay) and every look (bioskey(1))
// is a service point: the window is presented and its events handled, the
// key script advances, and a quit request (window closed, SIGINT, SIGTERM)
// runs the quit handler (platform/lifecycle), which ends the program.
//
// Clock: biostime(0, 0) counts ticks since local midnight at 1193180/65536
// ticks a second (about 18.2). With virtual time every clock read, port read
// and delay advances a modelled clock instead of the wall clock passing.
#pragma once

#include <cstdint>

constexpr int kBiosTicksPerDayApprox = 1573040;

int bioskey(int cmd);
// A code no key gives: remote control has a command for the loop's key wait
// (it is put into the buffer only when that wait is next to take it).
constexpr int kKeyMailbox = 0xFFFF;
int getch();
long biostime(int cmd, long newtime);
void sound(unsigned frequency_hz);
void nosound();
void delay(unsigned milliseconds);

// The processor's interrupt mask has no meaning in a Linux process: a no-op.
void disable();

// The DOS runtime's exit(): ends the program with this status through the
// program's end (platform/lifecycle: the exit list, the final status).
[[noreturn]] void exit_program(int status);

// A precise monotonic clock in nanoseconds (virtual when time is virtual),
// and a wait until it has passed a point; for timing around the count loop.
std::uint64_t clock_ns();
void wait_until_ns(std::uint64_t deadline_ns);
