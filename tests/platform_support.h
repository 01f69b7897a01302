// In-process tests of the instrument: the platform set up once per test
// program, headless on the virtual clock, silent, with the screen open in
// memory.
#pragma once

#include <string>

// Ports as given ("sim:100n", "sim:open"); later calls change nothing.
void headless_platform_once(const std::string& com1, const std::string& com2);
