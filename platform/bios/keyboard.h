// The keyboard buffer behind bioskey and getch, for the platform's own key
// sources (window, key script, a remote interface) and for tests.
//
// Safe from any thread: the window's thread and a network thread push keys
// while the instrument's thread waits for them. A push or a wake ends the
// instrument's key wait at once, so it never has to poll.
#pragma once

#include <cstdint>

// Adds a key code at the end; false (key lost) when the buffer is full.
// Wakes a keyboard_wait.
bool keyboard_push(std::uint16_t code);
// The arrival order across every source: each key pushed takes the next
// number of one sequence. A source that holds an item back until the meter
// may take it (remote control's queue) takes its number as the item arrives,
// and later puts it in at that place, before the keys that came after it.
std::uint64_t keyboard_arrival();
// Puts code in before every key that arrived after `arrival`; false (not put
// in) when the buffer is full. Wakes a keyboard_wait.
bool keyboard_insert(std::uint16_t code, std::uint64_t arrival);
// How many keys in the buffer arrived before `arrival`.
int keyboard_waiting_before(std::uint64_t arrival);
// Ends a keyboard_wait without a key: something else wants a look (a quit
// request, input that is not a key).
void keyboard_wake();
// Empties the buffer and forgets a half-read key of getch.
void keyboard_clear();
bool keyboard_empty();
// How many keys were taken from the buffer since the program started.
std::uint64_t keyboard_taken();
// Blocks until a key is in the buffer, keyboard_wake is called (since the
// last keyboard_wait returned), or the real clock (real_clock_ns) reaches
// deadline_ns; UINT64_MAX waits without a deadline. True when a key is in.
bool keyboard_wait(std::uint64_t deadline_ns);

// Number of keys the buffer holds, as the BIOS buffer did.
constexpr int kKeyboardCapacity = 15;
