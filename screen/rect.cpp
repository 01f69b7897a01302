// Filled and framed rectangles; right and bottom bounds are exclusive. Both
// set pixels one at a time, so the current colour is never read or changed.
#include <algorithm>

#include "platform/graphics/graph.h"
#include "screen/screen.h"

void fullbox(int xn, int yn, int xk, int yk, int zw) {
  for (int y = yn; y < yk; ++y)
    for (int x = xn; x < xk; ++x) putpixel(x, y, zw);
}

void box(int xn, int yn, int xk, int yk, int zw, int tl) {
  // A band never reaches past the far edge: a frame thicker than its
  // rectangle fills the rectangle and paints nothing outside it.
  const int th = std::min(tl, yk - yn);
  const int tw = std::min(tl, xk - xn);
  // Top and bottom bands column by column, then the sides row by row; the
  // corners are painted twice in the same colour.
  for (int x = xn; x < xk; ++x)
    for (int y = yn; y < yn + th; ++y) putpixel(x, y, zw);
  for (int x = xn; x < xk; ++x)
    for (int y = yk - th; y < yk; ++y) putpixel(x, y, zw);
  for (int y = yn; y < yk; ++y)
    for (int x = xn; x < xn + tw; ++x) putpixel(x, y, zw);
  for (int y = yn; y < yk; ++y)
    for (int x = xk - tw; x < xk; ++x) putpixel(x, y, zw);
}
