/*
 * Carries out SCPI lines for one link by driving a Session without a socket of its own. A line
 * enters through remote_lines_begin, and remote_lines_run is then called until it returns true,
 * which is when the answer is handed over. The busy flag ties these together: it tells whether a
 * line is under way that closing, clearing or interrupting has to give up.
 */
#include "platform/remote/lines.h"

#include "platform/remote/commands.h"
#include "platform/remote/private/session.h"
#include "platform/remote/remote.h"
#include "platform/remote/status.h"

struct RemoteLines {
  Session session;
  bool busy = false;
};

void remote_lines_prepare() {
  // The socket server built it at its start; built again under it, it would
  // change beneath its thread.
  if (!remote_running()) session_build_table();
}

RemoteLines* remote_lines_open(bool beyond_loopback) {
  auto* lines = new RemoteLines();
  lines->session.beyond_loopback = beyond_loopback;
  lines->session.answer_cap = kRemoteLinesAnswerBytes;
  return lines;
}

void remote_lines_close(RemoteLines* lines) {
  if (!lines) return;
  if (lines->busy) session_abandon(lines->session);
  delete lines;
}

void remote_lines_begin(RemoteLines* lines, std::string_view line, bool answer_waiting) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Set before session_begin, so the session already knows of the unread answer when the line
  // starts.
  lines->session.answer_waiting = answer_waiting;
  session_begin(lines->session, line);
  lines->busy = true;
}

bool remote_lines_run(RemoteLines* lines, std::string* out) {
  // With no line under way there is nothing to wait for, and out is left as it was.
  if (!lines->busy) return true;
  if (!session_run(lines->session)) return false;
  lines->busy = false;
  Session& s = lines->session;
  // Tested by flag, not by length, so an answer with empty text still sends its line end.
  if (s.any_answer) *out += s.response + "\n";
  s.response.clear();
  s.any_answer = false;
  return true;
}

bool remote_lines_interrupt(RemoteLines* lines) {
  // A line that is busy but owes no answer is left running.
  if (!lines->busy || !session_waits_for_answer(lines->session)) return false;
  session_interrupt(lines->session);
  lines->busy = false;
  return true;
}

void remote_lines_error(RemoteLines* lines, int code, std::string_view detail) {
  session_error(lines->session, code, detail);
}

void remote_lines_clear(RemoteLines* lines) {
  if (lines->busy) session_abandon(lines->session);
  lines->busy = false;
  // A clear starts the link afresh, but it stays where it is and keeps its token.
  Session fresh;
  // Only these three fields outlive the clear; without them the link would fall back to a new
  // Session's defaults, losing its token and answer limit.
  fresh.beyond_loopback = lines->session.beyond_loopback;
  fresh.token_given = lines->session.token_given;
  fresh.answer_cap = lines->session.answer_cap;
  lines->session = fresh;
}

bool remote_lines_trusted(const RemoteLines* lines) {
  return !lines->session.beyond_loopback || lines->session.token_given;
}

int remote_lines_status_byte(RemoteLines* lines, bool mav) {
  // Latched first, so that a completed *OPC already shows in the byte returned.
  session_latch_opc(lines->session);
  return instrument_status().status_byte(mav);
}
