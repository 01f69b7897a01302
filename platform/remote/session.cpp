// The command table, a line's run through it, and the IEEE 488.2 common
// commands: what every SCPI instrument answers the same way.
#include <cmath>
#include <vector>

#include "platform/remote/commands.h"
#include "platform/remote/mailbox.h"
#include "platform/remote/private/session.h"

namespace {

const ScpiCommand* g_room_rows = nullptr;
std::size_t g_room_count = 0;
std::vector<ScpiCommand> g_table;  // the common rows, then the room's
ScpiTree g_tree;

std::string nr1(long long v) { return std::to_string(v); }

ScpiStep cls(Session& s, const ScpiUnit& u) {
  if (scpi_arity(s, u, 0, 0)) {
    s.errors.clear();
    s.esr = 0;
    s.opc_armed = false;
  }
  return ScpiStep::done;
}

ScpiStep opc(Session& s, const ScpiUnit& u) {
  if (scpi_arity(s, u, 0, 0)) {
    s.opc_seq = s.last_seq;
    s.opc_armed = true;
  }
  return ScpiStep::done;
}

ScpiStep opc_query(Session& s, const ScpiUnit& u) {
  if (!scpi_arity(s, u, 0, 0)) return ScpiStep::done;
  if (!scpi_settled(s)) return ScpiStep::wait;
  scpi_answer(s, "1");
  return ScpiStep::done;
}

ScpiStep wai(Session& s, const ScpiUnit& u) {
  if (!scpi_arity(s, u, 0, 0)) return ScpiStep::done;
  return scpi_settled(s) ? ScpiStep::done : ScpiStep::wait;
}

ScpiStep esr_query(Session& s, const ScpiUnit& u) {
  if (!scpi_arity(s, u, 0, 0)) return ScpiStep::done;
  if (s.opc_armed && mailbox_done(s.opc_seq)) {
    s.esr |= 1;
    s.opc_armed = false;
  }
  scpi_answer(s, nr1(s.esr));
  s.esr = 0;
  return ScpiStep::done;
}

// *ESE and *SRE: a mask register of the session.
ScpiStep mask(Session& s, const ScpiUnit& u, int& reg) {
  double v = 0;
  if (!scpi_arity(s, u, 1, 1) || !scpi_number_param(s, u.params[0], &v)) return ScpiStep::done;
  if (v < 0 || v > 255) session_error(s, kScpiDataOutOfRange);
  else reg = static_cast<int>(std::lround(v));
  return ScpiStep::done;
}

ScpiStep mask_query(Session& s, const ScpiUnit& u, int reg) {
  if (scpi_arity(s, u, 0, 0)) scpi_answer(s, nr1(reg));
  return ScpiStep::done;
}

ScpiStep ese(Session& s, const ScpiUnit& u) { return mask(s, u, s.ese); }
ScpiStep ese_query(Session& s, const ScpiUnit& u) { return mask_query(s, u, s.ese); }
ScpiStep sre(Session& s, const ScpiUnit& u) { return mask(s, u, s.sre); }
ScpiStep sre_query(Session& s, const ScpiUnit& u) { return mask_query(s, u, s.sre); }

ScpiStep stb_query(Session& s, const ScpiUnit& u) {
  if (!scpi_arity(s, u, 0, 0)) return ScpiStep::done;
  int stb = (s.errors.empty() ? 0 : 4) | ((s.esr & s.ese) ? 32 : 0);
  if (stb & s.sre) stb |= 64;
  scpi_answer(s, nr1(stb));
  return ScpiStep::done;
}

ScpiStep tst_query(Session& s, const ScpiUnit& u) {
  if (scpi_arity(s, u, 0, 0)) scpi_answer(s, "0");
  return ScpiStep::done;
}

ScpiStep error_query(Session& s, const ScpiUnit& u) {
  if (scpi_arity(s, u, 0, 0)) scpi_answer(s, s.errors.next());
  return ScpiStep::done;
}

ScpiStep version_query(Session& s, const ScpiUnit& u) {
  if (scpi_arity(s, u, 0, 0)) scpi_answer(s, "1999.0");
  return ScpiStep::done;
}

constexpr ScpiCommand kCommonRows[] = {
    {"*CLS", cls},
    {"*OPC", opc},
    {"*OPC?", opc_query},
    {"*WAI", wai},
    {"*ESR?", esr_query},
    {"*ESE", ese},
    {"*ESE?", ese_query},
    {"*SRE", sre},
    {"*SRE?", sre_query},
    {"*STB?", stb_query},
    {"*TST?", tst_query},
    {"SYSTem:ERRor[:NEXT]?", error_query},
    {"SYSTem:VERSion?", version_query},
};

}  // namespace

