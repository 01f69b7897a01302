// The commands every SCPI instrument answers the same way: IEEE 488.2's
// common commands, the error queue and the STATus subsystem, all on the
// instrument's one status (platform/scpi/status.h).
#include <string>

#include "platform/scpi/commands.h"
#include "platform/mailbox/mailbox.h"
#include "platform/scpi/private/session.h"
#include "platform/scpi/status.h"

namespace {

constexpr ScpiNumeric kByteMask{0, 255, 0, ScpiUnitKind::none, true};
// 32767 is 0x7FFF, the 15 bits that ScpiStatus keeps of a register mask; the byte masks above stop
// at 255, or 0xFF.
constexpr ScpiNumeric kRegisterMask{0, 32767, 0, ScpiUnitKind::none, true};

std::string nr1(long long v) { return std::to_string(v); }

// Also disarms a pending *OPC; otherwise operations finishing later would set the completion bit
// in the status just cleared.
ScpiStep cls(Session& s, const ScpiUnit& u) {
  if (scpi_arity(s, u, 0, 0)) {
    instrument_status().clear();
    s.opc_armed = false;
  }
  return ScpiStep::done;
}

ScpiStep opc(Session& s, const ScpiUnit& u) {
  if (scpi_arity(s, u, 0, 0)) {
    // Marks the newest operation so far; those posted later do not delay the bit, and a second
    // *OPC moves the mark. The bit itself is set by session_latch_opc.
    s.opc_seq = s.last_seq;
    s.opc_armed = true;
  }
  return ScpiStep::done;
}

// Answers only once everything is settled, so being called again after each wait adds no second
// answer.
ScpiStep opc_query(Session& s, const ScpiUnit& u) {
  if (!scpi_arity(s, u, 0, 0)) return ScpiStep::done;
  if (!scpi_settled(s)) return ScpiStep::wait;
  scpi_answer(s, "1");
  return ScpiStep::done;
}

// Waits as *OPC? does but answers nothing; it holds back the units that follow on this connection.
ScpiStep wai(Session& s, const ScpiUnit& u) {
  if (!scpi_arity(s, u, 0, 0)) return ScpiStep::done;
  return scpi_settled(s) ? ScpiStep::done : ScpiStep::wait;
}

ScpiStep esr_query(Session& s, const ScpiUnit& u) {
  if (!scpi_arity(s, u, 0, 0)) return ScpiStep::done;
  // Latched before the read, so operations that are already done show up as bit 0 in this answer
  // rather than in the next one.
  session_latch_opc(s);
  scpi_answer(s, nr1(instrument_status().take_event_status()));
  return ScpiStep::done;
}

// A mask's new value, or false with its error recorded.
bool mask_param(Session& s, const ScpiUnit& u, const ScpiNumeric& rule, int* mask) {
  double v = 0;
  if (!scpi_arity(s, u, 1, 1)) return false;
  if (int err = scpi_numeric(u.params[0], rule, &v)) {
    session_error(s, err, u.params[0]);
    return false;
  }
  *mask = static_cast<int>(v);
  return true;
}

ScpiStep ese(Session& s, const ScpiUnit& u) {
  int v = 0;
  if (mask_param(s, u, kByteMask, &v)) instrument_status().set_event_enable(v);
  return ScpiStep::done;
}

ScpiStep ese_query(Session& s, const ScpiUnit& u) {
  if (scpi_arity(s, u, 0, 0)) scpi_answer(s, nr1(instrument_status().event_enable()));
  return ScpiStep::done;
}

ScpiStep sre(Session& s, const ScpiUnit& u) {
  int v = 0;
  // The range allows bit 6 but set_service_enable drops it: *SRE 255 reads back as 191.
  if (mask_param(s, u, kByteMask, &v)) instrument_status().set_service_enable(v);
  return ScpiStep::done;
}

ScpiStep sre_query(Session& s, const ScpiUnit& u) {
  if (scpi_arity(s, u, 0, 0)) scpi_answer(s, nr1(instrument_status().service_enable()));
  return ScpiStep::done;
}

ScpiStep stb_query(Session& s, const ScpiUnit& u) {
  if (!scpi_arity(s, u, 0, 0)) return ScpiStep::done;
  // The completion bit has to be in the event register before the status byte is built, since it
  // may raise bit 5 through *ESE, and bit 6 through *SRE.
  session_latch_opc(s);
  // MAV: an earlier answer of this line, or of an earlier one, unsent.
  scpi_answer(s, nr1(instrument_status().status_byte(s.any_answer || s.answer_waiting)));
  return ScpiStep::done;
}

ScpiStep tst_query(Session& s, const ScpiUnit& u) {
  if (scpi_arity(s, u, 0, 0)) scpi_answer(s, "0");
  return ScpiStep::done;
}

// Takes the entry from the queue session_error writes to for this session, so a stranger neither
// sees nor removes the instrument's errors.
ScpiStep error_query(Session& s, const ScpiUnit& u) {
  if (scpi_arity(s, u, 0, 0))
    scpi_answer(s, session_is_stranger(s) ? s.own_errors.next() : instrument_status().next_error());
  return ScpiStep::done;
}

// Counts without removing anything, in the same queue that the other error queries would read.
ScpiStep error_count_query(Session& s, const ScpiUnit& u) {
  if (scpi_arity(s, u, 0, 0))
    scpi_answer(
        s, nr1(static_cast<long long>(session_is_stranger(s) ? s.own_errors.size()
                                                             : instrument_status().error_count())));
  return ScpiStep::done;
}

ScpiStep error_all_query(Session& s, const ScpiUnit& u) {
  if (scpi_arity(s, u, 0, 0))
    scpi_answer(s, session_is_stranger(s) ? s.own_errors.all() : instrument_status().all_errors());
  return ScpiStep::done;
}

ScpiStep version_query(Session& s, const ScpiUnit& u) {
  // The SCPI standard's version as year and revision, here SCPI-99.
  if (scpi_arity(s, u, 0, 0)) scpi_answer(s, "1999.0");
  return ScpiStep::done;
}

ScpiStep preset(Session& s, const ScpiUnit& u) {
  if (scpi_arity(s, u, 0, 0)) instrument_status().preset();
  return ScpiStep::done;
}

// --- STATus:OPERation and STATus:QUEStionable, one template each ---------
template <ScpiRegisterSet R>
ScpiStep event_query(Session& s, const ScpiUnit& u) {
  // Reading clears the event register for every connection, as the status is shared; the condition
  // query below changes nothing.
  if (scpi_arity(s, u, 0, 0)) scpi_answer(s, nr1(instrument_status().take_event(R)));
  return ScpiStep::done;
}

template <ScpiRegisterSet R>
ScpiStep condition_query(Session& s, const ScpiUnit& u) {
  if (scpi_arity(s, u, 0, 0)) scpi_answer(s, nr1(instrument_status().read(R).condition));
  return ScpiStep::done;
}

// Chooses at compile time which of a register set's three masks the templates below act on, so
// each table row gets its own handler.
enum class Mask { enable, ptransition, ntransition };

template <ScpiRegisterSet R, Mask M>
ScpiStep mask_set(Session& s, const ScpiUnit& u) {
  int v = 0;
  if (!mask_param(s, u, kRegisterMask, &v)) return ScpiStep::done;
  // Nothing is lost in the narrowing: kRegisterMask's upper limit of 32767 fits into 16 bits.
  const auto bits = static_cast<std::uint16_t>(v);
  if (M == Mask::enable) instrument_status().set_enable(R, bits);
  else if (M == Mask::ptransition) instrument_status().set_ptransition(R, bits);
  else instrument_status().set_ntransition(R, bits);
  return ScpiStep::done;
}

template <ScpiRegisterSet R, Mask M>
ScpiStep mask_query(Session& s, const ScpiUnit& u) {
  if (!scpi_arity(s, u, 0, 0)) return ScpiStep::done;
  // A copy of the whole set taken under the lock; the mask is then picked from it without holding
  // the lock.
  const ScpiRegister r = instrument_status().read(R);
  scpi_answer(s, nr1(M == Mask::enable ? r.enable : M == Mask::ptransition ? r.ptransition : r.ntransition));
  return ScpiStep::done;
}

constexpr auto kOper = ScpiRegisterSet::operation;
constexpr auto kQues = ScpiRegisterSet::questionable;

}  // namespace

