// The room's SCPI commands: one row and one small handler each. They run on
// the server's thread and reach the meter only through the mailbox.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "app/remote_room.h"
#include "platform/automation/automation.h"
#include "platform/remote/commands.h"
#include "platform/remote/mailbox.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Closes the automatic calibration's last wait for a key.
constexpr std::uint16_t kKeySpace = 0x3920;
constexpr int kSamplesDefault = 10;
constexpr int kSamplesMax = 1000000;

// Written by remote_commands_install and read without a lock in identity_query on the server's
// thread, so it must be set before the server takes commands.
std::string g_identity;

std::string nr1(long long v) { return std::to_string(v); }
std::string flag(bool b) { return b ? "1" : "0"; }

// What arg and value mean depends on the kind: arg is a RemoteUnit for manual_range, a Figure for
// figure and the count of cycles for read; value carries a factor, a capacitance or a switch as 1
// or 0.
RemoteOp op_of(RoomOp kind, int arg = 0, double value = 0) {
  RemoteOp op;
  op.kind = static_cast<int>(kind);
  op.arg = arg;
  op.value = value;
  return op;
}

// The unit whose four digits hold the value (the smallest such).
bool unit_for(double farads, RemoteUnit* unit) {
  // Written as a negation so that NaN is refused along with zero and negative values; infinity
  // needs its own test.
  if (!(farads > 0) || !std::isfinite(farads)) return false;
  // The bounds are exclusive: 4.7e-6 is below 1e-5 and gives nF (4700 nF), while exactly 1e-8
  // would be 10000 pF, five digits, and so also goes to nF. From 1e-2 up the function fails and
  // leaves *unit untouched.
  if (farads < 1e-8) *unit = RemoteUnit::pf;
  else if (farads < 1e-5) *unit = RemoteUnit::nf;
  else if (farads < 1e-2) *unit = RemoteUnit::uf;
  else return false;
  return true;
}

// Full scale of a manual unit: 10,000 of it.
double range_of(RemoteUnit u) {
  switch (u) {
    case RemoteUnit::pf: return 1e-8;
    case RemoteUnit::nf: return 1e-5;
    case RemoteUnit::uf: return 1e-2;
  }
  return 1e-2;
}