void remote_set_commands(const ScpiCommand* rows, std::size_t count) {
  g_room_rows = rows;
  g_room_count = count;
}

void session_build_table() {
  g_table.assign(std::begin(kCommonRows), std::end(kCommonRows));
  g_table.insert(g_table.end(), g_room_rows, g_room_rows + g_room_count);
  g_tree = ScpiTree{};
  for (std::size_t k = 0; k < g_table.size(); ++k) {
    std::string_view pattern = g_table[k].pattern;
    bool query = !pattern.empty() && pattern.back() == '?';
    if (query) pattern.remove_suffix(1);
    g_tree.add(pattern, static_cast<int>(k), !query, query);
  }
}

void scpi_answer(Session& s, const std::string& text) {
  if (s.any_answer) s.response += ';';
  s.response += text;
  s.any_answer = true;
}

void session_error(Session& s, int code) {
  s.errors.push(code);
  if (code <= -100 && code > -200) s.esr |= 32;       // command error
  else if (code <= -200 && code > -300) s.esr |= 16;  // execution error
  else if (code <= -300 && code > -400) s.esr |= 8;   // device-dependent error
  else if (code <= -400) s.esr |= 4;                  // query error
}

bool scpi_arity(Session& s, const ScpiUnit& u, std::size_t lo, std::size_t hi) {
  if (u.params.size() < lo) {
    session_error(s, kScpiMissingParameter);
    return false;
  }
  if (u.params.size() > hi) {
    session_error(s, kScpiParameterNotAllowed);
    return false;
  }
  return true;
}

bool scpi_number_param(Session& s, const std::string& p, double* v) {
  int err = scpi_number(p, v);
  if (err) session_error(s, err);
  return err == 0;
}

bool scpi_bool_param(Session& s, const std::string& p, bool* v) {
  int err = scpi_bool(p, v);
  if (err) session_error(s, err);
  return err == 0;
}

std::uint64_t scpi_post(Session& s, const RemoteOp& op) {
  s.last_seq = mailbox_post(op);
  return s.last_seq;
}

bool scpi_settled(const Session& s) { return mailbox_done(s.last_seq); }

void session_begin(Session& s, std::string_view line) {
  s.line = g_tree.parse(line);
  s.unit = 0;
  s.stage = 0;
  s.wait_seq = 0;
  s.response.clear();
  s.any_answer = false;
}

bool session_run(Session& s) {
  while (s.unit < s.line.units.size()) {
    // A flood of commands waits for the meter to catch up.
    if (s.stage == 0 && mailbox_full()) return false;
    const ScpiUnit& u = s.line.units[s.unit];
    bool known = u.id >= 0 && static_cast<std::size_t>(u.id) < g_table.size();
    if (!known) session_error(s, kScpiUndefinedHeader);
    else if (g_table[u.id].handler(s, u) == ScpiStep::wait) return false;
    ++s.unit;
    s.stage = 0;
    s.wait_seq = 0;
  }
  if (s.line.error) {
    session_error(s, s.line.error);
    s.line.error = kScpiNoError;
  }
  return true;
}

void session_abandon(Session& s) {
  if (s.unit < s.line.units.size() && s.stage != 0 && s.wait_seq != 0) mailbox_abandon(s.wait_seq);
}
