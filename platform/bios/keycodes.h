// PC keys by physical position and the 16-bit BIOS codes they give.
//
// A key is its PC scan code; the grey keys beside the keypad (arrows, Home,
// End, ... , keypad Enter and /) carry kExtendedKey on top, as the keyboard's
// E0 prefix tells them apart. One table serves the window's keys and the key
// script's tokens, so both give the same codes.
#pragma once

#include <cstdint>
#include <string_view>

constexpr std::uint16_t kExtendedKey = 0x100;

enum KeyMods : unsigned {
  kModShift = 1,
  kModCtrl = 2,
  kModAlt = 4,
  kModNumLock = 8,   // keypad digits type digits
  kModCapsLock = 16, // letters type capitals
};

// The BIOS code (scan code * 256 + character) of a key with modifiers held,
// or 0 when that combination gives no code (a lone modifier, Ctrl+1, ...).
// Alt wins over Ctrl, Ctrl over Shift.
std::uint16_t bios_code(std::uint16_t pc_key, unsigned mods);

// The key and Shift state that types a printable ASCII character on a US
// keyboard (main block, not the keypad). False for anything else.
bool key_for_char(char c, std::uint16_t* pc_key, unsigned* mods);

// Keys of the main block that type a character (digits, letters and
// punctuation, not Space, Enter, Tab, Backspace or Esc). A window takes their
// code from the character the user's layout types on them, as a DOS keyboard
// driver for that layout would deliver it.
bool key_types_character(std::uint16_t pc_key);

// The code for a character typed by the user's layout: that of the key and
// Shift state that type it on a US keyboard (y gives 0x1579 wherever the
// layout puts y); 0 for text the table has no key for (not one printable
// ASCII character).
std::uint16_t typed_char_code(const char* utf8_text);

// Key names: Enter Esc Space Tab Backspace End Home PgUp PgDn Up Down Left
// Right Ins Del F1..F12 (any case, and a few long forms like Escape).
bool key_for_name(std::string_view name, std::uint16_t* pc_key);
