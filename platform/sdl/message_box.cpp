#include "platform/sdl/message_box.h"

#include <SDL.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "platform/lifecycle/lifecycle.h"
#include "platform/sdl/window.h"

namespace {

// The program's one window, found without keeping a pointer that could
// outlive it: SDL numbers windows from 1 and a lookup of a closed one gives
// null.
SDL_Window* open_window() {
  if (!SDL_WasInit(SDL_INIT_VIDEO)) return nullptr;
  for (Uint32 id = 1; id <= 64; ++id)
    if (SDL_Window* w = SDL_GetWindowFromID(id)) return w;
  return nullptr;
}

// SDL shows its box from a child process and waits for it without giving
// way to a signal; while the box is up, SIGINT, SIGTERM and SIGHUP also end
// that child, so that the wait ends. Only async-signal-safe calls here.
void end_box_on_signal(int) {
  request_quit();
  char path[64] = "/proc/self/task/";
  char digits[16];
  int n = 0;
  for (pid_t p = getpid(); p > 0; p /= 10) digits[n++] = static_cast<char>('0' + p % 10);
  std::size_t at = std::strlen(path);
  while (n > 0) path[at++] = digits[--n];
  std::memcpy(path + at, "/children", 10);
  const int fd = open(path, O_RDONLY);
  if (fd < 0) return;
  char buf[256];
  const ssize_t len = read(fd, buf, sizeof buf);
  close(fd);
  pid_t child = 0;
  for (ssize_t k = 0; k < len; ++k) {
    if (buf[k] >= '0' && buf[k] <= '9') {
      child = child * 10 + (buf[k] - '0');
    } else {
      if (child > 0) kill(child, SIGKILL);
      child = 0;
    }
  }
  if (child > 0) kill(child, SIGKILL);
}

constexpr int kQuitSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The process SDL forks for the box ends with the program: killed with it,
// and open to the quit signals, which the program's main thread blocks.
volatile std::sig_atomic_t g_box_forking = 0;
pid_t g_box_parent = 0;

void box_child_after_fork() {
  if (!g_box_forking) return;
  sigset_t quit;
  sigemptyset(&quit);
  for (int sig : kQuitSignals) {
    signal(sig, SIG_DFL);
    sigaddset(&quit, sig);
  }
  pthread_sigmask(SIG_UNBLOCK, &quit, nullptr);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != g_box_parent) _exit(1);  // the program ended before the line above
}

}  // namespace

void window_message_box(const char* title, const char* message) {
  window_on_its_thread("window_message_box");
  static const bool registered = pthread_atfork(nullptr, nullptr, box_child_after_fork) == 0;
  (void)registered;
  g_box_parent = getpid();
  struct sigaction ours {}, old[3];
  ours.sa_handler = end_box_on_signal;
  sigemptyset(&ours.sa_mask);
  for (int k = 0; k < 3; ++k) sigaction(kQuitSignals[k], &ours, &old[k]);
  // Without a box (an X server without core fonts) standard error is all.
  g_box_forking = 1;
  if (!quit_requested()) SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, title, message, open_window());
  g_box_forking = 0;
  for (int k = 0; k < 3; ++k) sigaction(kQuitSignals[k], &old[k], nullptr);
}
