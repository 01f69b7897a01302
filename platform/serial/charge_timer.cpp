// The kernel times the charge: what the edges and PPS timers share (the
// bounded wait for a DCD change, the look before the rise), the timer for a
// mode, and the wiring check's line of the modes a port takes.
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "platform/serial/private/charge_timers.h"

namespace {

// The wait's timer rings the waiting thread alone with this signal, whose
// handler does nothing: the wait returns EINTR.
int wait_signal() { return SIGRTMIN + 4; }

void on_wait_signal(int) {}

// This thread's timer, made at its first wait. The timer rings once at the
// wait's end and then every slice, so a ring that came just before the
// ioctl began (and so did not cut it short) is followed by another.
struct WaitTimer {
  timer_t id{};
  bool made = false;
  bool make(std::string* err) {
    if (made) return true;
    static const bool handler = [] {
      struct sigaction sa {};
      sa.sa_handler = on_wait_signal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = 0;  // no SA_RESTART: the ioctl must come back
      return sigaction(wait_signal(), &sa, nullptr) == 0;
    }();
    sigevent ev{};
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = wait_signal();
    ev._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
    if (!handler || timer_create(CLOCK_MONOTONIC, &ev, &id) != 0) {
      *err = "cannot make the wait's timer: " + errno_text(errno);
      return false;
    }
    // The signal must reach the waiting thread: it may have been blocked.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, wait_signal());
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    made = true;
    return true;
  }
  void arm(std::uint64_t first_ns) {
    itimerspec t{};
    first_ns = std::max<std::uint64_t>(first_ns, 1000);
    t.it_value = {static_cast<time_t>(first_ns / 1'000'000'000u), static_cast<long>(first_ns % 1'000'000'000u)};
    t.it_interval = {0, static_cast<long>(kWaitSliceNs)};
    timer_settime(id, 0, &t, nullptr);
  }
  // Disarmed before the call returns, so no ring is left for a later call.
  void disarm() {
    itimerspec t{};
    timer_settime(id, 0, &t, nullptr);
  }
};

thread_local WaitTimer t_timer;

}  // namespace

bool make_wait_timer(std::string* err) { return t_timer.make(err); }

Woke wait_dcd_change(int fd, std::uint64_t ns, int* error) {
  t_timer.arm(ns);
  const int r = ioctl(fd, TIOCMIWAIT, TIOCM_CD);
  const int e = errno;
  t_timer.disarm();
  if (r == 0) return Woke::change;
  if (e == EINTR) return Woke::time_up;
  *error = e;
  return Woke::error;
}

bool waits_for_dcd(int fd, int* error) {
  std::string ignored;
  if (!t_timer.make(&ignored)) {
    *error = errno;
    return false;
  }
  *error = 0;
  return wait_dcd_change(fd, 1'000'000, error) != Woke::error;
}

// DCD with RTS low, before a rise: 0 when inactive, 1 when it stays active
// (a stuck line: no capacitor does that once discharged), or -errno. A
// driver that learns of DCD from status packets may still tell of the last
// charge for a moment, so an active DCD is looked at again for a while.
int stuck_with_rts_low(int fd) {
  const std::uint64_t start = mono_ns();
  for (;;) {
    int bits = 0;
    if (modem_bits(fd, &bits) != 0) return -errno;
    if (!(bits & TIOCM_CAR)) return 0;
    if (mono_ns() - start >= kFirstEdgeNs) return 1;
    const timespec pause{0, 1'000'000};
    nanosleep(&pause, nullptr);
  }
}

double charge_counts(std::uint64_t charge_ns, double bound) {
  const double counts = std::round(static_cast<double>(charge_ns) / static_cast<double>(kTimedNsPerCount));
  return std::min(counts, bound);
}

std::unique_ptr<ChargeTimer> make_charge_timer(PortTiming timing, const std::string& pps_path) {
  switch (timing) {
    case PortTiming::edges: return make_edges_timer();
    case PortTiming::pps: return make_pps_timer(pps_path);
    case PortTiming::count: break;
  }
  return nullptr;
}

std::string timing_modes_line(int tty_fd, const std::string& port, const std::string& pps_path) {
  std::string line = "timing: count yes, edges ";
  int error = 0;
  if (tty_fd < 0) return line + "no, pps no (no descriptor for the port)";
  if (waits_for_dcd(tty_fd, &error)) line += "yes";
  else line += "no (the driver cannot wait for a DCD change: " + errno_text(error) + ")";
  line += ", pps ";
  const std::string path = pps_path.empty() ? pps_device_of(port) : pps_path;
  if (path.empty()) return line + "no (no PPS source is bound to the port; " + ldattach_hint(port) + ")";
  std::string why;
  const int fd = open_pps(path, &why);
  if (fd < 0) return line + "no (" + why + ")";
  ::close(fd);
  return line + "yes (" + path + ")";
}
