// One connection's SCPI state, and the commands carried out for it; the
// server's side of remote control (its own thread).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/remote/scpi.h"

struct Session {
  ScpiErrorQueue errors;
  int esr = 0, ese = 0, sre = 0;  // IEEE 488.2 event status and its masks
  std::uint64_t last_seq = 0;     // newest operation this connection sent
  std::uint64_t opc_seq = 0;      // *OPC: set the OPC bit once this is done
  bool opc_armed = false;
  // The line being carried out.
  ScpiLine line;
  std::size_t unit = 0;
  int stage = 0;
  std::uint64_t wait_seq = 0;
  std::string response;  // this line's answers so far, ';' between them
  bool any_answer = false;
};

// Parses a line and starts it.
void session_begin(Session& s, std::string_view line);
// Carries the line out as far as it can. True when it is done (answer in
// s.response, sent with a line end when s.any_answer); false while it waits
// for the meter, which then wakes the server.
bool session_run(Session& s);
// The connection closed: forgets the answer its line still waits for.
void session_abandon(Session& s);
// An error for this connection (queue and event status).
void session_error(Session& s, int code);

// Set up and torn down with the server.
void session_setup(const std::string& version, void (*wake_meter)(), int server_wake_fd);
void session_teardown();
