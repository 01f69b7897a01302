// One push button of the front panel: bevel, face, optional dotted frame and
// label. Its size follows from the label; the current colour is given back.
#include <cstring>

#include "platform/graphics/graph.h"
#include "screen/screen.h"

namespace {

// The bevel and face are composed off screen, then copied row by row: the
// bands cross the rows, and a pass down the screen per band costs far more
// than the rows it touches.
constexpr int kMaxW = kScreenWidth, kMaxH = 32;

struct Face {
  int x, y, w;  // on screen from (x, y), w pixels a row
  unsigned char px[kMaxH * kMaxW];
  unsigned char* row(int Y) { return px + (Y - y) * w; }
  void hband(int x0, int x1, int Y, int zw) {
    std::memset(row(Y) + (x0 - x), zw, static_cast<std::size_t>(x1 - x0 + 1));
  }
  void vband(int X, int y0, int y1, int zw) {
    for (int Y = y0; Y <= y1; ++Y) row(Y)[X - x] = static_cast<unsigned char>(zw);
  }
};

}  // namespace

void knopka(const char* string, int nach, int w, int x, int y, int fon) {
  const int ch = 4;  // outer edge to label
  const int tcolor = getcolor();
  const int W = textwidth(string) + 2 * ch;
  const int H = textheight(string) + 2 * ch;

  // Pressed swaps the colours of the top-left and bottom-right sides.
  const int outer_tl = nach ? kBlack : kWhite;
  const int inner_tl = nach ? kDarkGrey : kWhite;
  const int outer_br = nach ? kWhite : kBlack;
  const int inner_br = nach ? kWhite : kDarkGrey;

  // Rows y .. y+H, columns x .. x+W-1; every pixel is covered by a band or
  // the face. Band order matters where two bands share a pixel: the later
  // one wins.
  if (W > kMaxW || H + 1 > kMaxH) return;  // no label is that long
  static Face f;
  f.x = x, f.y = y, f.w = W;
  f.hband(x, x + W - 1, y, outer_tl);
  f.hband(x + 1, x + W - 2, y + 1, inner_tl);
  f.vband(x, y, y + H - 1, outer_tl);
  f.vband(x + 1, y + 1, y + H - 2, inner_tl);
  f.hband(x, x + W - 1, y + H, outer_br);
  f.hband(x + 1, x + W - 2, y + H - 1, inner_br);
  f.vband(x + W - 1, y, y + H - 1, outer_br);
  f.vband(x + W - 2, y + 1, y + H - 2, inner_br);
  for (int Y = y + 2; Y <= y + H - 2; ++Y) f.hband(x + 2, x + W - 3, Y, 7);
  put_rect(x, y, W, H + 1, f.px, W);

  if (w != 0) {
    // The right line runs one dot further than the left (<= against <).
    for (int i = 0; 2 * i < W - 6; ++i) putpixel(x + 3 + 2 * i, y + 3, kDarkGrey);
    for (int i = 0; 2 * i < H - 6; ++i) putpixel(x + 3, y + 3 + 2 * i, kDarkGrey);
    for (int i = 0; 2 * i < W - 6; ++i) putpixel(x + 3 + 2 * i, y + H - 3, kDarkGrey);
    for (int i = 0; 2 * i <= H - 6; ++i) putpixel(x + W - 4, y + 3 + 2 * i, kDarkGrey);
  }

  setcolor(fon == kLightGrey ? kBlack : fon);  // a grey label would vanish on the grey face
  outtextxy(x + ch, y + ch, string);
  setcolor(tcolor);
}
