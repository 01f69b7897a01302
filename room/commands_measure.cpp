// The measurement commands: range, INITiate, FETCh?, READ?, MEASure? and the sample count.
#include <cmath>
#include <cstdint>
#include <string>

#include "room/commands.h"
#include "platform/mailbox/mailbox.h"

namespace room {
namespace {

// The unit whose four digits hold the value (the smallest such).
bool unit_for(double farads, ManualUnit* unit) {
  if (!(farads > 0) || !std::isfinite(farads)) return false;
  if (farads < 1e-8)
    *unit = ManualUnit::pf;
  else if (farads < 1e-5)
    *unit = ManualUnit::nf;
  else if (farads < 1e-2)
    *unit = ManualUnit::uf;
  else
    return false;
  return true;
}

// A range parameter: AUTO (when allowed), MINimum, MAXimum, DEFault or a
// capacitance; the range operation it asks for.
bool range_param(Session& s, const std::string& p, bool auto_ok, MailboxOp* op) {
  if (auto_ok && (scpi_word(p, "AUTO") || scpi_word(p, "DEFault"))) {
    *op = op_of(RoomOp::auto_range);
    return true;
  }
  ManualUnit unit = ManualUnit::uf;
  int err = kScpiNoError;
  if (scpi_word(p, "MINimum")) {
    unit = ManualUnit::pf;
  } else if (!scpi_word(p, "MAXimum") && !(!auto_ok && scpi_word(p, "DEFault"))) {
    double v = 0;
    err = scpi_number(p, &v);
    if (err == kScpiDataTypeError) err = kScpiIllegalParameterValue;
    if (!err && !unit_for(v, &unit)) err = kScpiDataOutOfRange;
  }
  if (err) {
    session_error(s, err);
    return false;
  }
  *op = op_of(RoomOp::manual_range, static_cast<int>(unit));
  return true;
}

// The reply to a measurement: its mean, or none with -230 when measuring
// stopped before its count was in.
ScpiStep await_reading(Session& s, std::uint64_t seq) {
  MailboxReply r;
  if (!mailbox_take_reply(seq, &r)) return ScpiStep::wait;
  if (r.stale)
    no_reading(s, kScpiDataStale, "measuring stopped before the count was in");
  else
    scpi_answer(s, scpi_nr3(r.value));
  return ScpiStep::done;
}

// Starts SAMPle:COUNt cycles afresh; their mean is the reply.
std::uint64_t post_read(Session& s) {
  return scpi_post(s, op_of(RoomOp::read, figures_now().sample_count));
}

}  // namespace

double range_of(ManualUnit u) {
  switch (u) {
    case ManualUnit::pf: return 1e-8;
    case ManualUnit::nf: return 1e-5;
    case ManualUnit::uf: return 1e-2;
  }
  return 1e-2;
}

// CONFigure[:CAPacitance] [<range>|AUTO|DEF[,<resolution>|DEF|MIN|MAX]], as
// MEASure? takes them.
ScpiStep configure(Session& s, const ScpiUnit& u) {
  MailboxOp op = op_of(RoomOp::auto_range);
  double resolution = 0;
  if (!scpi_arity(s, u, 0, 2)) return ScpiStep::done;
  if (!u.params.empty() && !range_param(s, u.params[0], true, &op)) return ScpiStep::done;
  if (u.params.size() == 2 && !scpi_numeric_param(s, u.params[1], kResolution, &resolution))
    return ScpiStep::done;
  if (may_post(s)) scpi_post(s, op);
  return ScpiStep::done;
}

ScpiStep set_range(Session& s, const ScpiUnit& u) {
  MailboxOp op;
  if (scpi_arity(s, u, 1, 1) && range_param(s, u.params[0], false, &op) && may_post(s))
    scpi_post(s, op);
  return ScpiStep::done;
}

ScpiStep set_range_auto(Session& s, const ScpiUnit& u) {
  bool on = false;
  if (scpi_arity(s, u, 1, 1) && scpi_bool_param(s, u.params[0], &on) && may_post(s))
    scpi_post(s, op_of(on ? RoomOp::auto_range : RoomOp::range_manual));
  return ScpiStep::done;
}

// INITiate: a measurement that *OPC?, *WAI and FETCh? wait for.
ScpiStep initiate(Session& s, const ScpiUnit& u) {
  if (!scpi_arity(s, u, 0, 0) || !may_post(s)) return ScpiStep::done;
  if (s.measure_seq) mailbox_abandon(s.measure_seq);
  s.measure_seq = post_read(s);
  return ScpiStep::done;
}

ScpiStep fetch_query(Session& s, const ScpiUnit& u) {
  if (!scpi_arity(s, u, 0, 0)) return ScpiStep::done;
  if (!scpi_settled(s)) return ScpiStep::wait;
  if (s.measure_seq) {
    const std::uint64_t seq = s.measure_seq;
    s.measure_seq = 0;
    return await_reading(s, seq);
  }
  const MailboxReadout r = mailbox_readout();
  if (!r.panel)
    no_reading(s, kScpiSettingsConflict, "no reading " + phase_words(r));
  else if (!r.fresh)
    no_reading(s, kScpiDataStale, "no reading since the reset or range change");
  else
    scpi_answer(s, scpi_nr3(r.shown_farads - figures_now().null_in_force()));
  return ScpiStep::done;
}

// READ? and MEASure?: a fresh start, then the reply once the count of
// cycles is in.
ScpiStep read_query(Session& s, const ScpiUnit& u) {
  if (s.stage == 0) {
    if (!scpi_arity(s, u, 0, 0)) return ScpiStep::done;
    if (!may_post(s)) {
      scpi_answer(s, scpi_nr3(kNaN));
      return ScpiStep::done;
    }
    s.wait_seq = post_read(s);
    s.stage = 1;
  }
  return await_reading(s, s.wait_seq);
}

// MEASure[:CAPacitance]? [<range>|AUTO|DEF[,<resolution>|DEF|MIN|MAX]]: the
// resolution is the range's own (four digits of its unit), so any valid one
// is taken.
ScpiStep measure_query(Session& s, const ScpiUnit& u) {
  if (s.stage == 0) {
    MailboxOp op = op_of(RoomOp::auto_range);
    double resolution = 0;
    if (!scpi_arity(s, u, 0, 2)) return ScpiStep::done;
    if (!u.params.empty() && !range_param(s, u.params[0], true, &op)) return ScpiStep::done;
    if (u.params.size() == 2 && !scpi_numeric_param(s, u.params[1], kResolution, &resolution))
      return ScpiStep::done;
    if (!may_post(s)) {
      scpi_answer(s, scpi_nr3(kNaN));
      return ScpiStep::done;
    }
    scpi_post(s, op);
    s.wait_seq = post_read(s);
    s.stage = 1;
  }
  return await_reading(s, s.wait_seq);
}

ScpiStep sample_count_query(Session& s, const ScpiUnit& u) {
  if (scpi_arity(s, u, 0, 0)) scpi_answer(s, nr1(figures_now().sample_count));
  return ScpiStep::done;
}

ScpiStep sample_count(Session& s, const ScpiUnit& u) {
  double v = 0;
  if (scpi_arity(s, u, 1, 1) && scpi_numeric_param(s, u.params[0], kSamples, &v))
    figures_set_sample_count(static_cast<int>(v));
  return ScpiStep::done;
}

}  // namespace room
