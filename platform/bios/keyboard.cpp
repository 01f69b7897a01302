#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/bios/bios.h"
#include "platform/bios/keyboard.h"
#include "platform/bios/keycodes.h"
#include "platform/bios/private/console.h"
#include "platform/bios/service.h"

namespace {

// A ring of key codes, as the BIOS keyboard buffer, each with its place in
// the arrival order; filled from other threads, so every use holds g_lock.
// The lock outlives the program's end, which other threads may not have
// reached.
std::mutex& g_lock = *new std::mutex;
std::condition_variable& g_arrived = *new std::condition_variable;
struct Slot {
  std::uint16_t code;
  std::uint64_t arrival;
};
Slot g_keys[kKeyboardCapacity];
int g_head = 0, g_count = 0;
std::uint64_t g_arrivals = 0;  // the last arrival number handed out
bool g_woken = false;
// getch's second byte of a key without a character (its scan code); -1: none.
// The instrument's thread alone uses it.
int g_second_byte = -1;
std::atomic<std::uint64_t> g_taken{0};

// The first key, taken out when take is set; -1 when the buffer is empty.
int first_key(bool take) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_count == 0) return -1;
  std::uint16_t code = g_keys[g_head].code;
  if (take) {
    g_head = (g_head + 1) % kKeyboardCapacity;
    --g_count;
  }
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
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_count == kKeyboardCapacity) return false;
    g_keys[(g_head + g_count) % kKeyboardCapacity] = {code, ++g_arrivals};
    ++g_count;
  }
  g_arrived.notify_all();
  return true;
}

std::uint64_t keyboard_arrival() {
  std::lock_guard<std::mutex> hold(g_lock);
  return ++g_arrivals;
}

namespace {

// Keys in the buffer that arrived before `arrival`; the ring is in arrival
// order, so they are its first ones. Caller holds g_lock.
int count_before(std::uint64_t arrival) {
  int n = 0;
  while (n < g_count && g_keys[(g_head + n) % kKeyboardCapacity].arrival < arrival) ++n;
  return n;
}

}  // namespace

int keyboard_waiting_before(std::uint64_t arrival) {
  std::lock_guard<std::mutex> hold(g_lock);
  return count_before(arrival);
}

bool keyboard_insert(std::uint16_t code, std::uint64_t arrival) {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_count == kKeyboardCapacity) return false;
    int at = count_before(arrival);
    for (int k = g_count; k > at; --k)
      g_keys[(g_head + k) % kKeyboardCapacity] = g_keys[(g_head + k - 1) % kKeyboardCapacity];
    g_keys[(g_head + at) % kKeyboardCapacity] = {code, arrival};
    ++g_count;
  }
  g_arrived.notify_all();
  return true;
}

void keyboard_wake() {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    g_woken = true;
  }
  g_arrived.notify_all();
}

void keyboard_clear() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_head = g_count = 0;
  g_second_byte = -1;
}

bool keyboard_empty() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_count == 0;
}

bool keyboard_wait(std::uint64_t deadline_ns) {
  std::unique_lock<std::mutex> hold(g_lock);
  // The real clock counts from the program's start on the steady clock.
  const auto origin = std::chrono::steady_clock::now() - std::chrono::nanoseconds(real_clock_ns());
  auto ready = [] { return g_count > 0 || g_woken; };
  if (deadline_ns == UINT64_MAX) {
    g_arrived.wait(hold, ready);
  } else {
    g_arrived.wait_until(hold, origin + std::chrono::nanoseconds(deadline_ns), ready);
  }
  g_woken = false;
  return g_count > 0;
}

std::uint64_t keyboard_taken() { return g_taken; }

int bioskey(int cmd) {
  if (cmd == 1) {
    service_point(Service::look);
    if (int code = first_key(false); code >= 0) return code;
    bios_keys_ran_out();
    return 0;
  }
  if (cmd != 0) return 0;  // shift state: nothing held
  for (;;) {
    service_point(Service::wait);
    if (int code = first_key(true); code >= 0) {
      ++g_taken;
      bios_key_taken();
      return code;
    }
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
