// The four-digit seven-segment indicator: res_t becomes four digit cells,
// each band of equal rows put together from cell rows made at compile time
// out of the segments, and copied to the digit area at (173, 194), every one
// of its 105 x 50 pixels written exactly once.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/graphics/graph.h"
#include "screen/digits.h"
#include "screen/screen.h"
#include "state/state.h"

namespace {

// Values from 10^kLowest up to 10^kHighest are converted by one scaling, by
// a power of ten up to 10^22, the largest a double holds exactly.
constexpr int kLowest = -19, kHighest = 20;
constexpr int kPowMin = -kLowest, kPowMax = 3 - kLowest;
constexpr double kPow10[kPowMin + kPowMax + 1] = {
    1e-19, 1e-18, 1e-17, 1e-16, 1e-15, 1e-14, 1e-13, 1e-12, 1e-11, 1e-10, 1e-9,
    1e-8,  1e-7,  1e-6,  1e-5,  1e-4,  1e-3,  1e-2,  1e-1,  1e0,   1e1,   1e2,
    1e3,   1e4,   1e5,   1e6,   1e7,   1e8,   1e9,   1e10,  1e11,  1e12,  1e13,
    1e14,  1e15,  1e16,  1e17,  1e18,  1e19,  1e20,  1e21,  1e22};
static_assert(sizeof kPow10 / sizeof *kPow10 == kPowMin + kPowMax + 1);
constexpr double pow10(int k) { return kPow10[k + kPowMin]; }

// d.ddde+XX of a finite non-zero magnitude: exact decimal rounding, ties to
// even, no locale.
int digits_formatted(double magnitude, char digits[4]) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific, 3);
  *r.ptr = '\0';
  digits[0] = buf[0];
  digits[1] = buf[2];
  digits[2] = buf[3];
  digits[3] = buf[4];
  return std::atoi(buf + 6) + 1;
}

}  // namespace

int ind_digits(double value, char digits[4]) {
  if (!std::isfinite(value)) {
    std::memcpy(digits, "1000", 4);
    return 5;
  }
  if (value == 0) {
    std::memcpy(digits, "0000", 4);
    return 1;
  }
  const double a = std::fabs(value);
  if (!(a >= pow10(kLowest) && a < pow10(kHighest))) return digits_formatted(a, digits);
  int k = 0;  // 10^k <= a < 10^(k+1), kLowest <= k < kHighest
  while (a >= pow10(k + 1)) ++k;
  while (a < pow10(k)) --k;
  // Four digits before the point: one rounding of the product or quotient
  // by an exact power, an error far below the 1e-6 kept from a half.
  const int shift = 3 - k;
  const double scaled = shift >= 0 ? a * pow10(shift) : a / pow10(-shift);
  const double whole = std::floor(scaled);
  const double frac = scaled - whole;
  if (std::fabs(frac - 0.5) < 1e-6) return digits_formatted(a, digits);  // the exact expansion decides
  int n = static_cast<int>(whole) + (frac > 0.5 ? 1 : 0);
  int dec = k + 1;
  if (n >= 10000) n = 1000, ++dec;  // 9999.5 and up carry into the next place
  if (n < 1000) return digits_formatted(a, digits);
  digits[0] = static_cast<char>('0' + n / 1000);
  digits[1] = static_cast<char>('0' + n / 100 % 10);
  digits[2] = static_cast<char>('0' + n / 10 % 10);
  digits[3] = static_cast<char>('0' + n % 10);
  return dec;
}

