// Slow senders: the idle limit counts from the last byte, so a client that
// sends its header a byte at a time gets kWebHeaderSeconds in all; then a
// watchdog thread of its own shuts its socket down (the connection's thread
// sees it end and closes it). Any thread arms and disarms.
#pragma once

#include <string>

// False with "--web: ..." in err when its thread cannot start.
bool header_watch_start(std::string* err);
// Stops the watchdog and joins it.
void header_watch_stop();
// The connection (the server's handle, only compared) is inside a request
// header on fd, from now.
void header_watch_arm(const void* connection, int fd);
void header_watch_disarm(const void* connection);
