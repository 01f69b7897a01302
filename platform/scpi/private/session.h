// The server's side of a connection's lines: parse, run unit by unit
// through the command table, and give up what a closed connection waited for.
#pragma once

#include <string_view>

#include "platform/scpi/commands.h"

// Parses a line and starts it.
void session_begin(Session& s, std::string_view line);
// Carries the line out as far as it can. True when it is done (answer in
// s.response, sent with a line end when s.any_answer); false while it waits
// for the meter, which then wakes the server.
bool session_run(Session& s);
// The unit the line waits in is a query: an answer is owed.
bool session_waits_for_answer(const Session& s);
// Gives the line up with -410 Query INTERRUPTED: its answers so far and
// the reply its unit waits for are dropped; a measurement INITiate started
// goes on.
void session_interrupt(Session& s);
// The connection closed: forgets the answer its line still waits for.
void session_abandon(Session& s);
// *OPC's bit, once the operations before it are carried out.
void session_latch_opc(Session& s);
// Builds the command table from the common rows and the room's (server start).
void session_build_table();
