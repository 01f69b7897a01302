// Choice of the unit and scaling of the mean count.
//
// The automatic windows are 0 < count < 10 picofarads, 10 <= count < 1000
// nanofarads, count >= 1000 microfarads: each boundary count goes to the
// larger unit, in the range step and in opr_nom alike.
#include "meter/meter.h"
#include "platform/bios/bios.h"
#include "platform/graphics/graph.h"
#include "screen/screen.h"
#include "state/state.h"

namespace {

// Farads in one unit of res_t, as it was last computed.
double g_res_t_unit = 0.0;

bool auto_pf() { return wrem > 0.0 && wrem < 10.0 && nF1 != 0; }
bool auto_nf() { return wrem >= 10.0 && wrem < 1000.0 && nF1 != 0; }
bool auto_uf() { return wrem >= 1000.0 && nF1 != 0; }
bool manual_pf() { return nF5 != 0 && nF2 != 0; }
bool manual_nf() { return nF4 != 0 && nF2 != 0; }
bool manual_uf() { return nF3 != 0 && nF2 != 0; }

// The two picofarad formulas differ in the order of their operations, and
// so in their last bits: each place keeps its own.
double step_pf() { return ((res / pkor) / i) * 1000; }
double nom_pf() { return ((res / pkor) * 1000) / i; }
double value_nf() { return (res / pkor) / i; }
double value_uf() { return ((res / pkor) / 1000) / i; }

}  // namespace

void show_label(const char* text, int x) {
  // The same label in the same colour on rows nothing has drawn on since is
  // on the screen already, pixel for pixel.
  static struct {
    const char* text = nullptr;
    int x = 0, colour = 0;
    unsigned long long mark = 0;
  } drawn;
  if (drawn.text == text && drawn.x == x && drawn.colour == getcolor() &&
      !rows_drawn_since(drawn.mark, 285, 296))
    return;
  fullbox(155, 285, 297, 296, kBlack);
  outtextxy(x, 287, text);
  drawn = {text, x, getcolor(), screen_mark()};
}

const char* range_step() {
  const char* shown = nullptr;
  if (auto_pf()) {
    res_t = step_pf(), g_res_t_unit = 1e-12;
    show_label(kTextPf, 187);
    pf = 1, nf = 0, mf = 0;
    ind();
    shown = "pF";
  } else if (manual_pf()) {
    res_t = step_pf(), g_res_t_unit = 1e-12;
    show_label(kTextPf, 187);
    ind();
    shown = "pF";
  }
  if (auto_nf()) {
    res_t = value_nf(), g_res_t_unit = 1e-9;
    show_label(kTextNf, 187);
    pf = 0, nf = 1, mf = 0;
    ind();
    shown = "nF";
  } else if (manual_nf()) {
    res_t = value_nf(), g_res_t_unit = 1e-9;
    show_label(kTextNf, 187);
    ind();
    shown = "nF";
  }
  if (auto_uf()) {
    res_t = value_uf(), g_res_t_unit = 1e-6;
    show_label(kTextUf, 185);
    pf = 0, nf = 0, mf = 1;
    ind();
    shown = "uF";
  } else if (manual_uf()) {
    res_t = value_uf(), g_res_t_unit = 1e-6;
    show_label(kTextUf, 185);
    ind();
    shown = "uF";
  }
  return shown;
}

bool has_reading() { return i > 0.0; }

double shown_unit_farads() { return g_res_t_unit; }

void show_no_reading() {
  fullbox(155, 285, 297, 296, kBlack);
  // Only an over-range count leaves the overflow value with no reading.
  if (res_t != kOverRangeShown) outtextxy(203, 287, kTextOpen);
}

void show_automatic_unit() {
  if (!has_reading()) return;
  if (auto_pf()) {
    show_label(kTextPf, 187);
    pf = 1, nf = 0, mf = 0;
  }
  if (auto_nf()) {
    show_label(kTextNf, 187);
    pf = 0, nf = 1, mf = 0;
  }
  if (auto_uf()) {
    show_label(kTextUf, 185);
    pf = 0, nf = 0, mf = 1;
  }
}

void opr_nom() {
  if (has_reading()) {
    if (auto_pf() || manual_pf()) res_t = nom_pf(), g_res_t_unit = 1e-12;
    if (auto_nf() || manual_nf()) res_t = value_nf(), g_res_t_unit = 1e-9;
    if (auto_uf() || manual_uf()) res_t = value_uf(), g_res_t_unit = 1e-6;
    return;
  }
  // No reading since the last reset: the range key's label stays a moment,
  // then the unit window says so again.
  delay(250);
  show_no_reading();
}
