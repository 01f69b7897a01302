// The instrument on a thread of its own; the window, its events, the
// signals and the program's end on the main thread.
//
// The instrument keeps one thread and its own order of operations. The main
// thread only presents what it was handed and forwards events as data: keys
// into the keyboard buffer, a close as a quit request. Frames are handed
// over at the instrument's service points (its looks, waits and pauses) and
// at each tone change (the automatic calibration's steps), by a copy into a
// short queue whose buffers change owner under a lock. The main thread shows
// them in order at most once a frame, in the window and on the web page
// alike; a frame handed over at a pause (a look drawn for a set time) is
// shown before anything replaces it.
//
// A quit request is the instrument's to carry out at its next service
// point. Inside a count it cannot look at one, so once kQuitGraceNs have
// passed the main thread ends the program itself: it runs the outside quit
// handler (the factor the instrument published), lowers RTS and DTR through
// the OS and leaves, the count unfinished.
//
// Without it (tests that drive the platform on one thread) none of this
// runs: the set-up's inline runtime presents and pumps the window at the
// service points.
// Internal to the platform.
#pragma once

#include <cstdint>
#include <string>

#include "platform/bios/service.h"

// How long the main thread leaves a quit request to the instrument.
// Every wait of the instrument's answers within a frame (16.7 ms).
constexpr std::uint64_t kQuitGraceNs = 25000000;

// What the threads need of the set-up, passed down so that they call
// nothing above them by name.
struct HostServices {
  bool (*open_window)(std::string* err) = nullptr;  // on the main thread
  void (*show_error)(const char* message) = nullptr;  // on the main thread
  void (*instrument_starts)() = nullptr;  // first on the instrument's thread
  // The signals' pipe: a caught SIGINT, SIGTERM or SIGHUP writes a byte to fd.
  void (*set_signal_wake_fd)(int fd) = nullptr;
};
// Runs instrument on a thread of its own, the signal watcher on another,
// and serves the window, its events and the end on the calling thread.
[[noreturn]] void threads_run(void (*instrument)(), const HostServices& services);
bool on_instrument_thread();

// The instrument's side of a service point or a tone change: the screen to
// the main thread when it changed (a look hands over at most once a frame,
// unless the measuring cycles are longer than kLongCycleNs).
void hosted_hand_over(Service kind);
constexpr std::uint64_t kLongCycleNs = 2000000;

// initgraph and closegraph from the instrument's thread: the main thread
// opens and closes the window.
bool hosted_open_window(std::string* err);
void hosted_close_window();
bool hosted_window_up();
// A fatal error's message box, shown by the main thread; returns once it
// was seen or a quit was requested.
void hosted_show_error(const char* message);
// Frames are handed over without a window too: for the web page, and for a
// screenshot at an end from outside.
void hosted_keep_frames(bool keep);

// A quit request or input: wakes the main thread.
void hosted_wake();

// No service point will come (the display went away under an X call, on
// either thread): ends the program from outside now, the published factor
// saved; or, when the instrument's own end is under way, waits for it.
[[noreturn]] void hosted_end_now();
// The instrument's thread stops here for good.
[[noreturn]] void hosted_park();
// The instrument has closed what is its own; the main thread closes the
// window and ends with status.
[[noreturn]] void hosted_finish(int status);
// The last frame the main thread was handed, for a screenshot at the end.
const std::uint8_t* hosted_last_frame();

// A quit request from a thread: the instrument's key wait and the main
// thread both see it at once.
void quit_now();
