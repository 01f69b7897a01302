// What the room's command files share: the numeric settings, how an
// operation is posted, and the measurement commands the table names
// (commands_measure.cpp). They run on the server's thread and reach
// the meter only through the mailbox.
#pragma once

#include <limits>
#include <string>

#include "room/room.h"
#include "platform/scpi/commands.h"

namespace room {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr int kSamplesDefault = 10;

// The numeric settings: bounds, default, unit.
inline constexpr ScpiNumeric kSamples{1, 1000000, kSamplesDefault, ScpiUnitKind::none, true};
// Counts per nanofarad: from a USB adapter's coarse count (about 0.014) to
// ten times the best port's; anything else is a typing error, never saved.
inline constexpr ScpiNumeric kFactor{1e-3, 1e3, 11.48545, ScpiUnitKind::none, false};
// A null offset or a limit: within the meter's full scale, 10 mF, either way.
inline constexpr ScpiNumeric kCapacitance{-1e-2, 1e-2, 0, ScpiUnitKind::farad, false};
// A resolution asked of MEASure?: from a picofarad to the largest range's.
inline constexpr ScpiNumeric kResolution{1e-12, 1e-6, 1e-12, ScpiUnitKind::farad, false};

inline std::string nr1(long long v) { return std::to_string(v); }

inline MailboxOp op_of(RoomOp kind, int arg = 0, double value = 0) {
  MailboxOp op;
  op.kind = static_cast<int>(kind);
  op.arg = arg;
  op.value = value;
  return op;
}

// --- commands.cpp -------------------------------------------------------
// An operation goes to the meter where its loop will carry it out; else it
// is refused at once with -221.
bool may_post(Session& s);
// A reading that cannot be had: none (SCPI's not-a-number), with the error
// that says why.
void no_reading(Session& s, int error, const std::string& detail);
// Where the program is, in words, for an error's detail.
std::string phase_words(const MailboxReadout& r);
// The same as the state query names it: PROMPT, QUESTION, HELP, CALIBRATING,
// MEASURING, STOPPED (STARTING before the first).
std::string phase_name(const MailboxReadout& r);

// --- commands_measure.cpp -----------------------------------------------
// Full scale of a manual unit: 10,000 of it.
double range_of(ManualUnit u);
ScpiStep configure(Session& s, const ScpiUnit& u);
ScpiStep set_range(Session& s, const ScpiUnit& u);
ScpiStep set_range_auto(Session& s, const ScpiUnit& u);
ScpiStep initiate(Session& s, const ScpiUnit& u);
ScpiStep fetch_query(Session& s, const ScpiUnit& u);
ScpiStep read_query(Session& s, const ScpiUnit& u);
ScpiStep measure_query(Session& s, const ScpiUnit& u);
ScpiStep sample_count(Session& s, const ScpiUnit& u);
ScpiStep sample_count_query(Session& s, const ScpiUnit& u);

}  // namespace room
