// The service point: what the BIOS-like services share, and the hooks
// through which they reach the services above them (window, key script,
// audio, logs) without knowing them. The one wiring place (platform/host)
// fills the hooks in; unset hooks do nothing.
#pragma once

#include <cstdint>

enum class Service {
  look,  // a glance on the way (bioskey(1)): cheap, throttled
  wait,  // about to wait for a key: present now, handle events now
  pause, // about to pause (delay): like wait, but no key is looked for, so
         // the key script does not move on
};

struct BiosHooks {
  // Feeds the key script, handles window events, presents the framebuffer.
  void (*service)(Service kind) = nullptr;
  // Sleeps until a key may have arrived (a window event, the key script's
  // next due time, or a fraction of a second to see a quit request). Unset:
  // a plain sleep of that fraction.
  void (*wait_for_input)() = nullptr;
  // The keyboard buffer was found empty: may end the program (a headless
  // run whose key script is used up).
  void (*keys_ran_out)() = nullptr;
  // A key was taken from the buffer.
  void (*key_taken)() = nullptr;
  // Program clock time the next scripted key falls due; unset or UINT64_MAX:
  // none will come.
  std::uint64_t (*next_key_due_ns)() = nullptr;
  // True when keys come from the terminal (a window was asked for and did
  // not open).
  bool (*console_keys)() = nullptr;
  // The speaker's frequency changed (0: silent).
  void (*tone_changed)(unsigned frequency_hz) = nullptr;
  // How far the modelled clock may run ahead of the real one now (ns;
  // UINT64_MAX or unset: as far as it goes). Beyond it, its waits wait out
  // real time.
  std::uint64_t (*virtual_lead_ns)() = nullptr;
};
void bios_set_hooks(const BiosHooks& hooks);

// Runs the service hook, then the quit handler when a quit was requested.
void service_point(Service kind);
// Through the hook above.
void wait_for_input();

// The end's first clean-up: the terminal restored, the speaker silent.
void bios_restore();

// The real monotonic clock in ns, whatever the program's clock is.
std::uint64_t real_clock_ns();

// ---- For the keyboard and the speaker: the hooks above, or what an unset
// one means.
void bios_keys_ran_out();
void bios_key_taken();
std::uint64_t bios_next_key_due_ns();
bool bios_console_keys();
void bios_tone_changed(unsigned frequency_hz);
std::uint64_t bios_virtual_lead_ns();
