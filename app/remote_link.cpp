// The instrument's side of remote control: what the meter publishes after
// each cycle and command, and remote commands carried out at the key wait
// through the code of the keys that do the same.
#include "app/remote_link.h"

#include <cmath>
#include <limits>
#include <string>

#include "calib/calib.h"
#include "meter/meter.h"
#include "platform/remote/remote.h"
#include "platform/web/web.h"
#include "state/state.h"

namespace {

constexpr double kNoReading = std::numeric_limits<double>::quiet_NaN();
constexpr double kOverRange = std::numeric_limits<double>::infinity();

// The indicator's value in farads, NaN without a reading, +infinity after an
// over-range count.
double shown_farads() {
  if (!has_reading()) return res_t == kOverRangeShown ? kOverRange : kNoReading;
  double unit = shown_unit_farads();
  return unit > 0 ? res_t * unit : kNoReading;
}

RemoteReadout readout() {
  RemoteReadout r;
  r.measuring = ns == 1;
  r.auto_range = nF1 == 1;
  r.manual_unit = nF4 == 1 ? RemoteUnit::nf : nF5 == 1 ? RemoteUnit::pf : RemoteUnit::uf;
  r.shown_farads = shown_farads();
  r.factor = pkor;
  r.last_key = kl;
  return r;
}

WebReadout web_readout() {
  WebReadout w;
  w.measuring = ns == 1;
  w.auto_range = nF1 == 1;
  double unit = shown_unit_farads();
  w.unit = unit == 1e-12 ? "pF" : unit == 1e-9 ? "nF" : unit == 1e-6 ? "uF" : "";
  w.shown_farads = shown_farads();
  w.factor = pkor;
  w.port = base_addr == 0x2F8 ? "COM2" : "COM1";
  return w;
}

void settled(bool at_key_wait) {
  if (remote_running()) remote_settled(readout(), at_key_wait);
  if (web_running()) web_publish(web_readout());
}

void cycle_done() {
  if (!remote_running()) return;
  RemoteCycle c;
  c.shown_farads = shown_farads();
  c.reading_farads = has_reading() ? wrem / pkor * 1e-9 : c.shown_farads;
  c.cycles = i;
  remote_cycle(c);
}

Entry remote_turn() {
  RemoteOp op;
  if (remote_take_op(&op)) {
    switch (op.kind) {
      case RemoteOpKind::init:
      case RemoteOpKind::read:
        // Enter starts with the sums cleared; while measuring it stops first.
        if (ns == 1) command(kKeyEnter);
        command(kKeyEnter);
        if (op.kind == RemoteOpKind::read) remote_read_started(op);
        break;
      case RemoteOpKind::abort:
        if (ns == 1) command(kKeyEnter);
        break;
      case RemoteOpKind::auto_range:
        if (nF1 == 0) command(kKeyF1);
        break;
      case RemoteOpKind::range_manual:
        if (nF2 == 0) command(kKeyF2);
        break;
      case RemoteOpKind::manual_range: {
        if (nF2 == 0) command(kKeyF2);
        int* flag = op.unit == RemoteUnit::uf ? &nF3 : op.unit == RemoteUnit::nf ? &nF4 : &nF5;
        int code = op.unit == RemoteUnit::uf ? kKeyF3 : op.unit == RemoteUnit::nf ? kKeyF4 : kKeyF5;
        if (*flag == 0) command(code);
        break;
      }
      case RemoteOpKind::factor:
        // As a trim does: the next cycle shows the value with it.
        pkor = op.value;
        publish_factor();
        break;
      case RemoteOpKind::calibrate:
        // Its last wait for a key takes the one remote control typed for it.
        avtokalibr();
        publish_factor();
        // Then on as after the answer y at start-up: measuring from the loop
        // head, with no reading held (the pass count is none).
        ns = 1, fs = 12;
        i = 0.0, res = 0.0, res_t = 0.0, wrem = 0.0;
        return Entry::loop_head;
      case RemoteOpKind::screen:
        break;  // remote control copied the screen as it took the operation
      case RemoteOpKind::reset:
        if (ns == 1) command(kKeyEnter);
        if (nF1 == 0) command(kKeyF1);
        break;
      case RemoteOpKind::local:
        remote_apply(op);
        break;
      case RemoteOpKind::key:
        break;  // typed into the buffer, never handed over
    }
  }
  // Every command above ends where its keys end: measuring goes on at the
  // resume point, a stopped meter waits for the next key.
  return ns == 1 ? Entry::resume : Entry::key_wait;
}

}  // namespace

void remote_link_install() {
  MeterHooks hooks;
  hooks.cycle_done = cycle_done;
  hooks.settled = settled;
  hooks.remote_turn = remote_turn;
  meter_set_hooks(hooks);
}