// A range parameter: AUTO (when allowed), MINimum, MAXimum, DEFault or a
// capacitance; the range operation it asks for.
bool range_param(Session& s, const std::string& p, bool auto_ok, RemoteOp* op) {
  // auto_ok also settles what DEFault means: automatic range where that is allowed, otherwise the
  // uF range, the same as MAXimum. On a false return the error has been reported and *op is
  // unchanged, so callers just skip the post.
  if (auto_ok && (scpi_word(p, "AUTO") || scpi_word(p, "DEFault"))) {
    *op = op_of(RoomOp::auto_range);
    return true;
  }
  RemoteUnit unit = RemoteUnit::uf;
  int err = kScpiNoError;
  if (scpi_word(p, "MINimum")) {
    unit = RemoteUnit::pf;
  } else if (!scpi_word(p, "MAXimum") && !(!auto_ok && scpi_word(p, "DEFault"))) {
    double v = 0;
    err = scpi_number(p, &v);
    // Words are legal here, so one that is neither a known word nor a number counts as a bad
    // value, not as a wrong type.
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

// A key as SYSTem:KEY takes it: a BIOS code, or a name as --keys writes it.
bool key_param(Session& s, std::string p, std::uint16_t* code) {
  // The size test keeps a lone quote character from serving as both the opening and the closing
  // one.
  if (p.size() >= 2 && (p.front() == '"' || p.front() == '\'') && p.back() == p.front())
    p = p.substr(1, p.size() - 2);
  double v = 0;
  // Numbers are tried before names, so a bare 5 means code 5 and not the key labelled 5.
  if (scpi_number(p, &v) == kScpiNoError) {
    // The value must be whole and fit 16 bits before the cast below; NaN passes both range tests
    // but differs from its own floor. kMailboxAnnounce is refused even though it lies in the
    // range.
    if (v < 1 || v > 0xFFFF || v != std::floor(v) || v == kMailboxAnnounce) {
      session_error(s, kScpiDataOutOfRange);
      return false;
    }
    *code = static_cast<std::uint16_t>(v);
    return true;
  }
  std::vector<ScriptItem> items;
  std::string why;
  // The script parser can yield several items, but one command posts one key, so blanks, longer
  // scripts and items that are not keys are refused.
  if (p.find_first_of(" \t") == std::string::npos && key_script_parse(p, &items, &why) &&
      items.size() == 1 && items[0].kind == ScriptItem::Kind::key) {
    *code = items[0].code;
    return true;
  }
  session_error(s, kScpiIllegalParameterValue);
  return false;
}

// --- Plain forms -----------------------------------------------------------------

// A command without parameters that posts one operation.
template <RoomOp kKind>
ScpiStep post_plain(Session& s, const ScpiUnit& u) {
  if (scpi_arity(s, u, 0, 0)) scpi_post(s, op_of(kKind));
  return ScpiStep::done;
}

// A query of the readout, after this connection's commands.
template <std::string (*kAnswer)(const RemoteReadout&)>
ScpiStep readout_query(Session& s, const ScpiUnit& u) {
  if (!scpi_arity(s, u, 0, 0)) return ScpiStep::done;
  // Until the operations this connection posted are carried out, the readout may still show the
  // state before them. After CONF 1e-6, which selects nF, CONF? has to report the full scale 1e-5
  // and not the earlier range. On wait the handler is entered again from the top, so nothing
  // before this point may have a lasting effect.
  if (!scpi_settled(s)) return ScpiStep::wait;
  scpi_answer(s, kAnswer(mailbox_readout()));
  return ScpiStep::done;
}

// A query of the figures, after this connection's commands.
template <std::string (*kAnswer)(const Figures&)>
ScpiStep figures_query(Session& s, const ScpiUnit& u) {
  if (!scpi_arity(s, u, 0, 0)) return ScpiStep::done;
  if (!scpi_settled(s)) return ScpiStep::wait;
  scpi_answer(s, kAnswer(figures_now()));
  return ScpiStep::done;
}

// ON or OFF for a figure.
template <Figure kWhich>
ScpiStep figure_switch(Session& s, const ScpiUnit& u) {
  bool on = false;
  // The figure travels in arg and the state in value, so all switches share one mailbox operation.
  if (scpi_arity(s, u, 1, 1) && scpi_bool_param(s, u.params[0], &on))
    scpi_post(s, op_of(RoomOp::figure, static_cast<int>(kWhich), on ? 1 : 0));
  return ScpiStep::done;
}

// A capacitance for a figure: less than a farad either way.
template <Figure kWhich>
ScpiStep figure_value(Session& s, const ScpiUnit& u) {
  double v = 0;
  if (!scpi_arity(s, u, 1, 1) || !scpi_number_param(s, u.params[0], &v)) return ScpiStep::done;
  if (std::fabs(v) >= 1.0) session_error(s, kScpiDataOutOfRange);
  else scpi_post(s, op_of(RoomOp::figure, static_cast<int>(kWhich), v));
  return ScpiStep::done;
}

template <Figure kWhich>
ScpiStep figure_clear(Session& s, const ScpiUnit& u) {
  // Clearing needs no value, so it stays at op_of's default of 0.
  if (scpi_arity(s, u, 0, 0)) scpi_post(s, op_of(RoomOp::figure, static_cast<int>(kWhich)));
  return ScpiStep::done;
}

// --- Answers -----------------------------------------------------------------

std::string last_key(const RemoteReadout& r) { return nr1(r.last_key); }
std::string configuration(const RemoteReadout& r) {
  return r.auto_range ? "\"CAP AUTO\"" : "\"CAP " + scpi_nr3(range_of(r.manual_unit)) + "\"";
}
// Gives the manual unit's full scale even while the automatic range is on; range_auto tells which
// of the two applies.
std::string range(const RemoteReadout& r) { return scpi_nr3(range_of(r.manual_unit)); }
std::string range_auto(const RemoteReadout& r) { return flag(r.auto_range); }
std::string factor(const RemoteReadout& r) { return scpi_nr3(r.factor); }

std::string null_on(const Figures& f) { return flag(f.null_on); }
std::string null_auto(const Figures& f) { return flag(f.null_auto); }
std::string null_value(const Figures& f) { return scpi_nr3(f.null_value); }
std::string stats_on(const Figures& f) { return flag(f.stats_on); }
std::string lim_on(const Figures& f) { return flag(f.lim_on); }
std::string lim_lower(const Figures& f) { return scpi_nr3(f.lim_lower); }
std::string lim_upper(const Figures& f) { return scpi_nr3(f.lim_upper); }
// With limit checking off the answer is 0, even if lim_fail is set.
std::string lim_fail(const Figures& f) { return flag(f.lim_on && f.lim_fail); }
std::string stats_count(const Figures& f) { return nr1(static_cast<long long>(f.stats.n)); }
// A statistic of the readings; NaN before the first.
template <double (*kOf)(const Stats&)>
std::string statistic(const Figures& f) {
  // The count is tested before kOf is called, so the st_ functions can rely on at least one
  // reading.
  return scpi_nr3(f.stats.n > 0 ? kOf(f.stats) : kNaN);
}
double st_min(const Stats& st) { return st.min; }
double st_max(const Stats& st) { return st.max; }
double st_mean(const Stats& st) { return st.mean; }
double st_ptp(const Stats& st) { return st.max - st.min; }
double st_sdev(const Stats& st) {
  // Divides by n - 1, the sample deviation: m2 = 2 over 3 readings gives sqrt(2 / 2) = 1. A single
  // reading would divide by zero, hence the 0.
  return st.n > 1 ? std::sqrt(st.m2 / static_cast<double>(st.n - 1)) : 0.0;
}

// --- Commands ------------------------------------------------------------------

ScpiStep identity_query(Session& s, const ScpiUnit& u) {
  if (scpi_arity(s, u, 0, 0)) scpi_answer(s, g_identity);
  return ScpiStep::done;
}

ScpiStep reset(Session& s, const ScpiUnit& u) {
  if (!scpi_arity(s, u, 0, 0)) return ScpiStep::done;
  // The count is set at once, not through the mailbox, so a READ? that follows on this connection
  // already posts 10 cycles; the rest of the reset waits its turn as an operation.
  figures_set_sample_count(kSamplesDefault);
  scpi_post(s, op_of(RoomOp::reset));
  return ScpiStep::done;
}

ScpiStep key(Session& s, const ScpiUnit& u) {
  RemoteOp op;
  // key_param writes straight into op.key, and the kind stays at RemoteOp's default. A refused key
  // leaves nothing posted.
  if (scpi_arity(s, u, 1, 1) && key_param(s, u.params[0], &op.key)) scpi_post(s, op);
  return ScpiStep::done;
}

ScpiStep configure(Session& s, const ScpiUnit& u) {
  RemoteOp op = op_of(RoomOp::auto_range);
  if (!scpi_arity(s, u, 0, 1)) return ScpiStep::done;
  // Without a parameter the automatic range prepared above is posted; the empty test must come
  // first, as params[0] does not exist then.
  if (u.params.empty() || range_param(s, u.params[0], true, &op)) scpi_post(s, op);
  return ScpiStep::done;
}

ScpiStep set_range(Session& s, const ScpiUnit& u) {
  RemoteOp op;
  // Passing false leaves AUTO unrecognised as a word here; switching to the automatic range
  // belongs to set_range_auto.
  if (scpi_arity(s, u, 1, 1) && range_param(s, u.params[0], false, &op)) scpi_post(s, op);
  return ScpiStep::done;
}

ScpiStep set_range_auto(Session& s, const ScpiUnit& u) {
  bool on = false;
  // OFF names no unit, so it posts range_manual and not manual_range, which would need one in arg.
  if (scpi_arity(s, u, 1, 1) && scpi_bool_param(s, u.params[0], &on))
    scpi_post(s, op_of(on ? RoomOp::auto_range : RoomOp::range_manual));
  return ScpiStep::done;
}

ScpiStep fetch_query(Session& s, const ScpiUnit& u) {
  if (!scpi_arity(s, u, 0, 0)) return ScpiStep::done;
  if (!scpi_settled(s)) return ScpiStep::wait;
  // The null is taken off here because the readout holds the indicator's own value. With a finite
  // null, NaN (no reading) and infinity (over range) come through the subtraction unchanged.
  scpi_answer(s, scpi_nr3(mailbox_readout().shown_farads - figures_now().null_in_force()));
  return ScpiStep::done;
}

// READ? and MEASure?: a fresh start, then the reply once the count of
// cycles is in.
ScpiStep await_reading(Session& s) {
  RemoteReply r;
  // Polls without blocking: the server's thread is free between calls, and s.wait_seq picks out
  // the reply to this connection's own operation.
  if (!mailbox_take_reply(s.wait_seq, &r)) return ScpiStep::wait;
  // A stale reply reports an error but still sends its value, so the query gets an answer either
  // way.
  if (r.stale) session_error(s, kScpiDataStale);
  scpi_answer(s, scpi_nr3(r.value));
  return ScpiStep::done;
}

void post_read(Session& s) {
  // The sample count is copied into the operation now, so a later SAMPle:COUNt does not change a
  // read already posted.
  s.wait_seq = scpi_post(s, op_of(RoomOp::read, figures_now().sample_count));
  // Marks the operation as posted. Without it each further call would start the measurement afresh
  // and wait for a newer reply. The handlers rely on stage being 0 when a command begins.
  s.stage = 1;
}

ScpiStep read_query(Session& s, const ScpiUnit& u) {
  if (s.stage == 0) {
    if (!scpi_arity(s, u, 0, 0)) return ScpiStep::done;
    post_read(s);
  }
  return await_reading(s);
}

ScpiStep measure_query(Session& s, const ScpiUnit& u) {
  if (s.stage == 0) {
    RemoteOp op = op_of(RoomOp::auto_range);
    if (!scpi_arity(s, u, 0, 1)) return ScpiStep::done;
    // A bad parameter ends the command before anything is posted, so the measurement under way is
    // not disturbed.
    if (!u.params.empty() && !range_param(s, u.params[0], true, &op)) return ScpiStep::done;
    // The range goes in ahead of the read, so the cycles counted are those after the range change.
    // Its sequence number is dropped: the reply awaited is the read's.
    scpi_post(s, op);
    post_read(s);
  }
  return await_reading(s);
}

ScpiStep sample_count_query(Session& s, const ScpiUnit& u) {
  // No wait for settling is needed, because the count is set directly and not through the mailbox.
  if (scpi_arity(s, u, 0, 0)) scpi_answer(s, nr1(figures_now().sample_count));
  return ScpiStep::done;
}

ScpiStep sample_count(Session& s, const ScpiUnit& u) {
  if (!scpi_arity(s, u, 1, 1)) return ScpiStep::done;
  const std::string& p = u.params[0];
  double v = 0;
  if (scpi_word(p, "MINimum")) v = 1;
  else if (scpi_word(p, "MAXimum")) v = kSamplesMax;
  else if (scpi_word(p, "DEFault")) v = kSamplesDefault;
  else if (!scpi_number_param(s, p, &v)) return ScpiStep::done;
  // The three words pass this test too. A number such as 2.5 is refused, not rounded, and the
  // upper bound keeps the cast to int in range.
  if (v < 1 || v > kSamplesMax || v != std::floor(v)) session_error(s, kScpiDataOutOfRange);
  else figures_set_sample_count(static_cast<int>(v));
  return ScpiStep::done;
}

ScpiStep set_factor(Session& s, const ScpiUnit& u) {
  double v = 0;
  if (!scpi_arity(s, u, 1, 1) || !scpi_number_param(s, u.params[0], &v)) return ScpiStep::done;
  // The negated test catches NaN as well as zero and negative factors, and the upper bound also
  // stops infinity.
  if (!(v > 0) || v > 1e12) session_error(s, kScpiDataOutOfRange);
  else scpi_post(s, op_of(RoomOp::factor, 0, v));
  return ScpiStep::done;
}

ScpiStep calibrate(Session& s, const ScpiUnit& u) {
  RemoteOp op = op_of(RoomOp::calibrate);
  // The calibration ends by waiting for a key; this one is typed for it, so a remote start does
  // not need somebody at the keyboard.
  op.then_key = kKeySpace;
  if (scpi_arity(s, u, 0, 0)) scpi_post(s, op);
  return ScpiStep::done;
}

ScpiStep screen_query(Session& s, const ScpiUnit& u) {
  if (s.stage == 0) {
    if (!scpi_arity(s, u, 0, 0)) return ScpiStep::done;
    RemoteOp op = op_of(RoomOp::screen);
    // Asks for the copy to be made when the operation is taken, so the picture belongs to that
    // moment and not to the later one when the reply is collected.
    op.copy_screen = true;
    s.wait_seq = scpi_post(s, op);
    s.stage = 1;
  }
  RemoteReply r;
  if (!mailbox_take_reply(s.wait_seq, &r)) return ScpiStep::wait;
  std::string png;
  if (!mailbox_screen_png(r, &png)) session_error(s, kScpiDataStale);
  // A block is sent even after a failed conversion, so the client is not left waiting for its
  // answer.
  scpi_answer(s, scpi_block(png));
  return ScpiStep::done;
}

// Brackets mark parts that may be left out, and the capitals are the short form of a word. A
// command and its query are separate rows. The template arguments fix the operation, figure or
// answer at compile time, so each row needs just a plain function; a new statistic takes one st_
// function and one row.
constexpr ScpiCommand kRows[] = {
    {"*IDN?", identity_query},
    {"*RST", reset},
    {"SYSTem:KEY", key},
    {"SYSTem:KEY?", readout_query<last_key>},
    {"CONFigure[:CAPacitance]", configure},
    {"CONFigure?", readout_query<configuration>},
    {"[SENSe:]CAPacitance:RANGe[:UPPer]", set_range},
    {"[SENSe:]CAPacitance:RANGe[:UPPer]?", readout_query<range>},
    {"[SENSe:]CAPacitance:RANGe:AUTO", set_range_auto},
    {"[SENSe:]CAPacitance:RANGe:AUTO?", readout_query<range_auto>},
    {"INITiate[:IMMediate]", post_plain<RoomOp::init>},
    {"ABORt", post_plain<RoomOp::abort>},
    {"FETCh[:CAPacitance]?", fetch_query},
    {"READ?", read_query},
    {"MEASure[:CAPacitance]?", measure_query},
    {"SAMPle:COUNt", sample_count},
    {"SAMPle:COUNt?", sample_count_query},
    {"[SENSe:]CAPacitance:NULL[:STATe]", figure_switch<Figure::null_state>},
    {"[SENSe:]CAPacitance:NULL[:STATe]?", figures_query<null_on>},
    {"[SENSe:]CAPacitance:NULL:VALue", figure_value<Figure::null_value>},
    {"[SENSe:]CAPacitance:NULL:VALue?", figures_query<null_value>},
    {"[SENSe:]CAPacitance:NULL:VALue:AUTO", figure_switch<Figure::null_auto>},
    {"[SENSe:]CAPacitance:NULL:VALue:AUTO?", figures_query<null_auto>},
    {"CALCulate:AVERage[:STATe]", figure_switch<Figure::stats_state>},
    {"CALCulate:AVERage[:STATe]?", figures_query<stats_on>},
    {"CALCulate:AVERage:CLEar", figure_clear<Figure::stats_clear>},
    {"CALCulate:AVERage:MINimum?", figures_query<statistic<st_min>>},
    {"CALCulate:AVERage:MAXimum?", figures_query<statistic<st_max>>},
    {"CALCulate:AVERage:AVERage?", figures_query<statistic<st_mean>>},
    {"CALCulate:AVERage:SDEViation?", figures_query<statistic<st_sdev>>},
    {"CALCulate:AVERage:PTPeak?", figures_query<statistic<st_ptp>>},
    {"CALCulate:AVERage:COUNt?", figures_query<stats_count>},
    {"CALCulate:LIMit:LOWer[:DATA]", figure_value<Figure::lim_lower>},
    {"CALCulate:LIMit:LOWer[:DATA]?", figures_query<lim_lower>},
    {"CALCulate:LIMit:UPPer[:DATA]", figure_value<Figure::lim_upper>},
    {"CALCulate:LIMit:UPPer[:DATA]?", figures_query<lim_upper>},
    {"CALCulate:LIMit[:STATe]", figure_switch<Figure::lim_state>},
    {"CALCulate:LIMit[:STATe]?", figures_query<lim_on>},
    {"CALCulate:LIMit:FAIL?", figures_query<lim_fail>},
    {"CALCulate:LIMit:CLEar", figure_clear<Figure::lim_clear>},
    {"CALibration:FACTor", set_factor},
    {"CALibration:FACTor?", readout_query<factor>},
    {"CALibration:AUTO", calibrate},
    {"HCOPy:SDUMp:DATA?", screen_query},
};

}  // namespace

// The identity is complete before the rows are handed over. Its four comma-separated fields are
// maker, model, serial number and version, with 0 standing for no serial number.
void remote_commands_install(const std::string& version) {
  g_identity = "tovraks,capacitance meter,0," + version;
  remote_set_commands(kRows, std::size(kRows));
}
