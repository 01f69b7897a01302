// The PPS timer: a PPS source bound to the port stamps both DCD edges in the
// interrupt; finding that source and checking it stamps both.
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/timepps.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>

#include "platform/serial/private/charge_timers.h"

namespace {

// Signed, so that the difference of two stamps can come out negative, which charge() tests for.
std::int64_t ts_ns(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

// A fetch that waits for the source's next event for at most ns (0: does not
// wait). ETIMEDOUT when nothing came.
int pps_fetch(pps_handle_t h, std::uint64_t ns, pps_info_t* info) {
  // Split because tv_nsec must stay below one second: 1'500'000'000 ns becomes 1 s and 500'000'000
  // ns.
  const timespec timeout{static_cast<time_t>(ns / 1'000'000'000u),
                         static_cast<long>(ns % 1'000'000'000u)};
  return time_pps_fetch(h, PPS_TSFMT_TSPEC, info, &timeout) == 0 ? 0 : errno;
}

// Each cycle runs before_rise(), the write that raises RTS, after_rise(), then charge(). The first
// keeps the edge counters as a baseline, and charge() looks for edges counted beyond it. The
// length comes from the source's stamps alone; the monotonic clock only bounds the waiting.
class PpsTimer final : public ChargeTimer {
 public:
  explicit PpsTimer(std::string path) : named_(std::move(path)) {}
  ~PpsTimer() override { close(); }

  bool open(int tty_fd, const std::string& port, std::string* err) override {
    close();
    // Borrowed: close() closes the PPS descriptor and leaves this one to its owner.
    tty_fd_ = tty_fd;
    // Without a given name the source is looked up at each open, so a changed ppsN number is
    // picked up.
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
    // Errors are kept here because this call returns nothing; charge() reports them, and clearing
    // first keeps an old one out of this cycle.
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
    // A bound of 1000 counts gives 1'198'000 ns.
    const std::uint64_t limit_ns =
        static_cast<std::uint64_t>(bound * static_cast<double>(kTimedNsPerCount));
    for (;;) {
      pps_info_t now{};
      int e = pps_fetch(pps_fd_, 0, &now);
      if (e != 0) return failed(e, "PPS device " + path_);
      // Counted against the baseline, so edges of earlier cycles don't matter: 41 before and 42
      // now is one new edge.
      const unsigned long asserts = now.assert_sequence - before_.assert_sequence;
      const unsigned long clears = now.clear_sequence - before_.clear_sequence;
      if (asserts >= 1 && clears >= 1) {
        // Negative when the latest assert follows the latest clear, as after assert, clear,
        // assert. Line noise of that kind is charged as 0 and marked disturbed, since a negative
        // value cast to unsigned would become huge. A clean 119'800 ns gives 100 counts.
        const std::int64_t ns = ts_ns(now.clear_timestamp) - ts_ns(now.assert_timestamp);
        // More than one edge each way: the line bounced, the stamps are of
        // the latest ones.
        out.disturbed = ns < 0 || asserts > 1 || clears > 1;
        out.count = charge_counts(ns < 0 ? 0 : static_cast<std::uint64_t>(ns), bound);
        return out;
      }
      // Taken after the stamps were looked at, so a finished charge is returned even when the
      // thread woke past the limit.
      const std::uint64_t since = mono_ns() - rise_ns_;
      if (asserts == 0 && since >= kFirstEdgeNs) {
        int bits = 0;
        if (modem_bits(tty_fd_, &bits) != 0) return failed(errno, "modem status");
        // No assert stamped, yet DCD active: its edge was not seen.
        out.disturbed = bits & TIOCM_CAR;
        return out;
      }
      // DCD rose but has not dropped within the bound, measured from the rise of RTS.
      if (asserts >= 1 && since >= limit_ns) {
        out.count = bound;
        return out;
      }
      // The two returns above ensure that end is still ahead of since, so the unsigned subtraction
      // below cannot wrap.
      const std::uint64_t end = asserts >= 1 ? limit_ns : kFirstEdgeNs;
      pps_info_t ignored{};
      // Only a sleep: the next pass fetches the stamps afresh. An event that slips in before the
      // wait starts is found when the slice ends, at most 20 ms later, with its stamp unaffected.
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

// Falls back to the path as given when it cannot be resolved, so the comparison can still be made.
std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

}  // namespace

std::string ldattach_hint(const std::string& port) {
  return "bind one as root with: ldattach PPS " + port + ", or name it with --pps /dev/ppsN";
}

int open_pps(const std::string& path, std::string* why) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *why = "cannot open the PPS device " + path + ": " + errno_text(errno);
    return -1;
  }
  pps_handle_t h;
  int caps = 0;
  pps_params_t params{};
  // Stops at the first call that fails, so errno is that call's; the message is built before
  // close() can change it.
  if (time_pps_create(fd, &h) != 0 || time_pps_getcap(h, &caps) != 0 ||
      time_pps_getparams(h, &params) != 0) {
    *why = path + " is no PPS device (" + errno_text(errno) + ")";
    ::close(fd);
    return -1;
  }
  // Compared with the whole mask, because a source capturing just one edge would also give a
  // nonzero result. The wait in charge() needs PPS_CANWAIT.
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

std::unique_ptr<ChargeTimer> make_pps_timer(const std::string& pps_path) {
  return std::make_unique<PpsTimer>(pps_path);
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
    // An entry without a readable path names no tty and cannot match.
    if (!std::getline(in, path) || path.empty()) continue;
    // Both sides are resolved, so a port given as a by-id link matches an entry that names the
    // device itself.
    if (path == port_path || real_path(path) == port) {
      found = std::string("/dev/") + e->d_name;
      break;
    }
  }
  closedir(d);
  return found;
}
