// The SCPI front end's command table: rows {pattern, handler}, one small
// handler each, installed from above by the room that knows the instrument
// (scpi_set_commands), beside the IEEE 488.2 common commands that live
// here (status, error queue, *OPC, *WAI).
//
// A pattern is the header as SCPI manuals write it, "[SENSe:]CAPacitance:
// NULL[:STATe]"; a pattern ending in '?' is the query form, and the set form
// and the query form of one header are two rows. A handler runs on the
// server's thread for one unit of a line: it answers (scpi_answer), records
// errors (session_error), posts operations to the meter (scpi_post) and
// reads the mailbox (platform/mailbox/mailbox.h). It never touches the
// meter's state. When it must wait for the meter it returns
// ScpiStep::wait; it is called again for the same unit when the meter moves
// on, with what it kept in the session's stage and wait_seq.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/mailbox/mailbox.h"
#include "platform/scpi/scpi.h"

// One connection's SCPI state and the line being carried out. The error
// queue and the status registers are the instrument's, shared by every
// connection (platform/scpi/status.h).
struct Session {
  std::uint64_t last_seq = 0;     // newest operation this connection sent
  std::uint64_t opc_seq = 0;      // *OPC: set the OPC bit once this is done
  bool opc_armed = false;
  ScpiLine line;
  std::size_t unit = 0;
  // A waiting handler's own progress: 0 on its first call.
  int stage = 0;
  std::uint64_t wait_seq = 0;     // the operation whose reply it waits for
  // INITiate's measurement: *OPC?, *WAI and FETCh? wait for its reply.
  std::uint64_t measure_seq = 0;
  std::string response;           // this line's answers so far, ';' between them
  bool any_answer = false;
  bool answer_waiting = false;    // an earlier line's answer not yet sent
  // A client beyond loopback: every unit but SYSTem:TOKen, *IDN? and the
  // error queries is refused with -203 Command protected until it gives the
  // meter's token. Until then its errors are its own, never the instrument's.
  bool beyond_loopback = false;
  bool token_given = false;
  ScpiErrorQueue own_errors;
  int refused_lines = 0;  // lines with a unit refused for want of the token
  // This line: *IDN?'s answer given (another query after it is -440), and
  // its answers over kScpiAnswerBytes (the rest dropped).
  bool indefinite_answered = false;
  bool answers_overflowed = false;
  bool any_refused = false;
};

// The errors a session records go to the instrument's queue, or to its own
// while it is a stranger without the token.
inline bool session_is_stranger(const Session& s) { return s.beyond_loopback && !s.token_given; }

enum class ScpiStep { done, wait };
using ScpiHandler = ScpiStep (*)(Session& s, const ScpiUnit& u);

struct ScpiCommand {
  const char* pattern;
  ScpiHandler handler;
};

// The rows every instrument has (status_commands.cpp).
extern const ScpiCommand kCommonRows[];
extern const std::size_t kCommonRowCount;

// The room's rows, before the server starts; the table must outlive it.
void scpi_set_commands(const ScpiCommand* rows, std::size_t count);

// --- For handlers --------------------------------------------------------------
void scpi_answer(Session& s, const std::string& text);
// An error: the instrument's queue and event status, with what it was
// found in.
void session_error(Session& s, int code, std::string_view detail = {});
// The unit has between lo and hi parameters; else the error is recorded.
bool scpi_arity(Session& s, const ScpiUnit& u, std::size_t lo, std::size_t hi);
// A parameter parsed, or its error recorded.
bool scpi_number_param(Session& s, const std::string& p, double* v);
// A setting's parameter (MIN, MAX, DEF or a number in its unit, in range).
bool scpi_numeric_param(Session& s, const std::string& p, const ScpiNumeric& rule, double* v);
bool scpi_bool_param(Session& s, const std::string& p, bool* v);
// Posts an operation as this connection's newest.
std::uint64_t scpi_post(Session& s, const MailboxOp& op);
// This connection's operations are all carried out, and the measurement
// it started, if any, is complete.
bool scpi_settled(const Session& s);
