// In-process tests of the instrument: the platform set up once per test
// program, headless on the virtual clock, silent, with the screen open in
// memory.
#pragma once

#include <string>
#include <vector>

#include "platform/serial/private/sim_probe.h"

// Ports as given ("sim:100n", "sim:open"); later calls change nothing.
void headless_platform_once(const std::string& com1, const std::string& com2);

// ---- What reaches a simulated probe ----------------------------------------

// The writes the program makes to COM1's or COM2's simulated probe, from the
// call on: each is appended to *into until the probe is replaced (a port
// configured again starts without a record). Fails the test when that port is
// not simulated.
void record_sim_writes(int com, std::vector<SimWrite>* into);
