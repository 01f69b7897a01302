// Filled and framed rectangles; right and bottom bounds are exclusive. Both
// paint with the colour they are given, so the current colour is never read
// or changed.
#include <algorithm>

#include "platform/graphics/graph.h"
#include "screen/screen.h"

void fullbox(int xn, int yn, int xk, int yk, int zw) { fill_rect(xn, yn, xk, yk, zw); }

void box(int xn, int yn, int xk, int yk, int zw, int tl) {
  // A band never reaches past the far edge: a frame thicker than its
  // rectangle fills the rectangle and paints nothing outside it.
  const int th = std::min(tl, yk - yn);
  const int tw = std::min(tl, xk - xn);
  // Top and bottom bands, then the sides; the corners are painted twice in
  // the same colour.
  fill_rect(xn, yn, xk, yn + th, zw);
  fill_rect(xn, yk - th, xk, yk, zw);
  fill_rect(xn, yn, xn + tw, yk, zw);
  fill_rect(xk - tw, yn, xk, yk, zw);
}
