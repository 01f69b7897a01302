// The keyboard buffer behind bioskey and getch, for the platform's own key
// sources (window, key script) and for tests.
#pragma once

#include <cstdint>

// Adds a key code at the end; false (key lost) when the buffer is full.
bool keyboard_push(std::uint16_t code);
// Empties the buffer and forgets a half-read key of getch.
void keyboard_clear();
bool keyboard_empty();
// How many keys were taken from the buffer since the program started.
std::uint64_t keyboard_taken();

// Number of keys the buffer holds, as the BIOS buffer did.
constexpr int kKeyboardCapacity = 15;
