// The command table and a line's run through it.
#include <cmath>
#include <string>
#include <vector>

#include "platform/net/net.h"
#include "platform/remote/commands.h"
#include "platform/remote/mailbox.h"
#include "platform/remote/private/session.h"
#include "platform/remote/remote.h"
#include "platform/remote/status.h"

namespace {

// Only the pointer is kept, so the rows must stay valid until session_build_table has copied them.
const ScpiCommand* g_room_rows = nullptr;
std::size_t g_room_count = 0;
std::vector<ScpiCommand> g_table;  // the common rows, then the room's
ScpiTree g_tree;
std::string g_token;

ScpiStep token_command(Session& s, const ScpiUnit& u) {
  if (!scpi_arity(s, u, 1, 1)) return ScpiStep::done;
  std::string given = u.params[0];
  // The parser leaves quotes on a string. The size test keeps a lone quote from counting as both
  // its opening and its closing one.
  if (given.size() >= 2 && (given.front() == '"' || given.front() == '\'') && given.back() == given.front())
    given = given.substr(1, given.size() - 2);
  // Each attempt replaces the last result, so a wrong token also takes back an earlier acceptance.
  s.token_given = net_same_token(given, g_token);
  if (!s.token_given) session_error(s, kScpiCommandProtected, "not this meter's token");
  return ScpiStep::done;
}

constexpr ScpiCommand kTokenRow{"SYSTem:TOKen", token_command};

// Beyond loopback nothing but the token is taken before the token.
bool refused(Session& s, const ScpiCommand& row) {
  // The row is recognised by its handler, so the token command itself gets through before the
  // token is given.
  if (!s.beyond_loopback || s.token_given || row.handler == token_command) return false;
  session_error(s, kScpiCommandProtected, "the token first, from beyond loopback");
  return true;
}

}  // namespace

void remote_set_token(const std::string& token) { g_token = token; }
const std::string& remote_token() { return g_token; }

void remote_set_commands(const ScpiCommand* rows, std::size_t count) {
  g_room_rows = rows;
  g_room_count = count;
}

void session_build_table() {
  // A row's index in g_table is its id in the tree, so the table must not be reordered without
  // building the tree anew. The tree searches in this order, so a common row wins over a later one
  // with the same header and form.
  g_table.assign(kCommonRows, kCommonRows + kCommonRowCount);
  g_table.push_back(kTokenRow);
  g_table.insert(g_table.end(), g_room_rows, g_room_rows + g_room_count);
  g_tree = ScpiTree{};
  for (std::size_t k = 0; k < g_table.size(); ++k) {
    std::string_view pattern = g_table[k].pattern;
    // Each row has one form only; a header that can be both set and queried needs two rows.
    bool query = !pattern.empty() && pattern.back() == '?';
    if (query) pattern.remove_suffix(1);
    g_tree.add(pattern, static_cast<int>(k), !query, query);
  }
}

void scpi_answer(Session& s, const std::string& text) {
  // The flag, not the response's length, decides on the separator, so an empty first answer still
  // gets its semicolon.
  if (s.any_answer) s.response += ';';
  s.response += text;
  s.any_answer = true;
}

// The session is not used: errors go to the one instrument status, not to a record of each
// connection.
void session_error(Session&, int code, std::string_view detail) { instrument_status().error(code, detail); }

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
  if (err) session_error(s, err, p);
  return err == 0;
}

bool scpi_numeric_param(Session& s, const std::string& p, const ScpiNumeric& rule, double* v) {
  int err = scpi_numeric(p, rule, v);
  if (err) session_error(s, err, p);
  return err == 0;
}

bool scpi_bool_param(Session& s, const std::string& p, bool* v) {
  int err = scpi_bool(p, v);
  if (err) session_error(s, err, p);
  return err == 0;
}

std::uint64_t scpi_post(Session& s, const RemoteOp& op) {
  // Only the newest number is kept; scpi_settled asks the mailbox about that one.
  s.last_seq = mailbox_post(op);
  return s.last_seq;
}

bool scpi_settled(const Session& s) {
  // A measure_seq of 0 means that no measurement is outstanding.
  return mailbox_done(s.last_seq) && (s.measure_seq == 0 || mailbox_has_reply(s.measure_seq));
}

// last_seq and measure_seq are left alone, because operations of earlier lines may still be under
// way.
void session_begin(Session& s, std::string_view line) {
  s.line = g_tree.parse(line);
  s.unit = 0;
  s.stage = 0;
  s.wait_seq = 0;
  s.response.clear();
  s.any_answer = false;
}

namespace {

bool run_units(Session& s) {
  // A handler that returns wait leaves s.unit where it is, so the next call enters the same unit
  // again with its stage and wait_seq kept. The full-mailbox and answer-size checks apply only at
  // stage 0, before a unit has begun.
  while (s.unit < s.line.units.size()) {
    // A flood of commands waits for the meter to catch up.
    if (s.stage == 0 && mailbox_full()) return false;
    if (s.stage == 0 && s.answer_cap != 0 && s.response.size() >= s.answer_cap) {
      // Answers are bounded as they grow, not only between lines.
      session_error(s, kScpiInputOverrun, "the answers to one message grew too long");
      // Drops the remaining units, and with the line below also a pending parse error, so this
      // message reports only the overrun.
      s.unit = s.line.units.size();
      s.line.error = kScpiNoError;
      break;
    }
    const ScpiUnit& u = s.line.units[s.unit];
    bool known = u.id >= 0 && static_cast<std::size_t>(u.id) < g_table.size();
    if (!known) session_error(s, kScpiUndefinedHeader);
    else if (!refused(s, g_table[u.id]) && g_table[u.id].handler(s, u) == ScpiStep::wait) return false;
    ++s.unit;
    s.stage = 0;
    s.wait_seq = 0;
  }
  // Reported after the units before it have run, which keeps errors in message order, then cleared
  // so that another run does not report it twice.
  if (s.line.error) {
    session_error(s, s.line.error, s.line.detail);
    s.line.error = kScpiNoError;
  }
  return true;
}

}  // namespace

bool session_run(Session& s) {
  // The units carried out in one pass reach the meter together.
  mailbox_hold();
  bool done = run_units(s);
  // Released on a wait as well: the unit may be waiting for an operation posted in this very pass.
  mailbox_release();
  return done;
}

bool session_waits_for_answer(const Session& s) {
  // True only when the unit the run stopped at is a query; a waiting command does not count.
  return s.unit < s.line.units.size() && s.line.units[s.unit].query;
}

void session_interrupt(Session& s) {
  // Must come before the line and wait_seq are cleared, as both tell whether a begun unit still
  // awaits a reply. Unlike session_abandon, this leaves measure_seq outstanding.
  if (s.unit < s.line.units.size() && s.stage != 0 && s.wait_seq != 0) mailbox_abandon(s.wait_seq);
  session_error(s, kScpiQueryInterrupted, "a new message before the answer was read");
  s.line = ScpiLine{};
  s.unit = 0;
  s.stage = 0;
  s.wait_seq = 0;
  s.response.clear();
  s.any_answer = false;
}

void session_abandon(Session& s) {
  if (s.unit < s.line.units.size() && s.stage != 0 && s.wait_seq != 0) mailbox_abandon(s.wait_seq);
  // A measurement outlives the line that started it, so it is given up separately from the current
  // unit's wait.
  if (s.measure_seq != 0) mailbox_abandon(s.measure_seq);
  s.measure_seq = 0;
}
