// The automatic calibration: a counting loop timed against the BIOS tick
// clock for 283 ticks, and the lower limit of measurement it recommends.
#include <cstdint>
#include <string>

#include "calib/calib.h"
#include "platform/bios/bios.h"
#include "platform/graphics/graph.h"
#include "screen/screen.h"
#include "state/state.h"

namespace {

constexpr int kSteps = 283;
constexpr const char* kTextTitle = "А В Т О К А Л И Б Р О В К А";
constexpr const char* kTextLimit = "Рекомендуемый нижний предел измерения";
constexpr const char* kTextFor = "для этого компьютера - ";
constexpr const char* kTextForBare = "для этого компьютера -";
constexpr const char* kTextNf = "наноФарад";
constexpr const char* kTextContinue = "Для продолжения нажмите любую клавишу...";


void draw_window() {
  fullbox(167, 227, 473, 253, kLightGrey);
  box(172, 232, 468, 248, kWhite, 3);
  setcolor(kBlack);
  line(172, 247, 467, 247);
  line(467, 232, 467, 247);
  setcolor(kDarkGrey);
  line(173, 246, 466, 246);
  line(174, 245, 465, 245);
  line(466, 233, 466, 246);
  line(465, 234, 465, 245);
  fullbox(177, 237, 463, 243, kBlack);
}

template <class Tick>
void run(Tick tick) {
  draw_window();
  setcolor(kYellow);
  outtext_centred(205, kTextTitle);
  disable();
  wrem = 0;
  for (int tmp = 1; tmp <= kSteps; ++tmp) {
    const long t0 = tick();
    btime = static_cast<std::int32_t>(static_cast<double>(t0) + 1);
    // A pass: one clock read, one compare, one add. The step ends on any
    // other count than the one it began on, so a tick lost to the scheduler
    // or the return to 0 at midnight cannot keep it waiting for T0 + 1.
    while (tick() == t0) wrem = wrem + 1;
    fullbox(177 + tmp, 239, 179 + tmp, 241, kLightGreen);
    sound(static_cast<unsigned>(440 + 5 * tmp));
  }
  nosound();
  pkor = avto_factor(wrem);
  setcolor(kYellow);
  outtext_centred(275, kTextLimit);
  const std::string buf = avto_limit(pkor);
  const int a = textwidth(kTextForBare);
  const int b = textwidth(buf.c_str());
  const int u = textwidth(kTextNf);
  const int x0 = 320 - (a + b + u + 16) / 2;
  outtextxy(x0, 285, kTextFor);
  outtextxy(x0 + a + 8, 285, buf.c_str());
  outtextxy(x0 + a + b + 16, 285, kTextNf);
  setcolor(kWhite);
  outtext_centred(425, kTextContinue);
  pkor = kPkorDefault;
  bioskey(0);
  setcolor(kBlack);
  outtext_centred(425, kTextContinue);
}

}  // namespace

double avto_factor(double passes) {
  const float base = 7965561.0f;
  const double t = base / passes;
  const double tmp1 = t * t * t * t;
  double factor = (199328046.4 / passes) / tmp1;
  if (factor < 5.0f) factor = factor * 10.0f;
  return factor;
}

std::string avto_limit(double factor) { return general_notation(11.0f / factor, 2); }

void avtokalibr() {
  const Phase before = phase;
  phase = Phase::calibrating;
  run([] { return biostime(0, 0); });
  phase = before;
}

void avtokalibr_ticks(long (*tick)()) { run(tick); }
