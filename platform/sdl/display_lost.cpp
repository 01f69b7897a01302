// The X server gone (a logout, a crashed display): Xlib runs its IO error
// handler and, once that returns, ends the process with status 1, the
// factor unsaved and the lines as they were. Ours never returns: the window
// is given up without another word to the server, then the hook ends the
// program the way the wiring place chose. Only the window's thread speaks
// to the server; should another (one of SDL's) meet the loss first, it ends
// the program from where it is and leaves the window to its own thread,
// whose next word to the server comes here too.
#include <X11/Xlib.h>
#include <unistd.h>

#include <atomic>

#include "platform/lifecycle/lifecycle.h"
#include "platform/sdl/private/window_parts.h"
#include "platform/sdl/window.h"

namespace {

void (*g_lost)() = nullptr;
pid_t g_program = 0;

int on_io_error(Display*) {
  // A process forked on the way (SDL's message box) shares the handler: the
  // end is the program's to say and carry out, not the child's.
  if (getpid() != g_program) _exit(kExitGraphics);
  if (window_is_its_thread()) window_abandon();
  // Both threads may meet it at once: the hook runs once.
  static std::atomic<bool> lost{false};
  if (!lost.exchange(true) && g_lost) g_lost();
  end_program(kExitGraphics);  // a hook that returned, or none, or the loss met twice
}

}  // namespace

void window_set_display_lost(void (*lost)()) { g_lost = lost; }

void window_watch_display() {
  g_program = getpid();
  XSetIOErrorHandler(on_io_error);
}
