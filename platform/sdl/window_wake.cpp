// Waking the window's thread from any other, and that thread's wait for its
// server or a wake. Only the window's thread speaks to the X server: a wake
// through SDL's event queue would write to it from the waking thread, and a
// server gone would then run Xlib's IO error handler there, away from the
// window. On X11 a wake is a count on an eventfd that the wait watches
// beside the server's connection; elsewhere it is SDL's.
#include <SDL.h>
#include <SDL_syswm.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "platform/sdl/private/window_parts.h"
#include "platform/sdl/window.h"

namespace {

// Another thread may wake window_pump while the window is up.
std::atomic<bool> g_wakeable{false};
// X11: the wakes' count, made once and kept; -1: wakes go through SDL.
std::atomic<int> g_wake_fd{-1};
// The window's thread's: the server's connection, null when not X11.
Display* g_display = nullptr;

}  // namespace

void window_wake_starts(void* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  g_display = nullptr;
  if (SDL_GetWindowWMInfo(static_cast<SDL_Window*>(window), &info) &&
      info.subsystem == SDL_SYSWM_X11) {
    if (g_wake_fd < 0) g_wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (g_wake_fd >= 0) g_display = info.info.x11.display;
  }
  g_wakeable = true;
}

void window_wake_ends() {
  g_wakeable = false;
  g_display = nullptr;
}

void window_wake() {
  if (!g_wakeable.load()) return;
  const int fd = g_wake_fd.load();
  if (fd >= 0) {
    // A full count (never, in practice) still wakes: nothing is lost.
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
    return;
  }
  SDL_Event e{};
  e.type = SDL_USEREVENT;  // handled as nothing: it only ends the wait
  SDL_PushEvent(&e);
}

bool window_wait(int timeout_ms) {
  if (!g_display) return false;
  // What was asked of the server goes first; Xlib may hold events already
  // read, which the connection no longer shows.
  XFlush(g_display);
  if (XEventsQueued(g_display, QueuedAlready) == 0) {
    pollfd fds[2] = {{ConnectionNumber(g_display), POLLIN, 0}, {g_wake_fd.load(), POLLIN, 0}};
    poll(fds, 2, timeout_ms);  // a signal's EINTR: back to the caller's loop
  }
  std::uint64_t wakes;
  [[maybe_unused]] ssize_t n = read(g_wake_fd.load(), &wakes, sizeof wakes);  // the count back to 0
  return true;
}
