// The modelled clock behind --virtual-time, for the platform's own services
// (the serial port charges each register read to it).
#pragma once

#include <cstdint>

bool clock_is_virtual();
// How much of the end of a real wait is spun instead of slept (1 ms unless
// set): a real-time process wakes on time and should sleep, since the kernel
// throttles one that never does.
void clock_set_wait_spin_ns(std::uint64_t ns);
// Moves the virtual clock on by ns; does nothing on the real clock.
void clock_advance_ns(std::uint64_t ns);

// What one biostime read costs on the virtual clock. It decides how many
// passes the automatic calibration's tick-count loop makes in its 283 ticks:
// about 3.9 million, as on a PC of the meter's own era.
constexpr std::uint64_t kBiostimeReadCostNs = 4000;

// The virtual clock starts at this time of day, so runs repeat exactly.
constexpr std::uint64_t kNsPerDay = 86400ULL * 1000000000ULL;
constexpr std::uint64_t kVirtualStartOfDayNs = 12ULL * 3600ULL * 1000000000ULL;

// Switches the virtual clock on (at 0 ns, at kVirtualStartOfDayNs) or off.
// platform_setup calls it for --virtual-time.
void clock_set_virtual(bool on);

// For tests: the virtual clock's time of day becomes ns after local
// midnight from now on (its clock_ns count goes on undisturbed).
void clock_set_time_of_day_ns(std::uint64_t ns);

// BIOS ticks (1193180/65536 a second) at a time of day; 0 at midnight.
long bios_ticks_at(std::uint64_t ns_since_midnight);
