// The command table and a line's run through it.
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net/net.h"
#include "platform/scpi/commands.h"
#include "platform/scpi/exchange.h"
#include "platform/mailbox/mailbox.h"
#include "platform/scpi/private/session.h"
#include "platform/scpi/server.h"
#include "platform/scpi/status.h"

namespace {

const ScpiCommand* g_room_rows = nullptr;
std::size_t g_room_count = 0;
// Row order is common rows, token row, room rows. With the 32 rows of kCommonRows the token row
// gets index 32 and the room's start at 33.
std::vector<ScpiCommand> g_table;  // the common rows, then the room's
// By row: taken from a stranger before the token (identity, its own errors);
// answers arbitrary ASCII that only the message's end ends (*IDN?).
std::vector<bool> g_open, g_indefinite;
// The ids it hands out are row indexes into g_table, g_open and g_indefinite, so all four have to
// be rebuilt together; a stale id would run another row's handler.
ScpiTree g_tree;
std::string g_token;
bool g_token_made = true;

// The comparison's result is assigned, not or-ed in, so a wrong token also takes back the access
// an earlier right one gave this session.
ScpiStep token_command(Session& s, const ScpiUnit& u) {
  if (!scpi_arity(s, u, 1, 1)) return ScpiStep::done;
  std::string given = u.params[0];
  // One matching pair of quotes is removed: "abc" with its quotes is 5 characters and substr(1, 3)
  // leaves abc. The size check comes first because front() needs a non-empty string and a lone
  // quote would match itself.
  if (given.size() >= 2 && (given.front() == '"' || given.front() == '\'') && given.back() == given.front())
    given = given.substr(1, given.size() - 2);
  s.token_given = net_same_token(given, g_token);
  if (!s.token_given) session_error(s, kScpiCommandProtected, "not this meter's token");
  return ScpiStep::done;
}

constexpr ScpiCommand kTokenRow{"SYSTem:TOKen", token_command};

// Beyond loopback nothing but the token, the identity and the stranger's
// own errors is taken before the token.
bool refused(Session& s, std::size_t row) {
  if (!session_is_stranger(s) || g_open[row]) return false;
  session_error(s, kScpiCommandProtected, "the token first, from beyond loopback");
  // Only a flag here: run_units turns it into a single count in refused_lines, so a line with
  // three refused units counts once.
  s.any_refused = true;
  return true;
}

// Compares the exact spelling of the table's patterns, brackets and '?' included. A pattern
// respelled in its row but not here would be closed to strangers.
bool open_to_strangers(std::string_view pattern) {
  for (std::string_view p : {"SYSTem:TOKen", "*IDN?", "SYSTem:ERRor[:NEXT]?", "SYSTem:ERRor:COUNt?",
                             "SYSTem:ERRor:ALL?"})
    if (pattern == p) return true;
  return false;
}

}  // namespace

void scpi_set_access_token(const std::string& token, bool made) {
  g_token = token;
  g_token_made = made;
}
const std::string& scpi_access_token() { return g_token; }
std::string scpi_access_token_said() {
  return g_token_made ? "; token " + g_token : "; the token is the --remote-token file's";
}

// Keeps the pointer only; session_build_table copies the rows later, so the array must live at
// least until then.
void scpi_set_commands(const ScpiCommand* rows, std::size_t count) {
  g_room_rows = rows;
  g_room_count = count;
}

void session_build_table() {
  // Built once for the rows installed: every front end's threads open
  // exchanges, and none may see the table change beneath it.
  static std::mutex mu;
  static const ScpiCommand* built_rows = nullptr;
  static std::size_t built_count = 0;
  static bool built = false;
  std::lock_guard<std::mutex> lock(mu);
  // Rows are recognised by address and count, not by content: an array edited in place with the
  // same count does not cause a rebuild.
  if (built && built_rows == g_room_rows && built_count == g_room_count) return;
  built = true;
  built_rows = g_room_rows;
  built_count = g_room_count;
  g_table.assign(kCommonRows, kCommonRows + kCommonRowCount);
  g_table.push_back(kTokenRow);
  g_table.insert(g_table.end(), g_room_rows, g_room_rows + g_room_count);
  g_tree = ScpiTree{};
  g_open.assign(g_table.size(), false);
  g_indefinite.assign(g_table.size(), false);
  for (std::size_t k = 0; k < g_table.size(); ++k) {
    std::string_view pattern = g_table[k].pattern;
    // Tested while the pattern still has its '?', as both this list and the *IDN? comparison spell
    // it.
    g_open[k] = open_to_strangers(pattern);
    g_indefinite[k] = pattern == "*IDN?";
    // A command and its query are separate rows under one header: "*ESE" adds *ESE for setting,
    // and "*ESE?" adds the same header, its '?' cut off, for querying with another id.
    bool query = !pattern.empty() && pattern.back() == '?';
    if (query) pattern.remove_suffix(1);
    g_tree.add(pattern, static_cast<int>(k), !query, query);
  }
}

void scpi_answer(Session& s, const std::string& text) {
  if (s.answers_overflowed) return;
  // The 2 leaves room for the ';' put before a further answer and for one byte more.
  if (s.response.size() + text.size() + 2 > kScpiAnswerBytes) {
    // The rest of the line is dropped (run_units): one line cannot make
    // the answers grow without bound.
    s.answers_overflowed = true;
    session_error(s, kScpiInputOverrun, "the answers to one message passed 64 KiB");
    return;
  }
  if (s.any_answer) s.response += ';';
  s.response += text;
  s.any_answer = true;
}

