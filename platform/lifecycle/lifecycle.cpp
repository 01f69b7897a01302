/*
 * Takes a quit or an error from any thread to a single end of the process. Requests only set a
 * flag, which a later quit_if_requested turns into the quit handler. Before ending anything a
 * thread claims g_ender, which leaves nobody by one atomic exchange, so the instrument's end and
 * the outside one cannot both win. The handlers' fallbacks and exit_with_error all lead to
 * end_program.
 */
#include "platform/lifecycle/lifecycle.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

LifecycleHooks g_hooks;

// Set from signal handlers and other threads: lock-free.
std::atomic<int> g_quit{0};
static_assert(std::atomic<int>::is_always_lock_free);
bool g_in_quit_handler = false;
void (*g_quit_handler)() = nullptr;
void (*g_outside_quit_handler)() = nullptr;

enum class Ender : int { nobody, instrument, outside };
std::atomic<Ender> g_ender{Ender::nobody};
thread_local bool t_outside = false;

std::vector<void (*)()> g_exit_list;

void run_quit_handler() {
  if (g_in_quit_handler) return;
  // Claimed before the handler runs: if the outside end has won, this thread stops here and saves
  // nothing.
  claim_program_end();
  g_in_quit_handler = true;
  g_quit = 0;
  if (g_quit_handler) g_quit_handler();
  end_program(kExitOk);  // a handler that returned, or none
}

}  // namespace

void lifecycle_set_hooks(const LifecycleHooks& hooks) { g_hooks = hooks; }

void request_quit() { g_quit = 1; }
bool quit_requested() { return g_quit != 0; }
void set_quit_handler(void (*handler)()) { g_quit_handler = handler; }
void set_outside_quit_handler(void (*handler)()) { g_outside_quit_handler = handler; }

void quit_if_requested() {
  if (g_quit) run_quit_handler();
}

void quit_at_once() { run_quit_handler(); }

void quit_reset() {
  g_quit = 0;
  g_in_quit_handler = false;
  g_quit_handler = nullptr;
  g_outside_quit_handler = nullptr;
  g_ender = Ender::nobody;
}

void claim_program_end() {
  if (t_outside) return;  // the outside end's own way
  Ender expected = Ender::nobody;
  // A failed exchange stores the current owner in expected, so a repeated claim passes:
  // run_quit_handler claims, then end_program claims again.
  if (g_ender.compare_exchange_strong(expected, Ender::instrument) || expected == Ender::instrument)
    return;
  if (g_hooks.end_taken) g_hooks.end_taken();
  // pause returns after each handled signal, hence the loop.
  for (;;) pause();
}

bool claim_end_from_outside() {
  Ender expected = Ender::nobody;
  if (!g_ender.compare_exchange_strong(expected, Ender::outside)) return false;
  t_outside = true;
  return true;
}

bool ending_from_outside() { return t_outside; }
bool program_end_claimed() { return g_ender != Ender::nobody; }

void run_outside_quit_handler() {
  if (g_outside_quit_handler) g_outside_quit_handler();
  end_program(kExitOk);
}

void exit_list_add(void (*cleanup)()) {
  for (auto* c : g_exit_list)
    if (c == cleanup) return;
  g_exit_list.push_back(cleanup);
}

void end_program(int status) {
  if (t_outside && g_hooks.end_from_outside) g_hooks.end_from_outside(status);
  claim_program_end();
  static std::atomic<bool> exiting{false};
  // exchange returns the old value: the first call gets false and goes on. A clean-up that calls
  // end_program gets true and leaves through _Exit, so the list is not run twice.
  if (exiting.exchange(true)) {
    // Ending again from inside the end: keep it short.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  for (auto* cleanup : g_exit_list) cleanup();
  if (g_hooks.final_status) status = g_hooks.final_status(status);
  std::fflush(nullptr);
  if (g_hooks.finish) g_hooks.finish(status);
  std::exit(status);
}

void exit_with_error(int status, const char* message) {
  claim_program_end();
  std::fprintf(stderr, "tovraks: %s\n", message);
  std::fflush(stderr);
  if (g_hooks.show_error) g_hooks.show_error(message);
  end_program(status);
}
