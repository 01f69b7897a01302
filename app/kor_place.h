// Where the factor file lives when the meter is started from the desktop:
// the user's state directory instead of whatever directory the launcher used.
#pragma once

#include <string>

// $XDG_STATE_HOME/tovraks/const.kor, or ~/.local/state/tovraks/const.kor
// when XDG_STATE_HOME is unset, empty or relative. Creates the missing
// directories (mode 0700). False with a one-line cause in err when there is
// no home directory or a directory cannot be made.
bool state_kor_path(std::string* path, std::string* err);
