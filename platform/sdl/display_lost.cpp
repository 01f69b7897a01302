// The X server gone (a logout, a crashed display): Xlib runs its IO error
// handler and, once that returns, ends the process with status 1, the
// factor unsaved and the lines as they were. Ours never returns: the window
// is given up without another word to the server, then the hook ends the
// program the way the wiring place chose.
#include <X11/Xlib.h>
#include <unistd.h>

#include "platform/lifecycle/lifecycle.h"
#include "platform/sdl/window.h"

namespace {

void (*g_lost)() = nullptr;
pid_t g_program = 0;

int on_io_error(Display*) {
  // A process forked on the way (SDL's message box) shares the handler: the
  // end is the program's to say and carry out, not the child's.
  if (getpid() != g_program) _exit(kExitGraphics);
  static bool lost = false;
  if (!lost) {
    lost = true;
    window_abandon();
    if (g_lost) g_lost();
  }
  end_program(kExitGraphics);  // a hook that returned, or none
}

}  // namespace

void window_set_display_lost(void (*lost)()) { g_lost = lost; }

void window_watch_display() {
  g_program = getpid();
  XSetIOErrorHandler(on_io_error);
}
