// The program's life and end: the quit request and its handlers, the exit
// list, who ends the program, and the status it ends with. Depends on
// nothing; the services above reach it by name, and it reaches them only
// through LifecycleHooks, which the one wiring place fills in.
#pragma once

// Exit statuses of the process.
constexpr int kExitOk = 0;
constexpr int kExitGraphics = 1;
constexpr int kExitUsage = 2;
constexpr int kExitScriptDone = 3;
constexpr int kExitPort = 4;
constexpr int kExitKorUnreadable = 5;  // the factor file is there but unreadable
constexpr int kExitKorUnsaved = 6;     // the factor could not be saved
constexpr int kExitOutput = 7;         // an output (log, screenshot...) failed
// What the probes show is no capacitor (--check-port, --measure): an open
// circuit, wrong pins or unsteady contacts; or a line stuck, shorted, or a
// reading over the range.
constexpr int kExitOpenCircuit = 8;
constexpr int kExitStuck = 9;

struct LifecycleHooks {
  // After the exit list ran: the status the program really ends with, given
  // the one it was asked to end with (an output that failed on the way
  // turns an ordinary end into its own status). Unset: the status as asked.
  int (*final_status)(int status) = nullptr;
  // A fatal error's message, for where the user looks (a message box on the
  // window); returns once it was seen or a quit was requested. Unset:
  // standard error is all.
  void (*show_error)(const char* message) = nullptr;
  // This thread asked for the end that another thread already carries out:
  // must not return. Unset: this thread sleeps for good.
  void (*end_taken)() = nullptr;
  // The end on the thread that claimed it from outside the instrument's
  // order (a quit inside a count): ends the process touching nothing of the
  // instrument's. Unset: the ordinary end.
  void (*end_from_outside)(int status) = nullptr;
  // After the exit list: ends the process with status. Unset: std::exit.
  void (*finish)(int status) = nullptr;
};
void lifecycle_set_hooks(const LifecycleHooks& hooks);

// ---- The quit request

// Async-signal-safe: the next service point runs the quit handler.
void request_quit();
bool quit_requested();
// What a quit request (window closed, SIGINT, SIGTERM) runs, at the next
// service point. The handler must end the program; null restores the
// default, which ends it with status 0 and nothing saved.
void set_quit_handler(void (*handler)());
// What a quit request runs when the instrument cannot reach a service
// point in time (inside a count): on another thread while the instrument's
// goes on, so it may use only what the instrument published for it
// (atomics, files), and must end the program. Null: end with status 0,
// nothing saved.
void set_outside_quit_handler(void (*handler)());
// A service point's part: the quit handler, when a quit was requested.
void quit_if_requested();
// Runs the quit handler now, for a quit that no service point will see (the
// display gone under an X call). Returns only when a quit handler already
// runs.
void quit_at_once();
// No quit pending, nobody ending the program, the default quit handlers.
void quit_reset();

// ---- Who ends the program
//
// One end only: the instrument's (its own order: a quit handler, End, an
// error) or one from outside it (a quit the instrument cannot see in time).
// Whoever claims it first carries it out; the other stops.

// The program's end begins here, before what only one end may do (saving
// the factor): returns when the end is this thread's; when another thread
// already ends the program, stops here for good.
void claim_program_end();
// Claims the end from outside the instrument's order for this thread:
// false when an end is already under way.
bool claim_end_from_outside();
// True on the thread that claimed the end from outside.
bool ending_from_outside();
// True once any end was claimed.
bool program_end_claimed();
// What set_outside_quit_handler named, then the end with status 0: for the
// thread that claimed the end from outside.
[[noreturn]] void run_outside_quit_handler();

// ---- The end

// Adds a clean-up that the end runs, in the order added; adding one again
// changes nothing.
void exit_list_add(void (*cleanup)());
// Ends the program with this status: the clean-ups of the exit list, then
// the final status.
[[noreturn]] void end_program(int status);
// Ends the program after an error it cannot go on from: "tovraks: MESSAGE"
// on standard error, the same shown where the user looks (a message box on
// the window, until the user closes it or a quit is requested), then as
// end_program(status). The end is this thread's from the start: no other
// end comes between with another status or another word.
[[noreturn]] void exit_with_error(int status, const char* message);
