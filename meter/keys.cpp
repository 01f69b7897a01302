// The command keys: run state, calibration trims, range keys, help and End.
#include <atomic>
#include <cstdio>
#include <string>

#include "calib/calib.h"
#include "meter/meter.h"
#include "platform/bios/bios.h"
#include "platform/graphics/graph.h"
#include "platform/lifecycle/lifecycle.h"
#include "screen/screen.h"
#include "state/state.h"

namespace {

// Callers pass kCyan when measuring stops and kLightGrey when it starts.
void calibration_buttons(int fon) {
  knopka("< ", 0, 0, 145, 310, fon);
  knopka("Калибр", 0, 0, 170, 310, fon);
  knopka(" >", 0, 0, 227, 310, fon);
}

// Toggles on ns: 1 means measuring, 0 stopped. Stopping leaves the sums alone, so a range key or
// the help can still show the held reading; starting clears them and goes on at resume, which
// writes the MCR before polling.
Entry start_stop() {
  if (ns == 1) {
    ns = 0;
    fs = kBlack;
    knopka("Старт", ns, 1, 259, 310, fs);
    setcolor(I);
    calibration_buttons(kCyan);
    return Entry::key_wait;
  }
  ns = 1;
  sums_reset();
  // sums_reset leaves these two alone. count_dcd counts on from the wrem it finds, so an old count
  // must not stay in it.
  wrem = 0.0, res_t = 0.0;
  fs = kLightRed;
  fullbox(155, 175, 297, 267, kBlack);
  box(155, 175, 297, 267, kDarkGrey, 2);
  show_label(kTextMeasuring, 185);
  knopka("Старт", ns, 1, 259, 310, fs);
  calibration_buttons(kLightGrey);
  return Entry::resume;
}

// One trim of the factor; the quotient is formed first, so repeated trims
// compound.
enum class Trim { up_small, up_large, down_small, down_large };

// Each trim is relative to the present factor, so an up and a down do not cancel exactly: 1.0 goes
// up_large to 1.001, then down_large to 0.999999.
double trimmed(Trim t) {
  switch (t) {
    case Trim::up_small: return pkor + pkor / 10000;
    case Trim::up_large: return pkor + pkor / 1000;
    case Trim::down_small: return pkor - pkor / 10000;
    case Trim::down_large: return pkor - pkor / 1000;
  }
  return pkor;
}

// Works only while measuring. The button is drawn pressed, the factor changed, and the button
// released after a short delay; the sums are kept, and the next cycle shows its reading with the
// new factor.
Entry calibrate(Trim t) {
  if (ns == 0) return Entry::key_wait;
  const bool left = t == Trim::up_small || t == Trim::up_large;
  const char* b = left ? "< " : " >";
  const int x = left ? 145 : 227;
  setcolor(kLightRed);
  outtextxy(174, 314, "Калибр");
  ws = 0;
  knopka("Старт", ns, ws, 259, 310, kLightRed);
  knopka(b, 1, 1, x, 310, kLightRed);
  pkor = trimmed(t);
  // Without this, a quit from another thread would save the factor from before the trim.
  publish_factor();
  delay(10);
  setcolor(kBlack);
  outtextxy(174, 314, "Калибр");
  ws = 1;
  knopka("Старт", ns, ws, 259, 310, kLightRed);
  knopka(b, 0, 0, x, 310, kLightGrey);
  setcolor(I);
  return Entry::resume;
}

// While stopped a range key shows the value at once.
Entry after_range_key() {
  // While measuring, the next cycle applies the new range, so nothing is recomputed here.
  if (ns == 1) return Entry::resume;
  opr_nom();
  ind();
  return Entry::key_wait;
}

// flag points at the selection global itself, so a write through it changes the range.
struct UnitKey {
  int* flag;
  const char* key_label;
  int y;
  const char* unit_label;
  int unit_x;
};

UnitKey unit_key(int k /*3, 4 or 5*/) {
  switch (k) {
    case 3: return {&nF3, "F3", 254, kTextUf, 185};
    case 4: return {&nF4, "F4", 274, kTextNf, 187};
    default: return {&nF5, "F5", 294, kTextPf, 187};
  }
}

// nF3 to nF5 are left as they are, only drawn as inactive, so that manual() comes back to the unit
// picked earlier.
Entry automatic() {
  if (nF1 == 0) {
    nF1 = 1, nF2 = 0;
    knopka("F1", 1, 0, 345, 190, kLightRed);
    knopka("F2", 0, 0, 345, 210, kBlack);
    knopka("F3", 0, 0, 345, 254, kCyan);
    knopka("F4", 0, 0, 345, 274, kCyan);
    knopka("F5", 0, 0, 345, 294, kCyan);
  }
  if (ns == 1) return Entry::resume;
  opr_nom();
  ind();
  // The label names the unit of the value just computed, whatever the last
  // display showed before.
  show_automatic_unit();
  return Entry::key_wait;
}

Entry manual() {
  if (nF2 == 0) {
    nF1 = 0, nF2 = 1;
    knopka("F1", 0, 0, 345, 190, kBlack);
    knopka("F2", 1, 0, 345, 210, kLightRed);
    // Manual mode needs one unit chosen; microfarads stand in when neither F4 nor F5 is set.
    if (nF4 == 0 && nF5 == 0) nF3 = 1;
  }
  for (int k = 3; k <= 5; ++k) {
    UnitKey u = unit_key(k);
    if (*u.flag == 1) {
      knopka(u.key_label, 1, 0, 345, u.y, kLightRed);
      show_label(u.unit_label, u.unit_x);
    } else {
      knopka(u.key_label, 0, 0, 345, u.y, kBlack);
    }
  }
  return after_range_key();
}

// In automatic mode (nF1 is 1) the key changes no flag, though a stopped meter still recomputes
// and redraws its value.
Entry manual_unit(int k) {
  UnitKey own = unit_key(k);
  if (nF2 == 1) show_label(own.unit_label, own.unit_x);
  if (nF1 == 0 && *own.flag == 0) {
    // Sets the chosen flag and clears the other two, so just one stays set: k = 4 leaves nF3 = 0,
    // nF4 = 1, nF5 = 0.
    for (int j = 3; j <= 5; ++j) {
      UnitKey u = unit_key(j);
      *u.flag = j == k ? 1 : 0;
      if (j == k)
        knopka(u.key_label, 1, 0, 345, u.y, kLightRed);
      else
        knopka(u.key_label, 0, 0, 345, u.y, kBlack);
    }
  }
  return after_range_key();
}

Entry show_help() {
  help();
  // The loop head redraws the panel itself; when stopped, that has to be done here.
  if (ns == 1) return Entry::loop_head;
  panel();
  calibration_buttons(kCyan);
  fullbox(155, 285, 297, 296, kBlack);
  if (!has_reading()) {
    show_no_reading();
  } else {
    // In automatic mode the label comes from the unit last shown (pf, nf, mf), in manual mode from
    // the selected key.
    if (pf == 1 && nF1 == 1) outtextxy(187, 287, kTextPf);
    if (nf == 1 && nF1 == 1) outtextxy(187, 287, kTextNf);
    if (mf == 1 && nF1 == 1) outtextxy(185, 287, kTextUf);
    if (nF2 == 1) {
      if (nF3 == 1) outtextxy(185, 287, kTextUf);
      if (nF4 == 1) outtextxy(187, 287, kTextNf);
      if (nF5 == 1) outtextxy(187, 287, kTextPf);
    }
  }
  ind();
  return Entry::key_wait;
}

}  // namespace

