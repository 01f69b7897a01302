// Remote control's room: the meter's hooks and the command rows.
#pragma once

#include <string>

// Before the platform starts remote control.
void room_link_install(const std::string& version);
