// The meter's front panel: plate, title, indicator and unit windows, button
// row and range group, drawn from the run state and the range flags.
#include "platform/graphics/graph.h"
#include "screen/screen.h"
#include "state/state.h"

namespace {

// White two-pixel frame whose bottom and right sides are shaded black
// outside and dark grey inside, so the plate looks raised.
void bevel(int xn, int yn, int xk, int yk) {
  box(xn, yn, xk, yk, kWhite, 2);
  setcolor(kBlack);
  line(xn, yk - 1, xk - 1, yk - 1);
  line(xk - 1, yn, xk - 1, yk - 1);
  setcolor(kDarkGrey);
  line(xn + 1, yk - 2, xk - 2, yk - 2);
  line(xk - 2, yn + 1, xk - 2, yk - 2);
}

// The panel's rectangle, x 105-534 and y 118-362: everything it draws.
constexpr int kX = 105, kY = 118, kW = 430, kH = 245;

void start_button() { knopka("Старт", ns, ws, 259, 310, fs); }

void range_buttons() {
  // Automatic mode shows the unit keys raised in cyan, the look of keys
  // that do nothing; F2's look follows from nF1 alone.
  if (nF1 != 0) {
    knopka("F1", 1, 0, 345, 190, kLightRed);
    knopka("F2", 0, 0, 345, 210, kBlack);
    knopka("F3", 0, 0, 345, 254, kCyan);
    knopka("F4", 0, 0, 345, 274, kCyan);
    knopka("F5", 0, 0, 345, 294, kCyan);
  } else {
    knopka("F1", 0, 0, 345, 190, kBlack);
    knopka("F2", 1, 0, 345, 210, kLightRed);
    knopka("F3", nF3 ? 1 : 0, 0, 345, 254, nF3 ? kLightRed : kBlack);
    knopka("F4", nF4 ? 1 : 0, 0, 345, 274, nF4 ? kLightRed : kBlack);
    knopka("F5", nF5 ? 1 : 0, 0, 345, 294, nF5 ? kLightRed : kBlack);
  }
}

void draw_all() {
  // Plate and its raised edge.
  fullbox(107, 120, 532, 360, kLightGrey);
  box(105, 118, 535, 363, kLightGrey, 2);
  setcolor(kWhite);
  line(108, 120, 532, 120);
  line(109, 121, 531, 121);
  line(110, 122, 530, 122);
  line(107, 120, 107, 360);
  line(108, 120, 108, 359);
  line(109, 120, 109, 358);
  setcolor(kBlack);
  line(108, 360, 532, 360);
  line(532, 120, 532, 360);
  setcolor(kDarkGrey);
  line(531, 121, 531, 359);
  line(530, 122, 530, 358);
  line(109, 359, 531, 359);
  line(110, 358, 530, 358);

  bevel(145, 135, 494, 155);
  setcolor(kWhite);
  const char* title = "И З М Е Р И Т Е Л Ь  Е М К О С Т И";
  outtextxy(319 - textwidth(title) / 2, 141, title);  // centred on 319, not 320

  bevel(145, 165, 307, 277);
  fullbox(155, 175, 297, 267, kBlack);
  box(155, 175, 297, 267, kDarkGrey, 2);

  bevel(145, 282, 307, 299);
  fullbox(155, 285, 297, 296, kBlack);

  setcolor(kDarkGrey);
  for (int r = 3; r >= 1; --r) {
    circle(117, 130, r);
    circle(117, 350, r);
    circle(522, 130, r);
    circle(522, 350, r);
  }

  knopka("< ", 0, 0, 145, 310, kLightGrey);
  knopka("Калибр", 0, 0, 170, 310, kLightGrey);
  knopka(" >", 0, 0, 227, 310, kLightGrey);
  start_button();

  bevel(332, 165, 494, 327);
  setcolor(kDarkGrey);
  outtextxy(357, 170, "ВЫБОР ПРЕДЕЛОВ");
  box(337, 181, 489, 237, kBlack, 1);
  outtextxy(387, 195, "АВТОМАТ");
  outtextxy(387, 215, "РУЧНОЙ");
  box(337, 243, 489, 323, kBlack, 1);

  range_buttons();

  // Still dark grey: knopka gives back the colour it found.
  outtextxy(387, 259, "МИКРОФАРАДЫ");
  outtextxy(387, 279, "НАНОФАРАДЫ");
  outtextxy(387, 299, "ПИКОФАРАДЫ");
}

// Only Start and the range keys follow the state, every button covers its
// own rectangle whole whatever its state, and nothing is drawn over a button
// after it: the first panel is drawn in full and kept as pixels, and later
// ones copy those back and draw the buttons of the state they find.
unsigned char g_kept[kW * kH];
bool g_have_kept = false;

}  // namespace

void panel() {
  if (g_have_kept) {
    put_rect(kX, kY, kW, kH, g_kept, kW);
    start_button();
    range_buttons();
  } else {
    draw_all();
    get_rect(kX, kY, kW, kH, g_kept);
    g_have_kept = true;
  }
  setcolor(I);
}
