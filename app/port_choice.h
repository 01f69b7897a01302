// The desktop's port chooser: what the window offers before the port prompt
// when a start from the menu has no ports to go by, and what it remembers.
#pragma once

#include <string>
#include <vector>

// The ports offered: those named in TOVRAKS_CHOOSER_PORTS (blank
// separated) when it is set, else this computer's serial ports as
// --list-ports finds them; then a few simulated probes.
std::vector<std::string> ports_offered();
// Shows the chooser once the screen is open; the two ports chosen become
// COM1 and COM2 and are remembered in remembered_at (as --remember writes
// them; nothing when it is empty). Esc leaves the ports as they are.
void port_choice_install(const std::string& remembered_at);
