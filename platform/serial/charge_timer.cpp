// The kernel times the charge: TIOCMIWAIT wakes on DCD edges, or a PPS
// source stamps them in the interrupt.
#include "platform/serial/private/charge_timer.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/timepps.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

std::uint64_t mono_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::string errno_text(int error) { return std::strerror(error); }

// ---- A bounded TIOCMIWAIT --------------------------------------------------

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

enum class Woke { change, time_up, error };

// Sleeps until the driver reports a DCD change or for about ns.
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

// Whether the driver takes TIOCMIWAIT: a short wait ends by a change or the
// timer where it does, at once with EINVAL or ENOTTY where it does not.
bool waits_for_dcd(int fd, int* error) {
  std::string ignored;
  if (!t_timer.make(&ignored)) {
    *error = errno;
    return false;
  }
  *error = 0;
  return wait_dcd_change(fd, 1'000'000, error) != Woke::error;
}

int modem_bits(int fd, int* bits) { return ioctl(fd, TIOCMGET, bits); }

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

// The driver's count of DCD changes, or -1 where it keeps none.
long dcd_changes(int fd) {
  serial_icounter_struct counts{};
  return ioctl(fd, TIOCGICOUNT, &counts) == 0 ? counts.dcd : -1;
}

class EdgesTimer final : public ChargeTimer {
 public:
  bool open(int tty_fd, const std::string& port, std::string* err) override {
    fd_ = tty_fd;
    if (!t_timer.make(err)) return false;
    int error = 0;
    if (!waits_for_dcd(fd_, &error)) {
      *err = port + ": its driver cannot wait for a DCD change (TIOCMIWAIT: " + errno_text(error) +
             "); --timing count works on any port";
      return false;
    }
    return true;
  }

  void before_rise() override {
    const int stuck = stuck_with_rts_low(fd_);
    before_error_ = stuck < 0 ? -stuck : 0;
    stuck_ = stuck == 1;
    changes_ = dcd_changes(fd_);
    write_start_ns_ = mono_ns();
  }

  void after_rise() override {
    rise_ns_ = mono_ns();
    write_ns_[writes_++ % kWrites] = rise_ns_ - write_start_ns_;
  }