// The queue is chosen when the error occurs: a stranger's errors stay in its session and leave the
// shared queue and event bits alone; once its token is accepted, later ones go to the instrument.
void session_error(Session& s, int code, std::string_view detail) {
  if (session_is_stranger(s))
    s.own_errors.push(code, detail);
  else
    instrument_status().error(code, detail);
}

// Both bounds are inclusive. On false the error is already recorded, so a handler just returns
// done; with 1, 1 an empty list is a missing parameter and two are one too many.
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

// last_seq follows the newest operation posted; *OPC, *OPC? and *WAI measure completion against
// it, so a handler posting past this function would not be waited for.
std::uint64_t scpi_post(Session& s, const MailboxOp& op) {
  s.last_seq = mailbox_post(op);
  return s.last_seq;
}

// A measure_seq of 0 means that no measurement is outstanding; otherwise its reply must have
// arrived too.
bool scpi_settled(const Session& s) {
  return mailbox_done(s.last_seq) && (s.measure_seq == 0 || mailbox_has_reply(s.measure_seq));
}

// Needs the tree from session_build_table. Only the state of one line is reset: last_seq,
// measure_seq and the *OPC fields span lines, so *OPC? still waits for what an earlier line
// posted.
void session_begin(Session& s, std::string_view line) {
  s.line = g_tree.parse(line);
  s.unit = 0;
  s.stage = 0;
  s.wait_seq = 0;
  s.response.clear();
  s.any_answer = false;
  s.indefinite_answered = false;
  s.answers_overflowed = false;
  s.any_refused = false;
}

namespace {

// False means that the line is held up: unit and stage stay as they are, and the next call resumes
// at the same unit. True means that the line is finished, with or without errors.
bool run_units(Session& s) {
  while (s.unit < s.line.units.size() && !s.answers_overflowed) {
    // A flood of commands waits for the meter to catch up.
    if (s.stage == 0 && mailbox_full()) return false;
    const ScpiUnit& u = s.line.units[s.unit];
    // Checked before the id indexes any table; an id that is negative or past the end is reported
    // as an undefined header.
    bool known = u.id >= 0 && static_cast<std::size_t>(u.id) < g_table.size();
    if (s.stage == 0 && u.query && s.indefinite_answered) {
      // *IDN?'s answer ends only with the message: nothing may follow it.
      session_error(s, kScpiQueryAfterIndefinite);
      // The parser's own error is dropped along with the remaining units, so this line does not
      // report a second one below.
      s.line.error = kScpiNoError;
      s.unit = s.line.units.size();
      break;
    }
    if (!known) {
      session_error(s, kScpiUndefinedHeader);
    } else if (!refused(s, static_cast<std::size_t>(u.id))) {
      // On wait the handler is called again from its top in a later pass, so it must not repeat
      // work it has already done.
      if (g_table[u.id].handler(s, u) == ScpiStep::wait) return false;
      if (g_indefinite[u.id] && s.any_answer) s.indefinite_answered = true;
    }
    // Refused and undefined units get here as well: one bad unit does not stop those after it.
    ++s.unit;
    s.stage = 0;
    s.wait_seq = 0;
  }
  if (s.answers_overflowed) s.line.error = kScpiNoError;
  // The parser's error is reported after the units have run, which keeps the error queue in the
  // order of the line, and is then cleared so that it is reported once.
  if (s.line.error) {
    session_error(s, s.line.error, s.line.detail);
    s.line.error = kScpiNoError;
  }
  if (s.any_refused) ++s.refused_lines;
  s.any_refused = false;
  return true;
}

}  // namespace

bool session_run(Session& s) {
  // The units carried out in one pass reach the meter together.
  mailbox_hold();
  // run_units has several ways out; collecting its result first makes the release follow each of
  // them, a waiting unit included.
  bool done = run_units(s);
  mailbox_release();
  return done;
}

// True while the unit the line has stopped at is a query; false once all units are through.
bool session_waits_for_answer(const Session& s) {
  return s.unit < s.line.units.size() && s.line.units[s.unit].query;
}

void session_interrupt(Session& s) {
  // Only a unit that has begun (stage not 0) and noted a sequence number has something in the
  // mailbox to give up.
  if (s.unit < s.line.units.size() && s.stage != 0 && s.wait_seq != 0) mailbox_abandon(s.wait_seq);
  session_error(s, kScpiQueryInterrupted, "a new message before the answer was read");
  // With no units left, nothing of the old message can resume, and the partly built response goes
  // too. measure_seq is kept, unlike in session_abandon.
  s.line = ScpiLine{};
  s.unit = 0;
  s.stage = 0;
  s.wait_seq = 0;
  s.response.clear();
  s.any_answer = false;
}

void session_abandon(Session& s) {
  if (s.unit < s.line.units.size() && s.stage != 0 && s.wait_seq != 0) mailbox_abandon(s.wait_seq);
  if (s.measure_seq != 0) mailbox_abandon(s.measure_seq);
  s.measure_seq = 0;
}
