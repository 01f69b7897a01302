// Remote control's SCPI front end: a server over TCP (a raw socket, as on
// port 5025) or over standard input and output, beside the meter.
//
// The server runs on a thread of its own, asleep in poll() when nothing
// happens, with up to kScpiClients connections. It reads lines, runs each
// unit through the command table (platform/scpi/commands.h) and writes the
// answers; everything it asks of the meter goes through the mailbox
// (platform/mailbox/mailbox.h), which wakes it when the meter moves on. A
// unit that waits for the meter holds only its own connection: the server
// goes on serving the others meanwhile.
#pragma once

#include <cstddef>
#include <string>

constexpr int kScpiClients = 8;
// A line longer than this is refused with -363 Input buffer overrun.
constexpr std::size_t kScpiLineBytes = 4096;
// A connection with more output waiting than this is closed.
constexpr std::size_t kScpiPendingOutBytes = 64 * 1024;
// The idle time after which a connection gives its place up to a new one
// (--scpi-idle).
constexpr int kScpiIdleSeconds = 30;

struct ScpiServerHooks {
  // Standard input ended (--scpi -) and every command of it is answered:
  // end the program as a quit request does. Called on the server's thread.
  void (*input_ended)() = nullptr;
  // Standard output (--scpi -) cannot take the answers any more (its reader
  // gone, or 64 KiB unread): say so once and end the program as an output
  // that failed. Called once, on the server's thread.
  void (*output_lost)(const char* why) = nullptr;
  // A connection with nothing to do for this long loses its place to a new
  // one when all kScpiClients places are taken.
  int idle_seconds = kScpiIdleSeconds;
};

// The token a client beyond loopback gives with SYSTem:TOKen "..." before
// anything else is carried out, on the socket and on every VXI-11 link. Set
// before the servers start; empty: nobody beyond loopback gets in.
// made: made for this run; false when it was read from a file, which keeps it.
void scpi_set_access_token(const std::string& token, bool made = true);
const std::string& scpi_access_token();
// How a listening line beyond loopback ends: "; token TOKEN" for a made
// one, only a pointer to the file for a file's.
std::string scpi_access_token_said();

// Starts the server: where is "PORT", "ADDR:PORT" or "-" (standard input and
// output). Prints the one line of where it listens on standard error. False
// with a one-line message in err when it cannot listen. The mailbox is open
// and the room's commands are set before.
bool scpi_server_start(const std::string& where, const ScpiServerHooks& hooks, std::string* err);
// Stops the server thread and closes every connection (idempotent).
void scpi_server_stop();
bool scpi_server_running();
// The TCP port listened on (0 with standard input and output).
int scpi_server_port();
