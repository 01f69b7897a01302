// What the charge timers' files share: the bounded wait for a DCD change
// and the look before the rise (charge_timer.cpp), the edges timer
// (edges_timer.cpp) and the PPS timer with its source (pps_timer.cpp).
// Only those three files include it.
#pragma once

#include <sys/ioctl.h>
#include <time.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "platform/serial/private/charge_timer.h"

inline std::uint64_t mono_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

inline std::string errno_text(int error) { return std::strerror(error); }

// ---- The shared waiting (charge_timer.cpp) ------------------------------------

// This thread's timer for the waits, made at its first wait; false with err
// set when it cannot be.
bool make_wait_timer(std::string* err);

enum class Woke { change, time_up, error };

// Sleeps until the driver reports a DCD change or for about ns.
Woke wait_dcd_change(int fd, std::uint64_t ns, int* error);

// Whether the driver takes TIOCMIWAIT: a short wait ends by a change or the
// timer where it does, at once with EINVAL or ENOTTY where it does not.
bool waits_for_dcd(int fd, int* error);

// TIOCMGET: 0 with the modem lines in bits, or -1 with errno set.
inline int modem_bits(int fd, int* bits) { return ioctl(fd, TIOCMGET, bits); }

// DCD with RTS low, before a rise: 0 when inactive, 1 when it stays active
// (a stuck line), or -errno.
int stuck_with_rts_low(int fd);

// ---- The timers ----------------------------------------------------------------

std::unique_ptr<ChargeTimer> make_edges_timer();                           // edges_timer.cpp
std::unique_ptr<ChargeTimer> make_pps_timer(const std::string& pps_path);  // pps_timer.cpp

// ---- The PPS source (pps_timer.cpp) --------------------------------------------

// How the user binds a PPS source to port.
std::string ldattach_hint(const std::string& port);

// Opens the PPS source at path and checks it stamps both edges: its
// descriptor, or -1 with why set.
int open_pps(const std::string& path, std::string* why);
