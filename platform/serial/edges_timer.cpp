// The edges timer: the meter's thread sleeps in TIOCMIWAIT until the driver
// reports a DCD change and reads the clock when it wakes.
#include <linux/serial.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>

#include "platform/serial/private/charge_timers.h"

namespace {

// The driver's count of DCD changes, or -1 where it keeps none.
long dcd_changes(int fd) {
  serial_icounter_struct counts{};
  return ioctl(fd, TIOCGICOUNT, &counts) == 0 ? counts.dcd : -1;
}

class EdgesTimer final : public ChargeTimer {
 public:
  bool open(int tty_fd, const std::string& port, std::string* err) override {
    fd_ = tty_fd;
    if (!make_wait_timer(err)) return false;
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
    const std::uint64_t limit_ns =
        static_cast<std::uint64_t>(bound * static_cast<double>(kTimedNsPerCount));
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
        const bool seen_close =
            woke || now - active_ns <= std::max<std::uint64_t>(2'000, charge_ns / 50);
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
    const std::uint64_t slack =
        std::max<std::uint64_t>(2'000, charge_ns / 50) + (median - cheapest);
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

}  // namespace

std::unique_ptr<ChargeTimer> make_edges_timer() { return std::make_unique<EdgesTimer>(); }