// *OPC's bit, once this connection's operations are done (the status
// byte's readers latch it too).
void session_latch_opc(Session& s) {
  if (s.opc_armed && mailbox_done(s.opc_seq)) {
    instrument_status().set_event(kEventOperationComplete);
    // Disarmed so that one *OPC sets the bit once; otherwise it would come back after *ESR? had
    // cleared it.
    s.opc_armed = false;
  }
}

// A const at namespace scope is private to its source file by default; extern lets
// session_build_table reach the rows. The spelling of the SYSTem:ERRor patterns must match the
// list in open_to_strangers.
extern const ScpiCommand kCommonRows[] = {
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
    {"SYSTem:ERRor:COUNt?", error_count_query},
    {"SYSTem:ERRor:ALL?", error_all_query},
    {"SYSTem:VERSion?", version_query},
    {"STATus:PRESet", preset},
    {"STATus:OPERation[:EVENt]?", event_query<kOper>},
    {"STATus:OPERation:CONDition?", condition_query<kOper>},
    {"STATus:OPERation:ENABle", mask_set<kOper, Mask::enable>},
    {"STATus:OPERation:ENABle?", mask_query<kOper, Mask::enable>},
    {"STATus:OPERation:PTRansition", mask_set<kOper, Mask::ptransition>},
    {"STATus:OPERation:PTRansition?", mask_query<kOper, Mask::ptransition>},
    {"STATus:OPERation:NTRansition", mask_set<kOper, Mask::ntransition>},
    {"STATus:OPERation:NTRansition?", mask_query<kOper, Mask::ntransition>},
    {"STATus:QUEStionable[:EVENt]?", event_query<kQues>},
    {"STATus:QUEStionable:CONDition?", condition_query<kQues>},
    {"STATus:QUEStionable:ENABle", mask_set<kQues, Mask::enable>},
    {"STATus:QUEStionable:ENABle?", mask_query<kQues, Mask::enable>},
    {"STATus:QUEStionable:PTRansition", mask_set<kQues, Mask::ptransition>},
    {"STATus:QUEStionable:PTRansition?", mask_query<kQues, Mask::ptransition>},
    {"STATus:QUEStionable:NTRansition", mask_set<kQues, Mask::ntransition>},
    {"STATus:QUEStionable:NTRansition?", mask_query<kQues, Mask::ntransition>},
};
// Worked out from the array, so a row added above is counted without another edit.
extern const std::size_t kCommonRowCount = sizeof kCommonRows / sizeof kCommonRows[0];
