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
// runs the quit handler, which ends the program.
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
constexpr int kKeyRemote = 0xFFFF;
int getch();
long biostime(int cmd, long newtime);
void sound(unsigned frequency_hz);
void nosound();
void delay(unsigned milliseconds);

// The processor's interrupt mask has no meaning in a Linux process: a no-op.
void disable();

// Ends the program with this status: terminal restored, tone off, then the
// clean-ups of the exit list (ports lowered and closed, screenshot written,
// window closed, logs closed).
[[noreturn]] void exit_program(int status);
// Ends the program after an error it cannot go on from: "tovraks: MESSAGE"
// on standard error, the same shown where the user looks (a message box on
// the window, until the user closes it or a quit is requested), then as
// exit_program(status). The end is this thread's from the start: no other
// end comes between with another status or another word.
[[noreturn]] void exit_with_error(int status, const char* message);
// The program's end begins here, before what only one end may do (saving
// the factor): returns when the end is this thread's; when another thread
// already ends the program, stops here for good.
void claim_program_end();

// Exit statuses of the process.
constexpr int kExitOk = 0;
constexpr int kExitGraphics = 1;
constexpr int kExitUsage = 2;
constexpr int kExitScriptDone = 3;
constexpr int kExitPort = 4;
constexpr int kExitKorUnreadable = 5;  // the factor file is there but unreadable
constexpr int kExitKorUnsaved = 6;     // the factor could not be saved
constexpr int kExitOutput = 7;         // an output (log, screenshot...) failed

// What a quit request (window closed, SIGINT, SIGTERM) runs, at the next
// service point. The handler must end the program; null restores the
// default, which ends it with status 0 and nothing saved.
void set_quit_handler(void (*handler)());
// What a quit request runs when the instrument cannot reach a service
// point in time (inside a count): on another thread while the instrument's
// goes on, so it may use only what the instrument published for it
// (atomics, files), and must end with exit_program. Null: end with status
// 0, nothing saved.
void set_outside_quit_handler(void (*handler)());

// A precise monotonic clock in nanoseconds (virtual when time is virtual),
// and a wait until it has passed a point; for timing around the count loop.
std::uint64_t clock_ns();
void wait_until_ns(std::uint64_t deadline_ns);
