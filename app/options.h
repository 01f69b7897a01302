// The command line, turned into the platform's configuration.
#pragma once

#include <optional>
#include <string>

#include "platform/host/platform.h"
#include "platform/serial/serial.h"

struct Options {
  PlatformConfig platform;
  bool list_ports = false;
  std::string check_port;  // --check-port: the port whose wiring to check
  std::string kor = "const.kor";  // the factor file
  bool kor_named = false;         // --kor given: that file whatever the timing
  bool kor_state = false;         // the factor file in the user's state directory
  PortTiming timing = PortTiming::count;    // --timing: how the charge is timed
  std::string pps;                          // --pps: the PPS device, "" to find it
  bool remember = false;          // these ports are the next starts' too
  bool desktop = false;           // started from the desktop's menu (--desktop)
  bool choose_ports = false;      // the window's port chooser first (--desktop, nothing to go by)
  std::string remembered_at;      // the remembered ports' file; empty: no home directory
};

// Parses argv, over the remembered ports (the command line wins). On --help
// or --version prints and gives the status to end with; on a wrong option
// prints one line naming it and gives status 2. With --remember writes the
// ports of this start to the remembered ports' file (status 2 when that
// fails). With --forget removes that file and gives status 0 (2 when it
// cannot be removed). Otherwise gives nullopt and fills options.
std::optional<int> parse_options(int argc, char** argv, Options* options);
