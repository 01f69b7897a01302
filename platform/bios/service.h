// The service point and the quit request, shared by the platform's services.
#pragma once

#include <cstdint>

enum class Service {
  look,  // a glance on the way (bioskey(1)): cheap, throttled
  wait,  // about to wait for a key: present now, handle events now
  pause, // about to pause (delay): like wait, but no key is looked for, so
         // the key script does not move on
};

// Feeds the key script, handles window events, presents the framebuffer and
// runs the quit handler when a quit was requested.
void service_point(Service kind);

// Sleeps until a key may have arrived: a window event, the key script's next
// due time, or at most a fraction of a second (to see a quit request).
void wait_for_input();

// With --headless, ends the program (status 3) once the key script is used
// up; the caller has found the keyboard buffer empty.
void end_if_script_done();

// Async-signal-safe: the next service point runs the quit handler.
void request_quit();
bool quit_requested();

// True when the screen lives in memory only (--headless, and before any
// set-up); false when a window was asked for.
bool runtime_headless();

// The real monotonic clock in ns, whatever the program's clock is.
std::uint64_t real_clock_ns();