  ChargeOutcome charge(double bound) override {
    ChargeOutcome out;
    if (before_error_) return failed(before_error_, "modem status");
    if (stuck_) {
      out.count = bound;
      return out;
    }
    const std::uint64_t limit_ns = static_cast<std::uint64_t>(bound * static_cast<double>(kTimedNsPerCount));
    bool seen_active = false, woke = false;
    std::uint64_t woke_ns = 0, active_ns = 0;
    for (;;) {
      int bits = 0;
      if (modem_bits(fd_, &bits) != 0) return failed(errno, "modem status");
      const std::uint64_t now = mono_ns();
      const std::uint64_t since = now - rise_ns_;
      if (bits & TIOCM_CAR) {
        seen_active = true;
        active_ns = now;
      } else if (seen_active) {
        // Dropped: at the wake. Without a wake that told of it (it came
        // between a slice's end and the look) it lies after the last look
        // that saw DCD active: taken when that is within the charge's 2 %.
        const std::uint64_t charge_ns = (woke ? woke_ns : now) - rise_ns_;
        const bool seen_close = woke || now - active_ns <= std::max<std::uint64_t>(2'000, charge_ns / 50);
        out.count = charge_counts(charge_ns, bound);
        out.disturbed = !seen_close || rise_held(charge_ns);
        return out;
      } else if (changes_ >= 0 && dcd_changes(fd_) - changes_ >= 2) {
        // It went active and back before the first look (a hold between
        // the rise and the look): the charge is shorter than that, no more.
        out.count = charge_counts(since, bound);
        out.disturbed = true;
        return out;
      } else if (since >= kFirstEdgeNs) {
        return out;  // nothing came: open circuit
      }
      if (seen_active && since >= limit_ns) {
        out.count = bound;
        return out;
      }
      const std::uint64_t end = seen_active ? limit_ns : kFirstEdgeNs;
      int error = 0;
      const Woke w = wait_dcd_change(fd_, std::min(end - since, kWaitSliceNs), &error);
      woke_ns = mono_ns();
      if (w == Woke::error) return failed(error, "waiting for DCD");
      woke = w == Woke::change;
    }
  }

 private:
  static ChargeOutcome failed(int error, const char* what) {
    ChargeOutcome out;
    out.failed = true;
    out.cause = std::string(what) + ": " + errno_text(error);
    return out;
  }

  // The rise is stamped after its write returns: a hold inside the write or
  // before the stamp shortens the charge read by as much. The write's own
  // cost is the cheapest of the latest ones (a hold only ever adds), its
  // spread their median over that; more than both and 2 % of the charge
  // (at least 2 us) and the cycle runs again.
  bool rise_held(std::uint64_t charge_ns) const {
    const int n = static_cast<int>(std::min<long>(writes_, kWrites));
    if (n == 0) return false;
    std::uint64_t sorted[kWrites];
    std::copy(write_ns_, write_ns_ + n, sorted);
    std::sort(sorted, sorted + n);
    const std::uint64_t cheapest = sorted[0], median = sorted[n / 2];
    const std::uint64_t slack = std::max<std::uint64_t>(2'000, charge_ns / 50) + (median - cheapest);
    const std::uint64_t last = write_ns_[(writes_ - 1) % kWrites];
    return last > cheapest + slack;
  }

  static constexpr int kWrites = 31;
  int fd_ = -1;
  int before_error_ = 0;
  bool stuck_ = false;
  long changes_ = -1;  // the driver's DCD changes before the rise; -1: not counted
  std::uint64_t write_start_ns_ = 0, rise_ns_ = 0;
  std::uint64_t write_ns_[kWrites] = {};  // the latest rises' write times, a ring
  long writes_ = 0;
};

// ---- PPS -------------------------------------------------------------------

std::int64_t ts_ns(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

// A fetch that waits for the source's next event for at most ns (0: does not
// wait). ETIMEDOUT when nothing came.
int pps_fetch(pps_handle_t h, std::uint64_t ns, pps_info_t* info) {
  const timespec timeout{static_cast<time_t>(ns / 1'000'000'000u), static_cast<long>(ns % 1'000'000'000u)};
  return time_pps_fetch(h, PPS_TSFMT_TSPEC, info, &timeout) == 0 ? 0 : errno;
}

std::string ldattach_hint(const std::string& port) {
  return "bind one as root with: ldattach PPS " + port + ", or name it with --pps /dev/ppsN";
}

// Opens the PPS source at path and checks it stamps both edges.
int open_pps(const std::string& path, std::string* why) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *why = "cannot open the PPS device " + path + ": " + errno_text(errno);
    return -1;
  }
  pps_handle_t h;
  int caps = 0;
  pps_params_t params{};
  if (time_pps_create(fd, &h) != 0 || time_pps_getcap(h, &caps) != 0 || time_pps_getparams(h, &params) != 0) {
    *why = path + " is no PPS device (" + errno_text(errno) + ")";
    ::close(fd);
    return -1;
  }
  if ((params.mode & PPS_CAPTUREBOTH) != PPS_CAPTUREBOTH || !(caps & PPS_CANWAIT)) {
    *why = path + " does not stamp both edges of DCD (its mode is 0x" + [&] {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(params.mode));
      return std::string(hex);
    }() + ")";
    ::close(fd);
    return -1;
  }
  return fd;
}

class PpsTimer final : public ChargeTimer {
 public:
  explicit PpsTimer(std::string path) : named_(std::move(path)) {}
  ~PpsTimer() override { close(); }

  bool open(int tty_fd, const std::string& port, std::string* err) override {
    close();
    tty_fd_ = tty_fd;
    path_ = named_.empty() ? pps_device_of(port) : named_;
    if (path_.empty()) {
      *err = port + ": no PPS source is bound to it; " + ldattach_hint(port);
      return false;
    }
    std::string why;
    pps_fd_ = open_pps(path_, &why);
    if (pps_fd_ < 0) {
      *err = port + ": " + why;
      return false;
    }
    return true;
  }

  void close() override {
    if (pps_fd_ >= 0) ::close(pps_fd_);
    pps_fd_ = -1;
  }

