#include "platform/scpi/lines.h"

#include "platform/scpi/commands.h"
#include "platform/scpi/private/session.h"
#include "platform/scpi/server.h"
#include "platform/scpi/status.h"

struct ScpiLines {
  Session session;
  bool busy = false;
};

ScpiLines* scpi_lines_open(bool beyond_loopback) {
  // The socket server built it at its start; built again under it, it would
  // change beneath its thread.
  if (!scpi_server_running()) session_build_table();
  auto* lines = new ScpiLines();
  lines->session.beyond_loopback = beyond_loopback;
  return lines;
}

void scpi_lines_close(ScpiLines* lines) {
  if (!lines) return;
  if (lines->busy) session_abandon(lines->session);
  delete lines;
}

void scpi_lines_begin(ScpiLines* lines, std::string_view line, bool answer_waiting) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  lines->session.answer_waiting = answer_waiting;
  session_begin(lines->session, line);
  lines->busy = true;
}

bool scpi_lines_run(ScpiLines* lines, std::string* out) {
  if (!lines->busy) return true;
  if (!session_run(lines->session)) return false;
  lines->busy = false;
  Session& s = lines->session;
  if (s.any_answer) *out += s.response + "\n";
  s.response.clear();
  s.any_answer = false;
  return true;
}

void scpi_lines_clear(ScpiLines* lines) {
  if (lines->busy) session_abandon(lines->session);
  lines->busy = false;
  // A clear starts the link afresh, but it stays where it is and keeps its token.
  Session fresh;
  fresh.beyond_loopback = lines->session.beyond_loopback;
  fresh.token_given = lines->session.token_given;
  lines->session = fresh;
}

int scpi_lines_status_byte(bool mav) { return instrument_status().status_byte(mav); }
