// Where the factor file lives when the meter is started from the desktop:
// the user's state directory instead of whatever directory the launcher used.
#pragma once

#include <string>

#include "platform/serial/serial.h"

// $XDG_STATE_HOME/tovraks/const.kor, or ~/.local/state/tovraks/const.kor
// when XDG_STATE_HOME is unset, empty or relative. Creates the missing
// directories (mode 0700). False with a one-line cause in err when there is
// no home directory or a directory cannot be made.
bool state_kor_path(std::string* path, std::string* err);

// The factor file of a timing mode: a timed charge's counts per nF are the
// probe circuit's, not the count loop's, so each mode keeps its own file
// beside const.kor (edges.kor, pps.kor); const.kor is the count loop's.
std::string kor_for_timing(const std::string& count_path, PortTiming timing);
