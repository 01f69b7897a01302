// Slow senders: the idle limit counts from the last byte, so a client that
// sends its request (header and body) a byte at a time gets
// kWebRequestSeconds in all; then a watchdog thread of its own shuts its
// socket down (the connection's thread sees it end and closes it). The
// watchdog sleeps until the next deadline, and for good while no request is
// pending. Any thread arms and disarms.
#pragma once

#include <string>

// False with "--web: ..." in err when its thread cannot start.
bool header_watch_start(std::string* err);
// Stops the watchdog and joins it.
void header_watch_stop();
// The connection (the server's handle, only compared) is inside a request
// on fd, from now.
void header_watch_arm(const void* connection, int fd);
// Its request is in (or it is closed).
void header_watch_disarm(const void* connection);
// More connections than are served: the one waiting longest for its
// request is cut (the newest, when every other is being answered).
void header_watch_make_room();
