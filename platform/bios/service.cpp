#include "platform/bios/service.h"

#include <time.h>

#include "platform/bios/bios.h"
#include "platform/bios/private/console.h"
#include "platform/lifecycle/lifecycle.h"

namespace {

BiosHooks g_hooks;

// A quit is seen within this when nothing else wakes a wait.
constexpr std::uint64_t kLongestWaitNs = 100000000;

}  // namespace

void bios_set_hooks(const BiosHooks& hooks) { g_hooks = hooks; }

void service_point(Service kind) {
  if (g_hooks.service) g_hooks.service(kind);
  quit_if_requested();
}

void wait_for_input() {
  if (g_hooks.wait_for_input) {
    g_hooks.wait_for_input();
    return;
  }
  timespec ts{0, static_cast<long>(kLongestWaitNs)};
  nanosleep(&ts, nullptr);  // a signal cuts it short, which is what we want
}

void bios_restore() {
  console_restore();
  nosound();
}

void exit_program(int status) { end_program(status); }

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
std::uint64_t bios_virtual_lead_ns() {
  return g_hooks.virtual_lead_ns ? g_hooks.virtual_lead_ns() : UINT64_MAX;
}
void bios_tone_changed(unsigned frequency_hz) {
  if (g_hooks.tone_changed) g_hooks.tone_changed(frequency_hz);
}
