// The four-digit seven-segment indicator: res_t is composed in a one-bit
// bitmap on the stack and copied to the digit area at (173, 194), every one
// of its 105 x 50 pixels written exactly once.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/graphics/graph.h"
#include "screen/digits.h"
#include "screen/screen.h"
#include "state/state.h"

int ind_digits(double value, char digits[4]) {
  if (!std::isfinite(value)) {
    std::memcpy(digits, "1000", 4);
    return 5;
  }
  // d.ddde+XX: exact decimal rounding, ties to even, no locale.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(value),
                               std::chars_format::scientific, 3);
  *r.ptr = '\0';
  digits[0] = buf[0];
  digits[1] = buf[2];
  digits[2] = buf[3];
  digits[3] = buf[4];
  if (value == 0) return 1;  // to_chars writes 0.000e+00
  return std::atoi(buf + 6) + 1;
}

namespace {

constexpr int ndig = 4;
constexpr int h_d = 25;          // half the digit height
constexpr int ch_d = 3;          // segment thickness
constexpr int d_d = 14;          // length of the top and bottom bars
constexpr int tsm = 5 * ch_d;    // spacing term; digit pitch tsm + d_d
constexpr unsigned char bm = 0x80;  // leftmost pixel of a byte
constexpr int W = (ndig - 1) * tsm + ndig * d_d + ch_d;  // last copied column
constexpr int px = 14;           // last byte column cleared

using Bitmap = unsigned char[50][100];

void set_bits(Bitmap& bufind, int x0, int x1, int y0, int y1) {
  for (int X = x0; X <= x1; ++X)
    for (int Y = y0; Y <= y1; ++Y) {
      unsigned char tmp = bufind[X / 8][Y];
      tmp |= static_cast<unsigned char>(bm >> (X % 8));
      bufind[X / 8][Y] = tmp;
    }
}

bool lit(char zifra, const char* set) { return zifra != '\0' && std::strchr(set, zifra); }

}  // namespace

void ind() {
  Bitmap bufind;
  char str_tmp[80];
  char conv[4];
  int dec = ind_digits(res_t, conv);
  const char* string = conv;

  for (int c = 0; c <= px; ++c)
    for (int Y = 0; Y <= 2 * h_d; ++Y) bufind[c][Y] = 0;

  bool point = true;
  if (dec > ndig) {
    // Four digits cannot hold it: a lone 1, three dark digits, no point.
    std::memcpy(str_tmp, "1XXX", 4);
    string = str_tmp;
    point = false;
  } else if (dec <= 0) {
    // Below 1: leading zeros, then the first converted digits cut, not
    // rounded again; the point follows the first zero.
    const int n = std::abs(dec) + 1;
    for (int k = 0; k < ndig; ++k) str_tmp[k] = k < n ? '0' : conv[k - n];
    string = str_tmp;
    dec = 1;
  }

  // For dec 4 the point falls right of the copied area: whole numbers show none.
  if (point) {
    const int c0 = dec * (tsm + d_d) - tsm / 2;
    set_bits(bufind, c0 + 1, c0 + ch_d, 2 * h_d - ch_d, 2 * h_d);
  }

  int sm = 0;
  for (int a = 0; a < ndig; ++a, sm += tsm + d_d) {
    const char zifra = string[a];
    if (lit(zifra, "045689")) set_bits(bufind, sm + 1, sm + ch_d, 0, h_d);
    if (lit(zifra, "0268")) set_bits(bufind, sm + 1, sm + ch_d, h_d, 2 * h_d);
    if (lit(zifra, "01234789")) set_bits(bufind, sm + d_d + 1, sm + d_d + ch_d, 0, h_d);
    if (lit(zifra, "013456789")) set_bits(bufind, sm + d_d + 1, sm + d_d + ch_d, h_d, 2 * h_d);
    if (lit(zifra, "02356789")) set_bits(bufind, sm + 1, sm + d_d, 0, ch_d - 1);
    if (lit(zifra, "2345689")) set_bits(bufind, sm + 1, sm + d_d + ch_d, h_d - ch_d + 1, h_d);
    if (lit(zifra, "0235689")) set_bits(bufind, sm + 1, sm + d_d, 2 * h_d - ch_d, 2 * h_d);
  }

  // Row 50 stays in the bitmap: the bottom bar shows three rows on screen.
  for (int Y = 0; Y < 2 * h_d; ++Y)
    for (int X = 0; X <= W; ++X) {
      const int sb = X % 8;
      putpixel(173 + X, 194 + Y, (bufind[X / 8][Y] & (bm >> sb)) ? I : 0);
    }
}