namespace {

// The factor as last established, for a quit that cannot wait for a count
// to end: another thread saves it while the count goes on.
std::atomic<double> g_pkor_published{kPkorDefault};

}  // namespace

void publish_factor() { g_pkor_published = pkor; }

void set_factor(double value) {
  pkor = value;
  publish_factor();
}

// Reads only the atomic copy, because pkor is a plain double that the meter's thread may be
// changing.
void save_and_exit_from_outside() {
  std::string err;
  if (!zap_kor(g_pkor_published.load(), &err)) {
    std::fprintf(stderr, "tovraks: could not save the calibration factor: %s\n", err.c_str());
    exit_program(kExitKorUnsaved);
  }
  exit_program(kExitOk);
}

// Runs on the meter's own thread, so it can save pkor directly.
void save_and_exit() {
  // One end saves: a quit that comes meanwhile waits for this one.
  claim_program_end();
  std::string err;
  if (!zap_kor(pkor, &err)) {
    // Said while the window is still there to say it on.
    const std::string why = "could not save the calibration factor: " + err;
    exit_with_error(kExitKorUnsaved, why.c_str());
  }
  closegraph();
  exit_program(kExitOk);
}

Entry command(int code) {
  switch (code) {
    case kKeyEnter: return start_stop();
    case kKeyComma: return calibrate(Trim::up_small);
    case kKeyLess: return calibrate(Trim::up_large);
    case kKeyPeriod: return calibrate(Trim::down_small);
    case kKeyGreater: return calibrate(Trim::down_large);
    case kKeyF1: return automatic();
    case kKeyF2: return manual();
    case kKeyF3: return manual_unit(3);
    case kKeyF4: return manual_unit(4);
    case kKeyF5: return manual_unit(5);
    // Needs no return: save_and_exit never comes back.
    case kKeyEnd: save_and_exit();
    case kKeyCtrlF1: return show_help();
    // An unknown key changes nothing: measuring goes on, or the wait continues.
    default: return ns == 1 ? Entry::resume : Entry::key_wait;
  }
}
