/*
 * Builds the list of ports a user can pick from and sets a chooser to run before the meter's port
 * prompt. Installing keeps the file path in a string shared with the callback and registers that
 * callback. When it runs, it shows the list, configures COM1 and COM2 from the picks and writes
 * both names to that file.
 */
#include "app/port_choice.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "app/kor_place.h"
#include "meter/meter.h"
#include "platform/serial/serial.h"
#include "screen/screen.h"

namespace {

// What a user without the hardware, or trying the meter first, picks.
constexpr const char* kSimulated[] = {"sim:100n", "sim:4.7u", "sim:open"};

std::string g_remembered_at;

void choose_in_window() {
  const std::vector<std::string> names = ports_offered();
  int com1 = 0, com2 = 0;
  if (!choose_ports(names, &com1, &com2)) return;
  std::string err;
  // COM2 is tried only once COM1 has succeeded, and a failure of either returns before anything is
  // remembered.
  if (!port_configure(1, names[com1], &err) || !port_configure(2, names[com2], &err)) {
    std::fprintf(stderr, "tovraks: %s\n", err.c_str());
    return;
  }
  if (g_remembered_at.empty()) return;
  if (remembered_ports_write(g_remembered_at, {names[com1], names[com2]}, &err))
    std::fprintf(stderr, "tovraks: remembered COM1 %s and COM2 %s in %s\n", names[com1].c_str(),
                 names[com2].c_str(), g_remembered_at.c_str());
  else
    std::fprintf(stderr, "tovraks: %s\n", err.c_str());
}

}  // namespace

std::vector<std::string> ports_offered() {
  std::vector<std::string> names;
  if (const char* given = std::getenv("TOVRAKS_CHOOSER_PORTS")) {
    std::istringstream in(given);
    // Extraction skips runs of blanks, so a variable set but empty leaves just the simulated
    // probes.
    for (std::string name; in >> name;) names.push_back(name);
  } else {
    std::string err;
    // Ports that cannot be listed: the simulated probes are still there.
    if (!list_port_names(&names, &err)) std::fprintf(stderr, "tovraks: %s\n", err.c_str());
  }
  for (const char* sim : kSimulated) names.push_back(sim);
  return names;
}

void port_choice_install(const std::string& remembered_at) {
  g_remembered_at = remembered_at;
  meter_set_before_port_prompt(choose_in_window);
}
