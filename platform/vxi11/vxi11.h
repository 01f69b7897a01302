// VXI-11, the RPC protocol a VISA library speaks for "TCPIP::HOST::INSTR":
// the core channel (create_link, device_write, device_read, device_readstb,
// device_clear, destroy_link, ...) and the abort channel over ONC RPC
// (Debian's libtirpc, the .x through rpcgen), registered with the system's
// rpcbind. Each link runs the same SCPI commands as the raw socket, through
// remote control's line runner; the meter is reached only through the
// mailbox. A thread accepts on both channels and one serves each
// connection, so a long read on one link stalls no other. A link is known
// only on the connection that made it, and goes with it, its lock too.
#pragma once

#include <cstddef>
#include <string>

// Links open at once; more are refused with "out of resources".
constexpr int kVxi11Links = 16;
// Connections of both channels at once, each with a thread of its own; one
// more is refused, unless one from beyond loopback without the token gives
// its place up.
constexpr int kVxi11Connections = 32;
// The largest device_write a client may send (create_link's maxRecvSize),
// and the most a link keeps unread.
constexpr std::size_t kVxi11RecvBytes = 64 * 1024;

// Listens on where ("PORT" or "ADDR:PORT", 127.0.0.1 unless named; port 0
// picks one) for the core channel and on a port of its own for the abort
// channel, registers both with rpcbind, prints "vxi11: listening on
// ADDR:PORT" on standard error. False with one line in err when it cannot
// listen or rpcbind does not take the registration.
bool vxi11_start(const std::string& where, std::string* err);
// Unregisters (each call to rpcbind bounded), stops every thread, closes
// every link (idempotent). A call under way ends at once.
void vxi11_stop();
int vxi11_port();
bool vxi11_beyond_loopback();
