// SCPI lines for a front end with a transport of its own (VXI-11): the same
// command table, status model and error queue as the socket server's, one
// ScpiLines per link. Any one thread (the front end's) uses a ScpiLines.
#pragma once

#include <string>
#include <string_view>

struct ScpiLines;

// A link's lines; the command table is built when the socket server did not
// (the room's rows are in place before). A client beyond loopback gives the
// token (scpi_set_access_token) before anything else is carried out.
ScpiLines* scpi_lines_open(bool beyond_loopback);
// Abandons what its line waited for.
void scpi_lines_close(ScpiLines* lines);
// Starts a line (a line end already taken off); answer_waiting: an earlier
// answer is not read yet.
void scpi_lines_begin(ScpiLines* lines, std::string_view line, bool answer_waiting);
// Carries the line out as far as it can. True when it is done, its answer and
// a line end (when it answered) appended to out; false while it waits for the
// meter (the mailbox wakes its watchers when the meter moves on).
bool scpi_lines_run(ScpiLines* lines, std::string* out);
// Device clear: the line under way is dropped.
void scpi_lines_clear(ScpiLines* lines);
// The status byte as this link sees it; mav: an answer waits to be read.
int scpi_lines_status_byte(bool mav);
