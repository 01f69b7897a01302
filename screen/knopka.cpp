// One push button of the front panel: bevel, face, optional dotted frame and
// label. Its size follows from the label; the current colour is given back.
#include "platform/graphics/graph.h"
#include "screen/screen.h"

namespace {

void hband(int x0, int x1, int y, int zw) {
  for (int X = x0; X <= x1; ++X) putpixel(X, y, zw);
}

void vband(int x, int y0, int y1, int zw) {
  for (int Y = y0; Y <= y1; ++Y) putpixel(x, Y, zw);
}

}  // namespace

void knopka(const char* string, int nach, int w, int x, int y, int fon) {
  const int ch = 4;  // outer edge to label
  const int tcolor = getcolor();
  const int W = textwidth(string) + 2 * ch;
  const int H = textheight(string) + 2 * ch;

  // Pressed swaps the colours of the top-left and bottom-right sides.
  const int outer_tl = nach ? 0 : 15;
  const int inner_tl = nach ? 8 : 15;
  const int outer_br = nach ? 15 : 0;
  const int inner_br = nach ? 15 : 8;

  // Band order matters where two bands share a pixel: the later one wins.
  hband(x, x + W - 1, y, outer_tl);
  hband(x + 1, x + W - 2, y + 1, inner_tl);
  vband(x, y, y + H - 1, outer_tl);
  vband(x + 1, y + 1, y + H - 2, inner_tl);
  hband(x, x + W - 1, y + H, outer_br);
  hband(x + 1, x + W - 2, y + H - 1, inner_br);
  vband(x + W - 1, y, y + H - 1, outer_br);
  vband(x + W - 2, y + 1, y + H - 2, inner_br);

  for (int X = x + 2; X <= x + W - 3; ++X) vband(X, y + 2, y + H - 2, 7);

  if (w != 0) {
    // The right line runs one dot further than the left (<= against <).
    for (int i = 0; 2 * i < W - 6; ++i) putpixel(x + 3 + 2 * i, y + 3, 8);
    for (int i = 0; 2 * i < H - 6; ++i) putpixel(x + 3, y + 3 + 2 * i, 8);
    for (int i = 0; 2 * i < W - 6; ++i) putpixel(x + 3 + 2 * i, y + H - 3, 8);
    for (int i = 0; 2 * i <= H - 6; ++i) putpixel(x + W - 4, y + 3 + 2 * i, 8);
  }

  setcolor(fon == 7 ? 0 : fon);  // a grey label would vanish on the grey face
  outtextxy(x + ch, y + ch, string);
  setcolor(tcolor);
}
