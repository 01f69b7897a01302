#include <cstdint>

#include "platform/bios/bios.h"
#include "platform/bios/console.h"
#include "platform/bios/keyboard.h"
#include "platform/bios/keycodes.h"
#include "platform/bios/service.h"

namespace {

// A ring of key codes, as the BIOS keyboard buffer.
std::uint16_t g_keys[kKeyboardCapacity];
int g_head = 0, g_count = 0;
// getch's second byte of a key without a character (its scan code); -1: none.
int g_second_byte = -1;
std::uint64_t g_taken = 0;

std::uint16_t take() {
  std::uint16_t code = g_keys[g_head];
  g_head = (g_head + 1) % kKeyboardCapacity;
  --g_count;
  ++g_taken;
  bios_key_taken();
  return code;
}

// The graphics start failed: keys come from the terminal.
bool console_mode() { return bios_console_keys(); }

int console_key() {
  int c = console_getch();
  std::uint16_t key;
  unsigned mods;
  if (c == 0x0D) return bios_code(0x1C, 0);
  if (key_for_char(static_cast<char>(c), &key, &mods)) return bios_code(key, mods);
  return c;
}

}  // namespace

bool keyboard_push(std::uint16_t code) {
  if (g_count == kKeyboardCapacity) return false;
  g_keys[(g_head + g_count) % kKeyboardCapacity] = code;
  ++g_count;
  return true;
}

void keyboard_clear() {
  g_head = g_count = 0;
  g_second_byte = -1;
}

bool keyboard_empty() { return g_count == 0; }

std::uint64_t keyboard_taken() { return g_taken; }

int bioskey(int cmd) {
  if (cmd == 1) {
    service_point(Service::look);
    if (g_count > 0) return g_keys[g_head];
    bios_keys_ran_out();
    return 0;
  }
  if (cmd != 0) return 0;  // shift state: nothing held
  for (;;) {
    service_point(Service::wait);
    if (g_count > 0) return take();
    bios_keys_ran_out();
    if (console_mode() && bios_next_key_due_ns() == UINT64_MAX) return console_key();
    wait_for_input();
  }
}

int getch() {
  if (g_second_byte >= 0) {
    service_point(Service::look);
    int b = g_second_byte;
    g_second_byte = -1;
    return b;
  }
  if (console_mode()) {
    service_point(Service::wait);
    return console_getch();
  }
  int code = bioskey(0);
  if ((code & 0xFF) == 0) {
    g_second_byte = (code >> 8) & 0xFF;
    return 0;
  }
  return code & 0xFF;
}
