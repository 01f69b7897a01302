// The room's SCPI table, the forms its rows share, and the system, calibration and screen commands.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "room/commands.h"
#include "room/room.h"
#include "platform/scpi/commands.h"
#include "platform/scpi/keys.h"
#include "platform/mailbox/mailbox.h"
#include "state/state.h"

namespace room {
namespace {

// Closes the automatic calibration's last wait for a key.
constexpr std::uint16_t kKeySpace = 0x3920;

// Empty until room_commands_install fills it. It is a plain string without a lock, so it must be
// set before any session can ask *IDN?.
std::string g_identity;
// HCOPy:SDUMp:DATA:FORMat BMP: every front end's threads read it.
std::atomic<bool> g_screen_bmp{false};

std::string flag(bool b) { return b ? "1" : "0"; }

// A key as SYSTem:KEY names it (platform/scpi/keys.h), or a raw code.
template <int (*kParse)(std::string_view, std::uint16_t*)>
bool key_param(Session& s, const std::string& p, std::uint16_t* code) {
  // kParse returns a SCPI error number and fills code. On an error the parameter's own text
  // becomes the detail, and the caller must not use code.
  int err = kParse(p, code);
  if (err) session_error(s, err, p);
  return err == kScpiNoError;
}

}  // namespace

// Where the program is, as the state query names it.
std::string phase_name(const MailboxReadout& r) {
  // The phase arrives as a plain number. Only the panel needs a second look, since r.measuring
  // splits it into MEASURING and STOPPED.
  switch (static_cast<Phase>(r.phase)) {
    case Phase::starting: return "STARTING";
    case Phase::port_prompt: return "PROMPT";
    case Phase::question: return "QUESTION";
    case Phase::help: return "HELP";
    case Phase::calibrating: return "CALIBRATING";
    case Phase::panel: return r.measuring ? "MEASURING" : "STOPPED";
  }
  // Reached only by a number that matches no phase.
  return "STARTING";
}

// Where the program is, in words, for an error's detail.
std::string phase_words(const MailboxReadout& r) {
  // Same cases as phase_name, so a new phase belongs in both. The words end may_post's detail, as
  // in "not at the panel: calibrating".
  switch (static_cast<Phase>(r.phase)) {
    case Phase::starting: return "starting";
    case Phase::port_prompt: return "at the port prompt";
    case Phase::question: return "at the calibration question";
    case Phase::help: return "on the help page";
    case Phase::calibrating: return "calibrating";
    case Phase::panel: return r.measuring ? "measuring" : "stopped";
  }
  return "starting";
}

// An operation goes to the meter where its loop will carry it out: at the
// panel, or while keys are on their way that may lead there (this
// connection's own, the key script's). Elsewhere it is refused at once with
// -221, as nothing would carry it out.
bool may_post(Session& s) {
  // Checked before the readout, which may still show the old state. A client that sends the key
  // leading to the panel and then a setting gets the setting accepted, though the readout still
  // says PROMPT.
  if (!mailbox_done(s.last_seq) || mailbox_keys_coming()) return true;
  const MailboxReadout r = mailbox_readout();
  if (r.panel) return true;
  session_error(s, kScpiSettingsConflict, "not at the panel: " + phase_words(r));
  return false;
}

// A reading that cannot be had is answered as none (SCPI's not-a-number),
// with the error that says why, so that a client waits for nothing.
void no_reading(Session& s, int error, const std::string& detail) {
  // Both steps are needed: the error gives the reason, and the answer keeps the count of answers
  // equal to the count of queries.
  session_error(s, error, detail);
  scpi_answer(s, scpi_nr3(kNaN));
}

namespace {

// --- Plain forms -----------------------------------------------------------------

// A command without parameters that posts one operation.
template <RoomOp kKind>
ScpiStep post_plain(Session& s, const ScpiUnit& u) {
  // The order of the tests matters. A wrong parameter count is reported alone, and may_post, which
  // queues an error of its own, runs only for a well-formed command. A refused command is finished
  // too, hence done either way.
  if (scpi_arity(s, u, 0, 0) && may_post(s)) scpi_post(s, op_of(kKind));
  return ScpiStep::done;
}

// A query of the readout, after this connection's commands.
template <std::string (*kAnswer)(const MailboxReadout&)>
ScpiStep readout_query(Session& s, const ScpiUnit& u) {
  // A handler that returns wait is called again with the same unit, so nothing before the wait may
  // have a lasting effect. The readout is read only once settled, so a factor set just before
  // CALibration:FACTor? is the one answered.
  if (!scpi_arity(s, u, 0, 0)) return ScpiStep::done;
  if (!scpi_settled(s)) return ScpiStep::wait;
  scpi_answer(s, kAnswer(mailbox_readout()));
  return ScpiStep::done;
}

// A query of the figures, after this connection's commands.
template <std::string (*kAnswer)(const Figures&)>
ScpiStep figures_query(Session& s, const ScpiUnit& u) {
  // Same waiting rule as readout_query. The figures are set through posted operations too, so
  // reading them earlier could answer with the value from before this connection's own command.
  if (!scpi_arity(s, u, 0, 0)) return ScpiStep::done;
  if (!scpi_settled(s)) return ScpiStep::wait;
  scpi_answer(s, kAnswer(figures_now()));
  return ScpiStep::done;
}

// ON or OFF for a figure.
template <Figure kWhich>
ScpiStep figure_switch(Session& s, const ScpiUnit& u) {
  // The switch travels as 1 or 0 in the same slot where figure_value puts a capacitance; kWhich
  // tells the receiver how to read it.
  bool on = false;
  if (scpi_arity(s, u, 1, 1) && scpi_bool_param(s, u.params[0], &on) && may_post(s))
    scpi_post(s, op_of(RoomOp::figure, static_cast<int>(kWhich), on ? 1 : 0));
  return ScpiStep::done;
}

// A capacitance for a figure.
template <Figure kWhich>
ScpiStep figure_value(Session& s, const ScpiUnit& u) {
  // kCapacitance is also the spec that bounded answers MIN and MAX from, so setting and query
  // share one set of bounds.
  double v = 0;
  if (scpi_arity(s, u, 1, 1) && scpi_numeric_param(s, u.params[0], kCapacitance, &v) && may_post(s))
    scpi_post(s, op_of(RoomOp::figure, static_cast<int>(kWhich), v));
  return ScpiStep::done;
}

// A setting's query: "? MIN", "? MAX", "? DEF" answer the bound; without
// a parameter the plain query answers.
template <const ScpiNumeric* kSpec, ScpiHandler kPlain>
ScpiStep bounded(Session& s, const ScpiUnit& u) {
  // Three ways out: a bound was asked for and is answered, the parameter was wrong and err says
  // so, or neither, and the plain query takes over. Bounds come from the constant spec, so they
  // need no wait for earlier commands.
  double v = 0;
  int err = kScpiNoError;
  if (scpi_bound_query(u.params, *kSpec, &v, &err)) {
    // A spec marked integer answers without a decimal point or exponent; llround keeps a double
    // just under a whole number from being cut to the one below.
    scpi_answer(s, kSpec->integer ? nr1(std::llround(v)) : scpi_nr3(v));
    return ScpiStep::done;
  }
  if (err) {
    session_error(s, err, u.params[0]);
    return ScpiStep::done;
  }
  // kPlain may return wait; the next call then passes through the bound test again, which changes
  // nothing.
  return kPlain(s, u);
}

// Clears the statistics or the limits. The operation carries no value, as kWhich alone says what
// to clear, and it is posted like the settings instead of touching the figures from this thread.
template <Figure kWhich>
ScpiStep figure_clear(Session& s, const ScpiUnit& u) {
  if (scpi_arity(s, u, 0, 0) && may_post(s)) scpi_post(s, op_of(RoomOp::figure, static_cast<int>(kWhich)));
  return ScpiStep::done;
}

// --- Answers -----------------------------------------------------------------

std::string last_key(const MailboxReadout& r) { return nr1(r.last_key); }
// The quotes are part of the answer, a SCPI string: "CAP AUTO", or CAP and the manual unit's range
// as a number.
std::string configuration(const MailboxReadout& r) {
  return r.auto_range ? "\"CAP AUTO\"" : "\"CAP " + scpi_nr3(range_of(r.manual_unit)) + "\"";
}
// Answers from the manual unit even while auto range is on; range_auto tells whether that range is
// in use.
std::string range(const MailboxReadout& r) { return scpi_nr3(range_of(r.manual_unit)); }
std::string range_auto(const MailboxReadout& r) { return flag(r.auto_range); }
std::string factor(const MailboxReadout& r) { return scpi_nr3(r.factor); }

std::string null_on(const Figures& f) { return flag(f.null_on); }
std::string null_auto(const Figures& f) { return flag(f.null_auto); }
// Answers the stored offset whether or not null is on, as the limits below do for theirs.
std::string null_value(const Figures& f) { return scpi_nr3(f.null_value); }
std::string stats_on(const Figures& f) { return flag(f.stats_on); }
std::string lim_on(const Figures& f) { return flag(f.lim_on); }
std::string lim_lower(const Figures& f) { return scpi_nr3(f.lim_lower); }
std::string lim_upper(const Figures& f) { return scpi_nr3(f.lim_upper); }
// A fail flag left from when the limits were on reads as 0 once they are off.
std::string lim_fail(const Figures& f) { return flag(f.lim_on && f.lim_fail); }
std::string stats_count(const Figures& f) { return nr1(static_cast<long long>(f.stats.n)); }
// A statistic of the readings; NaN before the first.
template <double (*kOf)(const Stats&)>
std::string statistic(const Figures& f) {
  // With no readings the fields of Stats hold nothing measured, so they are not shown. The count
  // has its own query and answers a plain 0.
  return scpi_nr3(f.stats.n > 0 ? kOf(f.stats) : kNaN);
}
double st_min(const Stats& st) { return st.min; }
double st_max(const Stats& st) { return st.max; }
double st_mean(const Stats& st) { return st.mean; }
double st_ptp(const Stats& st) { return st.max - st.min; }
// Sample standard deviation, with m2 as the sum of squared deviations from the mean. Readings 1, 2
// and 3 give m2 = 2, and 2 / (3 - 1) = 1, so the answer is 1. A single reading would divide by
// zero and answers 0 instead.
double st_sdev(const Stats& st) {
  return st.n > 1 ? std::sqrt(st.m2 / static_cast<double>(st.n - 1)) : 0.0;
}

// --- Commands ------------------------------------------------------------------

ScpiStep identity_query(Session& s, const ScpiUnit& u) {
  // No wait for earlier commands, since no operation changes the identity.
  if (scpi_arity(s, u, 0, 0)) scpi_answer(s, g_identity);
  return ScpiStep::done;
}

// may_post comes before any change, so a refused *RST leaves everything as it was. The sample
// count and the screen format are set here at once; the rest is reset when the meter carries out
// the operation. The format is shared, so one client's *RST returns every front end to PNG.
ScpiStep reset(Session& s, const ScpiUnit& u) {
  if (!scpi_arity(s, u, 0, 0) || !may_post(s)) return ScpiStep::done;
  figures_set_sample_count(kSamplesDefault);
  g_screen_bmp = false;
  scpi_post(s, op_of(RoomOp::reset));
  return ScpiStep::done;
}

// Does not ask may_post, unlike the settings: keys are also meant for the prompt, the question and
// the help page, and are how a client gets from there to the panel.
template <int (*kParse)(std::string_view, std::uint16_t*)>
ScpiStep key(Session& s, const ScpiUnit& u) {
  MailboxOp op;
  if (scpi_arity(s, u, 1, 1) && key_param<kParse>(s, u.params[0], &op.key)) scpi_post(s, op);
  return ScpiStep::done;
}

// The 0 fills the slot that names a figure in other operations; the factor goes in the value slot.
// CALibration:FACTor? waits until this is carried out.
ScpiStep set_factor(Session& s, const ScpiUnit& u) {
  double v = 0;
  if (scpi_arity(s, u, 1, 1) && scpi_numeric_param(s, u.params[0], kFactor, &v) && may_post(s))
    scpi_post(s, op_of(RoomOp::factor, 0, v));
  return ScpiStep::done;
}

// The closing key rides on the operation itself, so the client need not send one when the
// calibration ends.
ScpiStep calibrate(Session& s, const ScpiUnit& u) {
  MailboxOp op = op_of(RoomOp::calibrate);
  op.then_key = kKeySpace;
  if (scpi_arity(s, u, 0, 0) && may_post(s)) scpi_post(s, op);
  return ScpiStep::done;
}

// Runs in two stages across repeated calls. The first call, which must find stage 0, posts the
// request; later calls skip to the reply, so waiting never posts a second one.
ScpiStep screen_query(Session& s, const ScpiUnit& u) {
  if (s.stage == 0) {
    if (!scpi_arity(s, u, 0, 0)) return ScpiStep::done;
    if (!may_post(s)) {
      // A refusal still answers, with an empty block, so a client reading the dump is not left
      // waiting.
      scpi_answer(s, scpi_block(""));
      return ScpiStep::done;
    }
    MailboxOp op = op_of(RoomOp::screen);
    op.copy_screen = true;
    // The sequence number is kept in the session because the reply is claimed by it on a later
    // call.
    s.wait_seq = scpi_post(s, op);
    s.stage = 1;
  }
  MailboxReply r;
  if (!mailbox_take_reply(s.wait_seq, &r)) return ScpiStep::wait;
  std::string image;
  // The format is read when the reply is in, not when the dump was asked for, so a change made in
  // between, even by another front end, decides the image.
  const bool made =
      g_screen_bmp.load() ? mailbox_screen_bmp(r, &image) : mailbox_screen_png(r, &image);
  // A failed conversion queues an error, and the block is sent all the same to complete the query.
  if (!made) session_error(s, kScpiDataStale);
  scpi_answer(s, scpi_block(image));
  return ScpiStep::done;
}

// The screen dump's format, the instrument's (PNG after *RST): PNG or BMP.
ScpiStep screen_format(Session& s, const ScpiUnit& u) {
  if (!scpi_arity(s, u, 1, 1)) return ScpiStep::done;
  // The second match gives the stored value: true for BMP, false for PNG. Any other word leaves
  // the format as it was. It takes effect at once for every front end, on any page, as nothing is
  // posted to the meter.
  if (scpi_word(u.params[0], "PNG") || scpi_word(u.params[0], "BMP"))
    g_screen_bmp = scpi_word(u.params[0], "BMP");
  else
    session_error(s, kScpiIllegalParameterValue, "PNG or BMP, not " + u.params[0]);
  return ScpiStep::done;
}

// Needs no wait, because screen_format stores the format directly.
ScpiStep screen_format_query(Session& s, const ScpiUnit& u) {
  if (scpi_arity(s, u, 0, 0)) scpi_answer(s, g_screen_bmp.load() ? "BMP" : "PNG");
  return ScpiStep::done;
}

// Capitals give the short form and brackets the parts that may be left out, as SCPI writes them. A
// setting and its query are separate rows, and template arguments let one handler serve many rows.
// The table has static storage, so it outlives its installation.
constexpr ScpiCommand kRows[] = {
    {"*IDN?", identity_query},
    {"*RST", reset},
    {"SYSTem:STATe?", readout_query<phase_name>},
    {"SYSTem:KEY", key<scpi_key_name>},
    {"SYSTem:KEY:CODE", key<scpi_key_code>},
    {"SYSTem:KEY?", readout_query<last_key>},
    {"CONFigure[:CAPacitance]", configure},
    {"CONFigure?", readout_query<configuration>},
    {"[SENSe:]CAPacitance:RANGe[:UPPer]", set_range},
    {"[SENSe:]CAPacitance:RANGe[:UPPer]?", readout_query<range>},
    {"[SENSe:]CAPacitance:RANGe:AUTO", set_range_auto},
    {"[SENSe:]CAPacitance:RANGe:AUTO?", readout_query<range_auto>},
    {"INITiate[:IMMediate]", initiate},
    {"ABORt", post_plain<RoomOp::abort>},
    {"FETCh[:CAPacitance]?", fetch_query},
    {"READ[:CAPacitance]?", read_query},
    {"MEASure[:CAPacitance]?", measure_query},
    {"SAMPle:COUNt", sample_count},
    {"SAMPle:COUNt?", bounded<&kSamples, sample_count_query>},
    {"[SENSe:]CAPacitance:NULL[:STATe]", figure_switch<Figure::null_state>},
    {"[SENSe:]CAPacitance:NULL[:STATe]?", figures_query<null_on>},
    {"[SENSe:]CAPacitance:NULL:VALue", figure_value<Figure::null_value>},
    {"[SENSe:]CAPacitance:NULL:VALue?", bounded<&kCapacitance, figures_query<null_value>>},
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
    {"CALCulate:LIMit:LOWer[:DATA]?", bounded<&kCapacitance, figures_query<lim_lower>>},
    {"CALCulate:LIMit:UPPer[:DATA]", figure_value<Figure::lim_upper>},
    {"CALCulate:LIMit:UPPer[:DATA]?", bounded<&kCapacitance, figures_query<lim_upper>>},
    {"CALCulate:LIMit[:STATe]", figure_switch<Figure::lim_state>},
    {"CALCulate:LIMit[:STATe]?", figures_query<lim_on>},
    {"CALCulate:LIMit:FAIL?", figures_query<lim_fail>},
    {"CALCulate:LIMit:CLEar", figure_clear<Figure::lim_clear>},
    {"CALibration:FACTor", set_factor},
    {"CALibration:FACTor?", bounded<&kFactor, readout_query<factor>>},
    {"CALibration:AUTO", calibrate},
    {"HCOPy:SDUMp:DATA?", screen_query},
    {"HCOPy:SDUMp:DATA:FORMat", screen_format},
    {"HCOPy:SDUMp:DATA:FORMat?", screen_format_query},
};

}  // namespace
}  // namespace room

// The identity has the four fields *IDN? calls for, with 0 where there is no serial number;
// version 1.2 makes it end in ",0,1.2". It is built before the table is handed over, so
// identity_query cannot be reached while it is empty.
void room_commands_install(const std::string& version) {
  room::g_identity = "tovraks,capacitance meter,0," + version;
  scpi_set_commands(room::kRows, std::size(room::kRows));
}
