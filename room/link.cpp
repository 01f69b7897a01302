// The room's meter side: what the meter publishes after each cycle and
// command, and the mailbox's operations carried out at the key wait through the
// code of the keys that do the same.
#include "room/link.h"

#include <cmath>
#include <limits>
#include <string>

#include "room/commands.h"
#include "room/room.h"
#include "calib/calib.h"
#include "meter/meter.h"
#include "platform/mailbox/mailbox.h"
#include "platform/scpi/status.h"
#include "platform/web/web.h"
#include "state/state.h"

namespace {

constexpr double kNoReading = std::numeric_limits<double>::quiet_NaN();
constexpr double kOverRange = std::numeric_limits<double>::infinity();

// A reading taken since the last reset or range change.
bool g_fresh = false;

// The indicator's value in farads, NaN without a reading, +infinity after an
// over-range count or when four digits of the unit cannot hold it (the
// indicator's overflow pattern).
double shown_farads() {
  if (!has_reading()) return res_t == kOverRangeShown ? kOverRange : kNoReading;
  if (res_t >= 9999.5) return kOverRange;
  double unit = shown_unit_farads();
  return unit > 0 ? res_t * unit : kNoReading;
}

int phase_code() { return static_cast<int>(phase); }

MailboxReadout readout() {
  MailboxReadout r;
  r.measuring = ns == 1;
  r.auto_range = nF1 == 1;
  r.manual_unit = nF4 == 1 ? ManualUnit::nf : nF5 == 1 ? ManualUnit::pf : ManualUnit::uf;
  r.shown_farads = shown_farads();
  r.factor = pkor;
  r.last_key = kl;
  r.fresh = g_fresh;
  r.phase = phase_code();
  r.panel = phase == Phase::panel;
  return r;
}

// The page's readout: the mailbox's, with the label's unit, the port and
// the room's limits.
WebReadout web_readout(const MailboxReadout& r) {
  WebReadout w;
  w.measuring = r.measuring;
  w.auto_range = r.auto_range;
  double unit = shown_unit_farads();
  w.unit = unit == 1e-12 ? "pF" : unit == 1e-9 ? "nF" : unit == 1e-6 ? "uF" : "";
  w.shown_farads = r.shown_farads;
  w.factor = r.factor;
  w.state = room::phase_name(r);
  // The port is chosen at the prompt; before, none is.
  if (phase != Phase::starting && phase != Phase::port_prompt)
    w.port = base_addr == 0x2F8 ? "COM2" : "COM1";
  const Figures f = figures_now();
  w.limits_on = f.lim_on;
  w.limit_low = f.lim_lower;
  w.limit_high = f.lim_upper;
  w.limits_fail = f.lim_on && f.lim_fail;
  w.null_farads = f.null_in_force();
  return w;
}

// What the meter does, into the status model's OPERation conditions.
void publish_operation() {
  std::uint16_t oper = 0;
  if (ns == 1 && phase == Phase::panel) oper |= kOperMeasuring;
  if (phase == Phase::calibrating) oper |= kOperCalibrating;
  instrument_status().set_condition(ScpiRegisterSet::operation, oper);
}

// What the last cycle showed, into the QUEStionable conditions.
void publish_questionable(const MailboxReadout& r) {
  std::uint16_t ques = 0;
  if (std::isinf(r.shown_farads)) ques |= kQuesOverRange;
  else if (std::isnan(r.shown_farads)) ques |= kQuesOpenCircuit;
  const Figures f = figures_now();
  if (f.lim_on && std::isfinite(r.shown_farads)) {
    const double v = r.shown_farads - f.null_in_force();
    if (v < f.lim_lower) ques |= kQuesLimitLow;
    if (v > f.lim_upper) ques |= kQuesLimitHigh;
  }
  instrument_status().set_condition(ScpiRegisterSet::questionable, ques);
}

void settled(bool at_key_wait) {
  MailboxReadout r = readout();
  // The status first: the acknowledgement lets waiting queries read it.
  publish_operation();
  mailbox_settled(r, at_key_wait);
  figures_settled(r);
  if (web_running()) web_publish(web_readout(r));
}

// Away from the loop: the phase changed at a look for a key, a wait or a
// pause; the page learns it at the same moment.
MailboxReadout look() {
  publish_operation();
  MailboxReadout r = readout();
  if (web_running()) web_publish(web_readout(r));
  return r;
}

void cycle_done() {
  if (has_reading()) g_fresh = true;
  MailboxReadout r = readout();
  mailbox_publish(r);
  double reading = has_reading() ? wrem / pkor * 1e-9 : r.shown_farads;
  figures_cycle(reading, r.shown_farads, i);
  publish_questionable(r);
}

void press_unless(int engaged, int code) {
  if (engaged == 0) command(code);
}

void manual_range(ManualUnit unit) {
  press_unless(nF2, kKeyF2);
  switch (unit) {
    case ManualUnit::uf: press_unless(nF3, kKeyF3); break;
    case ManualUnit::nf: press_unless(nF4, kKeyF4); break;
    case ManualUnit::pf: press_unless(nF5, kKeyF5); break;
  }
}

// Carries out one operation; true when it leaves the loop at its head.
bool carry_out(const MailboxOp& op) {
  switch (static_cast<RoomOp>(op.kind)) {
    case RoomOp::init:
    case RoomOp::read:
      // Enter starts with the sums cleared; while measuring it stops first.
      if (ns == 1) command(kKeyEnter);
      command(kKeyEnter);
      if (op.kind == static_cast<int>(RoomOp::read)) figures_read_started(op.seq, op.arg);
      return false;
    case RoomOp::abort:
      if (ns == 1) command(kKeyEnter);
      return false;
    case RoomOp::auto_range:
      if (nF1 == 0) g_fresh = false;
      press_unless(nF1, kKeyF1);
      return false;
    case RoomOp::range_manual:
      if (nF2 == 0) g_fresh = false;
      press_unless(nF2, kKeyF2);
      return false;
    case RoomOp::manual_range: {
      const MailboxReadout before = readout();
      manual_range(static_cast<ManualUnit>(op.arg));
      const MailboxReadout after = readout();
      if (before.auto_range != after.auto_range || before.manual_unit != after.manual_unit) g_fresh = false;
      return false;
    }
    case RoomOp::factor: set_factor(op.value); return false;
    case RoomOp::calibrate:
      // Its last wait for a key takes the one the mailbox typed for it.
      avtokalibr();
      publish_factor();
      measure_after_calibration();
      return true;
    case RoomOp::screen: return false;  // the mailbox copied the screen as it handed it out
    case RoomOp::reset:
      g_fresh = false;
      figures_reset();
      if (ns == 1) command(kKeyEnter);
      press_unless(nF1, kKeyF1);
      return false;
    case RoomOp::figure: figures_apply(static_cast<Figure>(op.arg), op.value); return false;
  }
  return false;
}

Entry mailbox_turn() {
  MailboxOp op;
  if (mailbox_take(&op) && carry_out(op)) return Entry::loop_head;
  // Every command above ends where its keys end: measuring goes on at the
  // resume point, a stopped meter waits for the next key.
  return ns == 1 ? Entry::resume : Entry::key_wait;
}

}  // namespace

void room_link_install(const std::string& version) {
  MeterHooks hooks;
  hooks.cycle_done = cycle_done;
  hooks.settled = settled;
  hooks.mailbox_turn = mailbox_turn;
  meter_set_hooks(hooks);
  mailbox_set_look(phase_code, look);
  g_fresh = false;
  figures_clear();
  room_commands_install(version);
}
