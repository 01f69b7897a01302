// The quit signals: the request, and a byte that wakes every wait.
#include "platform/host/private/signals.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/lifecycle/lifecycle.h"

namespace {

volatile std::sig_atomic_t g_signal_wake_fd = -1;

void on_quit_signal(int) {
  int saved = errno;
  request_quit();
  // The watcher thread turns the byte into a wake-up of every wait.
  if (g_signal_wake_fd >= 0) {
    char byte = 'q';
    [[maybe_unused]] ssize_t n = write(g_signal_wake_fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

void signals_install() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_quit_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked read wakes up to see the quit
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);  // the terminal closed: end as on SIGTERM
}

void signals_set_wake_fd(int fd) { g_signal_wake_fd = fd; }