namespace {

constexpr int ndig = 4;
constexpr int h_d = 25;          // half the digit height
constexpr int ch_d = 3;          // segment thickness
constexpr int d_d = 14;          // length of the top and bottom bars
constexpr int tsm = 5 * ch_d;    // spacing term; digit pitch tsm + d_d
constexpr int kPitch = tsm + d_d;
constexpr int W = (ndig - 1) * tsm + ndig * d_d + ch_d;  // last copied column
constexpr int kRows = 2 * h_d;   // rows copied to the screen
constexpr int kCols = W + 1;

// A lit area of a digit's cell (columns from the cell's left edge), both ends
// included in each direction.
struct Lit {
  int x0, x1, y0, y1;
};

// The seven segments, bit k for segment k: upper left, lower left, upper
// right, lower right, top, middle, bottom.
constexpr Lit kSegmentAreas[7] = {
    {1, ch_d, 0, h_d},
    {1, ch_d, h_d, 2 * h_d},
    {d_d + 1, d_d + ch_d, 0, h_d},
    {d_d + 1, d_d + ch_d, h_d, 2 * h_d},
    {1, d_d, 0, ch_d - 1},
    {1, d_d + ch_d, h_d - ch_d + 1, h_d},
    {1, d_d, 2 * h_d - ch_d, 2 * h_d},
};
// The point after the digit whose cell it falls in.
constexpr Lit kPointArea = {kPitch - tsm / 2 + 1, kPitch - tsm / 2 + ch_d, 2 * h_d - ch_d, 2 * h_d};

// Segments of each digit; anything else ('X', a dark digit) lights none.
constexpr unsigned char kSegments[10] = {
    0b1011111, 0b0001100, 0b1110110, 0b1111100, 0b0101101,
    0b1111001, 0b1111011, 0b0011100, 0b1111111, 0b1111101,
};

// The rows where some area starts or ends cut the picture into bands of
// equal rows; the same bands for every digit and the point.
constexpr int kBands = 6;
constexpr int kBandStart[kBands + 1] = {0, ch_d, h_d - ch_d + 1, h_d, h_d + 1, 2 * h_d - ch_d, kRows};

constexpr bool covers(const Lit& l, int Y) { return Y >= l.y0 && Y <= l.y1; }

// One band's row of one digit cell, lit in I: the segments of bits seg and,
// with point, the point.
struct CellRow {
  unsigned char px[kPitch];
};
constexpr CellRow cell_row(unsigned seg, bool point, int band) {
  CellRow r{};
  const int Y = kBandStart[band];
  for (int k = 0; k < 7; ++k)
    if ((seg >> k & 1) && covers(kSegmentAreas[k], Y))
      for (int X = kSegmentAreas[k].x0; X <= kSegmentAreas[k].x1; ++X) r.px[X] = I;
  if (point && covers(kPointArea, Y))
    for (int X = kPointArea.x0; X <= kPointArea.x1; ++X) r.px[X] = I;
  return r;
}

// Every cell row: [digit 0..9, or 10 dark][point after it][band].
struct CellTable {
  CellRow row[11][2][kBands];
};
constexpr CellTable make_cells() {
  CellTable t{};
  for (int d = 0; d <= 10; ++d)
    for (int p = 0; p < 2; ++p)
      for (int b = 0; b < kBands; ++b) t.row[d][p][b] = cell_row(d < 10 ? kSegments[d] : 0u, p == 1, b);
  return t;
}
constexpr CellTable kCells = make_cells();

int cell_of(char zifra) { return zifra >= '0' && zifra <= '9' ? zifra - '0' : 10; }

}  // namespace

void ind() {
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

  // Each band's row is its four cells side by side (the point in the cell of
  // the digit before it; for dec 4 it falls right of the copied area: whole
  // numbers show none), copied down the band. Row 50 is not copied: the
  // bottom bar shows three rows on screen.
  unsigned char rows[kBands][ndig * kPitch];
  for (int b = 0; b < kBands; ++b)
    for (int a = 0; a < ndig; ++a)
      std::memcpy(rows[b] + a * kPitch, kCells.row[cell_of(string[a])][point_at == a + 1][b].px, kPitch);
  for (int b = 0; b < kBands; ++b)
    put_rect(173, 194 + kBandStart[b], kCols, kBandStart[b + 1] - kBandStart[b], rows[b], 0);
  std::memcpy(shown.digits, string, ndig);
  shown.point = point_at;
  shown.mark = screen_mark();
  shown.valid = true;
}
