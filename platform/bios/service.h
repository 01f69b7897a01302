// The service point, the quit request and the exit list: what the BIOS-like
// services share, and the hooks through which they reach the services above
// them (window, key script, audio, logs) without knowing them. The one
// wiring place (platform/host) fills the hooks in; unset hooks do nothing.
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
  // After the exit list ran: the status the program really ends with, given
  // the one it was asked to end with (an output that failed on the way
  // turns an ordinary end into its own status). Unset: the status as asked.
  int (*final_status)(int status) = nullptr;
  // A fatal error's message, for where the user looks (a message box on the
  // window); returns once it was seen or a quit was requested. Unset:
  // standard error is all.
  void (*show_error)(const char* message) = nullptr;
  // The program's end begins (exit_program, or the quit handler about to
  // run): does not return when this thread must not end it (another thread
  // already does). Unset: returns.
  void (*end_begins)() = nullptr;
  // exit_program called from another thread than the instrument's (a quit
  // ended from outside a count): ends the process touching nothing of the
  // instrument's. Unset: the ordinary end.
  void (*end_from_outside)(int status) = nullptr;
  // After the exit list: ends the process with status. Unset: std::exit.
  void (*finish)(int status) = nullptr;
};
void bios_set_hooks(const BiosHooks& hooks);

// Runs the service hook, then the quit handler when a quit was requested.
void service_point(Service kind);
// Through the hook above.
void wait_for_input();

// Async-signal-safe: the next service point runs the quit handler. A wait
// for a key sees it at once only when keyboard_wake follows (from a thread,
// not a signal handler).
void request_quit();
bool quit_requested();
// Runs the quit handler now, for a quit that no service point will see (the
// display gone under an X call). Returns only when a quit handler already
// runs.
void quit_at_once();
// No quit pending, and the default quit handlers again.
void quit_reset();
// What set_outside_quit_handler named, then exit_program(0): for the thread
// that ends the program from outside a count.
[[noreturn]] void run_outside_quit_handler();

// Adds a clean-up that exit_program runs, in the order added, after the
// console and the speaker are restored; adding one again changes nothing.
void exit_list_add(void (*cleanup)());

// The real monotonic clock in ns, whatever the program's clock is.
std::uint64_t real_clock_ns();

// ---- For the keyboard and the speaker: the hooks above, or what an unset
// one means.
void bios_keys_ran_out();
void bios_key_taken();
std::uint64_t bios_next_key_due_ns();
bool bios_console_keys();
void bios_tone_changed(unsigned frequency_hz);
