#include <time.h>

#include <algorithm>
#include <cerrno>

#include "platform/bios/bios.h"
#include "platform/bios/service.h"
#include "platform/bios/vclock.h"
#include "platform/lifecycle/lifecycle.h"

namespace {

bool g_virtual = false;
std::uint64_t g_virtual_ns = 0;
// Time of day (ns after midnight) when the virtual clock read 0.
std::uint64_t g_virtual_day_origin = kVirtualStartOfDayNs;
// How often a long real wait serves the window: its frame rate.
constexpr std::uint64_t kServiceEveryNs = 16666667;

std::uint64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

// The real clock counts from the program's start, like the virtual one.
const std::uint64_t g_real_origin = monotonic_ns();

std::uint64_t real_time_of_day_ns() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local;
  time_t secs = ts.tv_sec;
  localtime_r(&secs, &local);
  std::uint64_t s = static_cast<std::uint64_t>(local.tm_hour) * 3600 +
                    static_cast<std::uint64_t>(local.tm_min) * 60 +
                    static_cast<std::uint64_t>(local.tm_sec);
  std::uint64_t ns = s * 1000000000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
  return ns % kNsPerDay;  // a leap second reads as 23:59:60
}

// How much of a real wait's end is spun rather than slept: an ordinary
// process may wake a millisecond late.
std::uint64_t g_wait_spin_ns = 1000000;

void sleep_until_real(std::uint64_t deadline) {
  std::uint64_t abs_ns = deadline + g_real_origin;
  timespec ts{static_cast<time_t>(abs_ns / 1000000000ULL), static_cast<long>(abs_ns % 1000000000ULL)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    if (quit_requested()) return;
  }
}

// A modelled clock may run only so far ahead of the real one where nothing
// ends the run by itself (remote control on, its key script done): beyond
// that its waits wait out real time, in frames served as a real wait is, so
// a run left going measures at a real run's pace.
void keep_to_real_clock() {
  for (;;) {
    const std::uint64_t lead = bios_virtual_lead_ns();
    if (lead == UINT64_MAX) return;
    const std::uint64_t real = monotonic_ns() - g_real_origin;
    if (g_virtual_ns <= real + lead) return;
    sleep_until_real(std::min(g_virtual_ns - lead, real + kServiceEveryNs));
    service_point(Service::pause);
  }
}

}  // namespace

std::uint64_t real_clock_ns() { return monotonic_ns() - g_real_origin; }

bool clock_is_virtual() { return g_virtual; }

void clock_advance_ns(std::uint64_t ns) {
  if (g_virtual) g_virtual_ns += ns;
}

void clock_set_virtual(bool on) {
  g_virtual = on;
  g_virtual_ns = 0;
  g_virtual_day_origin = kVirtualStartOfDayNs;
}

void clock_set_time_of_day_ns(std::uint64_t ns) {
  g_virtual_day_origin = (ns % kNsPerDay + kNsPerDay - g_virtual_ns % kNsPerDay) % kNsPerDay;
}

long bios_ticks_at(std::uint64_t ns_since_midnight) {
  unsigned __int128 t = static_cast<unsigned __int128>(ns_since_midnight % kNsPerDay) * 1193180u;
  return static_cast<long>(t / (65536ULL * 1000000000ULL));
}

std::uint64_t clock_ns() { return g_virtual ? g_virtual_ns : real_clock_ns(); }

long biostime(int cmd, long newtime) {
  if (cmd != 0) {
    // Setting the time of day: honoured by the virtual clock only.
    if (g_virtual && newtime >= 0) {
      unsigned __int128 ns = static_cast<unsigned __int128>(newtime) * 65536ULL * 1000000000ULL;
      clock_set_time_of_day_ns(static_cast<std::uint64_t>(ns / 1193180u));
    }
    return newtime;
  }
  if (!g_virtual) return bios_ticks_at(real_time_of_day_ns());
  g_virtual_ns += kBiostimeReadCostNs;
  return bios_ticks_at((g_virtual_day_origin + g_virtual_ns) % kNsPerDay);
}

void clock_set_wait_spin_ns(std::uint64_t ns) { g_wait_spin_ns = ns; }

void wait_until_ns(std::uint64_t deadline_ns) {
  if (g_virtual) {
    if (deadline_ns > g_virtual_ns) g_virtual_ns = deadline_ns;
    keep_to_real_clock();
    return;
  }
  // Sleep through most of a long wait, then spin: the end must be precise.
  const std::uint64_t kSpinNs = g_wait_spin_ns;
  std::uint64_t now = real_clock_ns();
  // A wait longer than a frame (RTS held low after a long count, up to some
  // seconds) keeps the window drawn and answering at the frame rate; the
  // last frame interval and the spin are left undisturbed.
  while (deadline_ns > now + kServiceEveryNs + 2 * kSpinNs) {
    sleep_until_real(now + kServiceEveryNs);
    service_point(Service::pause);
    now = real_clock_ns();
  }
  if (deadline_ns > now + 2 * kSpinNs) sleep_until_real(deadline_ns - kSpinNs);
  while (real_clock_ns() < deadline_ns) {
  }
}

void delay(unsigned milliseconds) {
  service_point(Service::pause);
  std::uint64_t ns = static_cast<std::uint64_t>(milliseconds) * 1000000ULL;
  if (g_virtual) {
    g_virtual_ns += ns;
    keep_to_real_clock();
  } else {
    // A long pause (250 ms after a range key) keeps the window served and
    // a quit request answered at the frame rate.
    std::uint64_t deadline = real_clock_ns() + ns;
    for (std::uint64_t now = real_clock_ns(); deadline > now + kServiceEveryNs; now = real_clock_ns()) {
      sleep_until_real(now + kServiceEveryNs);
      service_point(Service::pause);
    }
    sleep_until_real(deadline);
  }
  if (quit_requested()) service_point(Service::pause);
}

// Nothing is masked: the count that follows runs without a service point, so
// what was drawn and where the program is go out now.
void disable() { service_point(Service::pause); }
