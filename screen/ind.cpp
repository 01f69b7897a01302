// The four-digit seven-segment indicator: res_t becomes a list of lit
// segments, composed row by row on the stack and copied to the digit area at
// (173, 194), every one of its 105 x 50 pixels written exactly once.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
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
constexpr int W = (ndig - 1) * tsm + ndig * d_d + ch_d;  // last copied column
constexpr int kRows = 2 * h_d;   // rows copied to the screen
constexpr int kCols = W + 1;

// A lit area, both ends included in each direction.
struct Lit {
  int x0, x1, y0, y1;
};

// Every digit's seven segments and the point: at most this many lit areas.
constexpr int kMaxLit = ndig * 7 + 1;

struct Picture {
  Lit lit[kMaxLit];
  int n = 0;
  void add(int x0, int x1, int y0, int y1) { lit[n++] = {x0, x1, y0, y1}; }
};

// Segments of each digit, bit k for segment k in the order drawn below:
// upper left, lower left, upper right, lower right, top, middle, bottom.
// Anything else ('X', a dark digit) lights none.
constexpr unsigned char kSegments[10] = {
    0b1011111, 0b0001100, 0b1110110, 0b1111100, 0b0101101,
    0b1111001, 0b1111011, 0b0011100, 0b1111111, 0b1111101,
};

unsigned segments(char zifra) {
  return zifra >= '0' && zifra <= '9' ? kSegments[zifra - '0'] : 0u;
}

// Paints the columns of l in row with colour c. Plain stores: a span is a
// few pixels, too short for a library call.
void paint(unsigned char* row, const Lit& l, unsigned char c) {
  const int x1 = l.x1 < W ? l.x1 : W;
  for (int X = l.x0; X <= x1; ++X) row[X] = c;
}

bool covers(const Lit& l, int Y) { return Y >= l.y0 && Y <= l.y1; }

}  // namespace

void ind() {
  Picture pic;
  char str_tmp[80];
  char conv[4];
  int dec = ind_digits(res_t, conv);
  const char* string = conv;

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
    pic.add(c0 + 1, c0 + ch_d, 2 * h_d - ch_d, 2 * h_d);
  }

  // The same picture again, on rows nothing has drawn on since: every pixel
  // is still as it would be drawn.
  static struct {
    char digits[ndig];
    int point;
    unsigned long long mark;
    bool valid = false;
  } shown;
  const int point_at = point ? dec : 0;
  if (shown.valid && shown.point == point_at && std::memcmp(shown.digits, string, ndig) == 0 &&
      !rows_drawn_since(shown.mark, 194, 194 + kRows))
    return;

  int sm = 0;
  for (int a = 0; a < ndig; ++a, sm += tsm + d_d) {
    const unsigned seg = segments(string[a]);
    if (seg & 1) pic.add(sm + 1, sm + ch_d, 0, h_d);
    if (seg & 2) pic.add(sm + 1, sm + ch_d, h_d, 2 * h_d);
    if (seg & 4) pic.add(sm + d_d + 1, sm + d_d + ch_d, 0, h_d);
    if (seg & 8) pic.add(sm + d_d + 1, sm + d_d + ch_d, h_d, 2 * h_d);
    if (seg & 16) pic.add(sm + 1, sm + d_d, 0, ch_d - 1);
    if (seg & 32) pic.add(sm + 1, sm + d_d + ch_d, h_d - ch_d + 1, h_d);
    if (seg & 64) pic.add(sm + 1, sm + d_d, 2 * h_d - ch_d, 2 * h_d);
  }

  // A row differs from the one above only where a lit area starts or ends
  // (bit Y of starts), so each run of equal rows is composed once and copied
  // down the run; all are composed before any is copied, since reading a row
  // right after its byte stores stalls. Row 50 is not copied: the bottom bar
  // shows three rows on screen.
  static_assert(kRows < 64);
  std::uint64_t starts = 1;
  for (int k = 0; k < pic.n; ++k) {
    const Lit& l = pic.lit[k];
    if (l.y0 < kRows) starts |= std::uint64_t{1} << l.y0;
    if (l.y1 + 1 < kRows) starts |= std::uint64_t{1} << (l.y1 + 1);
  }
  constexpr int kMaxRuns = 2 * kMaxLit + 1;
  static constexpr unsigned char kDark[kCols] = {};
  unsigned char rows[kMaxRuns][kCols];
  int run_start[kMaxRuns + 1];
  int runs = 0;
  for (std::uint64_t left = starts; left != 0; left &= left - 1) {
    const int Y = std::countr_zero(left);
    unsigned char* row = rows[runs];
    run_start[runs++] = Y;
    std::memcpy(row, kDark, kCols);
    for (int k = 0; k < pic.n; ++k)
      if (covers(pic.lit[k], Y)) paint(row, pic.lit[k], I);
  }
  run_start[runs] = kRows;
  for (int r = 0; r < runs; ++r)
    put_rect(173, 194 + run_start[r], kCols, run_start[r + 1] - run_start[r], rows[r], 0);
  std::memcpy(shown.digits, string, ndig);
  shown.point = point_at;
  shown.mark = screen_mark();
  shown.valid = true;
}
