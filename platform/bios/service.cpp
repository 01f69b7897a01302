#include "platform/bios/service.h"

#include <time.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/bios/bios.h"
#include "platform/bios/private/console.h"

namespace {

BiosHooks g_hooks;

// Set from signal handlers and other threads: lock-free.
std::atomic<int> g_quit{0};
static_assert(std::atomic<int>::is_always_lock_free);
bool g_in_quit_handler = false;
void (*g_quit_handler)() = nullptr;
void (*g_outside_quit_handler)() = nullptr;

std::vector<void (*)()> g_exit_list;

// A quit is seen within this when nothing else wakes a wait.
constexpr std::uint64_t kLongestWaitNs = 100000000;

void run_quit_handler() {
  if (g_in_quit_handler) return;
  if (g_hooks.end_begins) g_hooks.end_begins();
  g_in_quit_handler = true;
  g_quit = 0;
  if (g_quit_handler) g_quit_handler();
  exit_program(kExitOk);  // a handler that returned, or none
}

}  // namespace

void bios_set_hooks(const BiosHooks& hooks) { g_hooks = hooks; }

void service_point(Service kind) {
  if (g_hooks.service) g_hooks.service(kind);
  if (g_quit) run_quit_handler();
}

void wait_for_input() {
  if (g_hooks.wait_for_input) {
    g_hooks.wait_for_input();
    return;
  }
  timespec ts{0, static_cast<long>(kLongestWaitNs)};
  nanosleep(&ts, nullptr);  // a signal cuts it short, which is what we want
}

void request_quit() { g_quit = 1; }
void quit_at_once() { run_quit_handler(); }
bool quit_requested() { return g_quit != 0; }

void quit_reset() {
  g_quit = 0;
  g_in_quit_handler = false;
  g_quit_handler = nullptr;
  g_outside_quit_handler = nullptr;
}

void set_quit_handler(void (*handler)()) { g_quit_handler = handler; }
void set_outside_quit_handler(void (*handler)()) { g_outside_quit_handler = handler; }

void run_outside_quit_handler() {
  if (g_outside_quit_handler) g_outside_quit_handler();
  exit_program(kExitOk);
}

void exit_list_add(void (*cleanup)()) {
  for (auto* c : g_exit_list)
    if (c == cleanup) return;
  g_exit_list.push_back(cleanup);
}

void exit_program(int status) {
  if (g_hooks.end_from_outside) g_hooks.end_from_outside(status);
  if (g_hooks.end_begins) g_hooks.end_begins();
  static std::atomic<bool> exiting{false};
  if (exiting.exchange(true)) {
    // Ending again from inside the end: keep it short.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  console_restore();
  nosound();
  for (auto* cleanup : g_exit_list) cleanup();
  if (g_hooks.final_status) status = g_hooks.final_status(status);
  std::fflush(nullptr);
  if (g_hooks.finish) g_hooks.finish(status);
  std::exit(status);
}

void claim_program_end() {
  if (g_hooks.end_begins) g_hooks.end_begins();
}

void exit_with_error(int status, const char* message) {
  claim_program_end();
  std::fprintf(stderr, "tovraks: %s\n", message);
  std::fflush(stderr);
  if (g_hooks.show_error) g_hooks.show_error(message);
  exit_program(status);
}

// The keyboard's and the speaker's ways up.
void bios_keys_ran_out() {
  if (g_hooks.keys_ran_out) g_hooks.keys_ran_out();
}
void bios_key_taken() {
  if (g_hooks.key_taken) g_hooks.key_taken();
}
std::uint64_t bios_next_key_due_ns() {
  return g_hooks.next_key_due_ns ? g_hooks.next_key_due_ns() : UINT64_MAX;
}
bool bios_console_keys() { return g_hooks.console_keys && g_hooks.console_keys(); }
void bios_tone_changed(unsigned frequency_hz) {
  if (g_hooks.tone_changed) g_hooks.tone_changed(frequency_hz);
}
