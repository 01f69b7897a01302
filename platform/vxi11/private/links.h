// The links and the RPC procedures on them (links.cpp) beside the thread
// and transports that serve them (server.cpp). The server's thread only.
#pragma once

// --- links.cpp -------------------------------------------------------------------
// The meter moved on: the lines that waited go on.
void links_pump_all();
// Every link closed, the lock free.
void links_close_all();

// --- server.cpp ------------------------------------------------------------------
// The abort channel's port, for create_link's answer.
unsigned short vxi11_abort_port();
// Waits up to timeout_ms for the meter to move on.
void vxi11_wait_for_meter(int timeout_ms);
