#include "platform/bios/private/console.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/bios/service.h"
#include "platform/lifecycle/lifecycle.h"

namespace {
termios g_saved;
bool g_raw = false;
}  // namespace

void console_restore() {
  if (g_raw) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
  g_raw = false;
}

int console_getch() {
  std::fflush(stdout);
  if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &g_saved) == 0) {
    termios raw = g_saved;
    raw.c_lflag &= ~(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) g_raw = true;
  }
  int result = 0x0D;
  for (;;) {
    unsigned char c;
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n == 1) {
      result = c;
      break;
    }
    if (n < 0 && errno == EINTR) {
      // A signal: let the quit handler end the program, else read on.
      if (quit_requested()) {
        console_restore();
        service_point(Service::wait);
      }
      continue;
    }
    break;  // end of input or a broken one: counts as a key
  }
  console_restore();
  return result;
}
