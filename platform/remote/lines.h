// SCPI lines for a front end with a transport of its own (VXI-11): the same
// command table, status model and error queue as the socket server's, one
// RemoteLines per link. Any one thread (the front end's) uses a RemoteLines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct RemoteLines;

// The answers to one message are cut off with -363 once they reach this.
constexpr std::size_t kRemoteLinesAnswerBytes = 64 * 1024;

// Before the first link opens, on one thread: the command table is built
// when the socket server did not (the room's rows are in place before).
void remote_lines_prepare();
// A link's lines. A client beyond loopback gives the token
// (remote_set_token) before anything else is carried out.
RemoteLines* remote_lines_open(bool beyond_loopback);
// Its lines are carried out: from loopback, or the token given.
bool remote_lines_trusted(const RemoteLines* lines);
// Abandons what its line waited for.
void remote_lines_close(RemoteLines* lines);
// Starts a line (a line end already taken off); answer_waiting: an earlier
// answer is not read yet.
void remote_lines_begin(RemoteLines* lines, std::string_view line, bool answer_waiting);
// Carries the line out as far as it can. True when it is done, its answer and
// a line end (when it answered) appended to out; false while it waits for the
// meter (the mailbox wakes its watchers when the meter moves on).
bool remote_lines_run(RemoteLines* lines, std::string* out);
// A new message came while the line owes an answer: the line is given up
// with -410 Query INTERRUPTED and true; false when it owes none.
bool remote_lines_interrupt(RemoteLines* lines);
// An error of the link's message exchange (-363, -410, -420) into the queue.
void remote_lines_error(RemoteLines* lines, int code, std::string_view detail);
// Device clear: the line under way is dropped.
void remote_lines_clear(RemoteLines* lines);
// The status byte as this link sees it now (an *OPC of its own that is
// complete sets its bit first); mav: an answer waits to be read.
int remote_lines_status_byte(RemoteLines* lines, bool mav);
