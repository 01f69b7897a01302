// The modelled clock behind --virtual-time, for the platform's own services
// (the serial port charges each register read to it).
#pragma once

#include <cstdint>

bool clock_is_virtual();
// Moves the virtual clock on by ns; does nothing on the real clock.
void clock_advance_ns(std::uint64_t ns);