  void before_rise() override {
    before_error_ = 0;
    const int stuck = stuck_with_rts_low(tty_fd_);
    if (stuck < 0) {
      before_error_ = -stuck;
      before_what_ = "modem status";
      return;
    }
    stuck_ = stuck == 1;
    const int e = pps_fd_ < 0 ? ENODEV : pps_fetch(pps_fd_, 0, &before_);
    if (e != 0) {
      before_error_ = e;
      before_what_ = "PPS device " + path_;
    }
  }

  void after_rise() override { rise_ns_ = mono_ns(); }

  ChargeOutcome charge(double bound) override {
    ChargeOutcome out;
    if (before_error_) return failed(before_error_, before_what_);
    if (stuck_) {
      out.count = bound;
      return out;
    }
    const std::uint64_t limit_ns = static_cast<std::uint64_t>(bound * static_cast<double>(kTimedNsPerCount));
    for (;;) {
      pps_info_t now{};
      int e = pps_fetch(pps_fd_, 0, &now);
      if (e != 0) return failed(e, "PPS device " + path_);
      const unsigned long asserts = now.assert_sequence - before_.assert_sequence;
      const unsigned long clears = now.clear_sequence - before_.clear_sequence;
      if (asserts >= 1 && clears >= 1) {
        const std::int64_t ns = ts_ns(now.clear_timestamp) - ts_ns(now.assert_timestamp);
        // More than one edge each way: the line bounced, the stamps are of
        // the latest ones.
        out.disturbed = ns < 0 || asserts > 1 || clears > 1;
        out.count = charge_counts(ns < 0 ? 0 : static_cast<std::uint64_t>(ns), bound);
        return out;
      }
      const std::uint64_t since = mono_ns() - rise_ns_;
      if (asserts == 0 && since >= kFirstEdgeNs) {
        int bits = 0;
        if (modem_bits(tty_fd_, &bits) != 0) return failed(errno, "modem status");
        // No assert stamped, yet DCD active: its edge was not seen.
        out.disturbed = bits & TIOCM_CAR;
        return out;
      }
      if (asserts >= 1 && since >= limit_ns) {
        out.count = bound;
        return out;
      }
      const std::uint64_t end = asserts >= 1 ? limit_ns : kFirstEdgeNs;
      pps_info_t ignored{};
      e = pps_fetch(pps_fd_, std::min(end - since, kWaitSliceNs), &ignored);
      if (e != 0 && e != ETIMEDOUT && e != EINTR) return failed(e, "PPS device " + path_);
    }
  }

 private:
  static ChargeOutcome failed(int error, const std::string& what) {
    ChargeOutcome out;
    out.failed = true;
    out.cause = what + ": " + errno_text(error);
    return out;
  }

  std::string named_, path_;
  int tty_fd_ = -1, pps_fd_ = -1;
  int before_error_ = 0;
  std::string before_what_;
  bool stuck_ = false;
  pps_info_t before_{};
  std::uint64_t rise_ns_ = 0;
};

std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

}  // namespace

double charge_counts(std::uint64_t charge_ns, double bound) {
  const double counts = std::round(static_cast<double>(charge_ns) / static_cast<double>(kTimedNsPerCount));
  return std::min(counts, bound);
}

std::unique_ptr<ChargeTimer> make_charge_timer(PortTiming timing, const std::string& pps_path) {
  switch (timing) {
    case PortTiming::edges: return std::make_unique<EdgesTimer>();
    case PortTiming::pps: return std::make_unique<PpsTimer>(pps_path);
    case PortTiming::count: break;
  }
  return nullptr;
}

std::string pps_device_of(const std::string& port_path, const std::string& sysfs_dir) {
  const std::string port = real_path(port_path);
  DIR* d = opendir(sysfs_dir.c_str());
  if (!d) return {};  // no PPS support loaded, or no source
  std::string found;
  while (dirent* e = readdir(d)) {
    if (std::strncmp(e->d_name, "pps", 3) != 0) continue;
    std::ifstream in(sysfs_dir + "/" + e->d_name + "/path");
    std::string path;
    if (!std::getline(in, path) || path.empty()) continue;
    if (path == port_path || real_path(path) == port) {
      found = std::string("/dev/") + e->d_name;
      break;
    }
  }
  closedir(d);
  return found;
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
