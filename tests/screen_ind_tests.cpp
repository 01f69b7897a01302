// The seven-segment indicator: the digits shown for a value, decoded back
// from the pixels; the segments' shapes; the area it repaints; and its
// conversion, held to the C library's ecvt for four digits.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/graphics/graph.h"
#include "platform/graphics/surface.h"
#include "screen/digits.h"
#include "screen/screen.h"
#include "state/state.h"
#include "tests/indicator_support.h"

namespace {

constexpr int kGround = 5;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();


class Indicator : public testing::Test {
 protected:
  void SetUp() override {
    int driver = 0, mode = 0;
    initgraph(&driver, &mode, "");
    surface_reset();
    state_reset();
  }
  void TearDown() override { state_reset(); }
};

struct Reading {
  double value;
  const char* shown;
};

const Reading kReadings[] = {
    {0, "0.000"},        {-0.0, "0.000"},      {0.5, "0.500"},       {0.05, "0.050"},
    {0.0123, "0.012"},   {0.1239, "0.123"},    {0.0012, "0.001"},    {0.00099, "0.000"},
    {0.0009996, "0.000"},  // cut, not rounded up to 0.001
    {1e-300, "0.000"},   {5e-324, "0.000"},    {0.9999, "0.999"},    {0.99996, "1.000"},
    {1.5, "1.500"},      {9.9996, "10.00"},    {12.34, "12.34"},     {99.996, "100.0"},
    {123.4, "123.4"},    {999.96, "1000"},     {1234, "1234"},       {9999.4, "9999"},
    {9999.6, "1XXX"},    {12345, "1XXX"},      {1e300, "1XXX"},      {-12.34, "12.34"},
    {-0.5, "0.500"},     {-99999, "1XXX"},     {kInf, "1XXX"},       {-kInf, "1XXX"},
    {kNaN, "1XXX"},      {7691, "7691"},       {2345, "2345"},       {8.012, "8.012"},
};

TEST_F(Indicator, ShowsTheReading) {
  for (const Reading& r : kReadings) {
    res_t = r.value;
    ind();
    const std::string shown = indicator_text();
    if (shown != r.shown)
      ADD_FAILURE() << "res_t " << r.value << " shows " << shown << ", expected " << r.shown;
  }
}

// Segment rectangles of one digit cell on screen, columns relative to the
// cell, rows from the top of the digit area (the bitmap's row 50 is not
// shown, so everything ends at row 49).
struct Seg {
  int x0, x1, y0, y1;
  const char* lit_for;
};
const Seg kSegments[] = {
    {1, 3, 0, 25, "045689"},     // upper left
    {1, 3, 25, 49, "0268"},      // lower left
    {15, 17, 0, 25, "01234789"}, // upper right
    {15, 17, 25, 49, "013456789"},  // lower right
    {1, 14, 0, 2, "02356789"},   // top
    {1, 17, 23, 25, "2345689"},  // middle
    {1, 14, 47, 49, "0235689"},  // bottom
};

// Whether the pixel at column X, row Y of the digit area is lit for these
// four characters and this point (0: none; 1-3: after that digit).
bool lit_in_model(const char* chars, int point, int X, int Y) {
  if (point >= 1 && point <= 3 && X >= 29 * point - 6 && X <= 29 * point - 4 && Y >= 47)
    return true;
  const int cell = X / 29, cx = X % 29;
  if (cell > 3) return false;
  for (const Seg& s : kSegments)
    if (std::strchr(s.lit_for, chars[cell]) && cx >= s.x0 && cx <= s.x1 && Y >= s.y0 && Y <= s.y1)
      return true;
  return false;
}

TEST_F(Indicator, SegmentsAndPointHaveTheirShapes) {
  const struct {
    double value;
    const char* chars;
    int point;
  } cases[] = {
      {7691, "7691", 0},  {2345, "2345", 0},  {8.012, "8012", 1},  {12.34, "1234", 2},
      {567.8, "5678", 3}, {0, "0000", 1},     {12345, "1XXX", 0},
  };
  for (const auto& c : cases) {
    res_t = c.value;
    ind();
    for (int Y = 0; Y < 50; ++Y)
      for (int X = 0; X <= 104; ++X) {
        const int want = lit_in_model(c.chars, c.point, X, Y) ? I : 0;
        const int seen = getpixel(173 + X, 194 + Y);
        ASSERT_EQ(seen, want) << "res_t " << c.value << ": first pixel difference at x="
                              << 173 + X << ", y=" << 194 + Y;
      }
  }
}

TEST_F(Indicator, ChangesOnlyTheDigitArea) {
  for (const Reading& r : kReadings) {
    fullbox(0, 0, 640, 480, kGround);
    res_t = r.value;
    ind();
    const std::vector<int> p = screen_picture();
    for (int y = 0; y < 480; ++y)
      for (int x = 0; x < 640; ++x) {
        const bool inside = x >= 173 && x <= 277 && y >= 194 && y <= 243;
        const int c = at(p, x, y);
        if (inside)
          ASSERT_TRUE(c == 0 || c == I) << "res_t " << r.value << ": x=" << x << ", y=" << y
                                        << " is " << c << ", neither dark nor lit";
        else
          ASSERT_EQ(c, kGround) << "res_t " << r.value << ": painted outside at x=" << x
                                << ", y=" << y;
      }
  }
}

// Drawing the same value again may skip what is on the screen already, but
// never leaves a pixel that something else drew over the digits since.
TEST_F(Indicator, TheSameValueAgainRestoresWhatWasDrawnOver) {
  struct Over {
    const char* what;
    void (*draw)();
  };
  const Over overs[] = {
      {"a pixel", [] { putpixel(200, 220, 4); }},
      {"a filled rectangle", [] { fullbox(170, 190, 200, 200, 4); }},
      {"a line across", [] { setcolor(4); line(0, 243, 639, 243); }},
      {"a text", [] { setcolor(4); outtextxy(180, 230, "ab"); }},
      {"a circle", [] { setcolor(4); circle(250, 200, 8); }},
      {"a new screen", [] { surface_reset(); }},
  };
  for (const Over& o : overs) {
    SCOPED_TRACE(o.what);
    res_t = 12.34;
    ind();
    const std::vector<int> want = screen_picture();
    o.draw();
    // Other rows drawn on meanwhile do not count as drawn over.
    fullbox(0, 300, 640, 310, kGround);
    fullbox(0, 300, 640, 310, 0);
    ind();
    const std::vector<int> got = screen_picture();
    for (int y = 194; y <= 243; ++y)
      for (int x = 173; x <= 277; ++x)
        ASSERT_EQ(at(got, x, y), at(want, x, y)) << "x=" << x << ", y=" << y;
    EXPECT_EQ(indicator_text(), "12.34");
  }
}

std::string digits_of(double v, int* dec) {
  char d[4];
  *dec = ind_digits(v, d);
  return std::string(d, 4);
}

TEST(IndicatorConversion, KeepsTheContractForEveryValueClass) {
  const struct {
    double value;
    const char* digits;
    int dec;
  } cases[] = {
      {0, "0000", 1},         {-0.0, "0000", 1},      {1.5, "1500", 1},
      {-1.5, "1500", 1},      {0.05, "5000", -1},     {0.1239, "1239", 0},
      {0.00099, "9900", -3},  {0.99996, "1000", 1},   {9999.4, "9999", 4},
      {9999.6, "1000", 5},    {12345, "1234", 5}  /* an exact half: even digit */,     {1234, "1234", 4},
      {123.45, "1235", 3},  // 123.45 is stored a little above the half
      {1.0625, "1062", 1},
      {1e-300, "1000", -299}, {5e-324, "4941", -323},  // smallest subnormal
      {1.7976931348623157e308, "1798", 309},
      {kInf, "1000", 5},      {-kInf, "1000", 5},     {kNaN, "1000", 5},
  };
  for (const auto& c : cases) {
    int dec = 0;
    const std::string d = digits_of(c.value, &dec);
    EXPECT_EQ(d, c.digits) << "value " << c.value;
    EXPECT_EQ(dec, c.dec) << "value " << c.value;
  }
}

// Four digits and the point's place as the library's ecvt gives them (its
// carry case returns five characters; the indicator reads four).
std::string library_ecvt(double v, int* dec) {
  int sign = 0;
  const char* s = ecvt(v, 4, dec, &sign);
  return std::string(s, 4);
}

// The exact decimal expansion rounded by the formatted-output conversion.
std::string printf_digits(double v, int* dec) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.3e", std::fabs(v));
  *dec = v == 0 ? 1 : std::atoi(buf + 6) + 1;
  return std::string{buf[0], buf[2], buf[3], buf[4]};
}

// Differences from an oracle, at most a few reported.
class Disagreements {
 public:
  void check(double v, const std::string& d, int dec, const std::string& want, int want_dec,
             const char* oracle) {
    if ((d != want || dec != want_dec) && shown_++ < 10)
      ADD_FAILURE() << v << ": digits " << d << " dec " << dec << ", " << oracle << " gives "
                    << want << " dec " << want_dec;
  }

 private:
  int shown_ = 0;
};

TEST(IndicatorConversion, AgreesWithTheLibraryOnRandomValues) {
  std::mt19937_64 gen(20260101);
  Disagreements out;
  for (int k = 0; k < 200000; ++k) {
    // Any finite bit pattern, and mantissas spread over the indicator's range.
    std::uint64_t bits = gen();
    double any;
    std::memcpy(&any, &bits, sizeof any);
    const double spread =
        std::ldexp(static_cast<double>(gen() >> 11), static_cast<int>(gen() % 80) - 93);
    for (double v : {any, spread}) {
      if (!std::isfinite(v)) continue;
      int dec = 0, want_dec = 0;
      const std::string d = digits_of(v, &dec);
      const std::string formatted = printf_digits(v, &want_dec);
      out.check(v, d, dec, formatted, want_dec, "formatted output");
      // glibc's ecvt scales in floating point and slips at extreme exponents.
      if (std::fabs(v) > 1e-200 && std::fabs(v) < 1e200) {
        const std::string library = library_ecvt(v, &want_dec);
        out.check(v, d, dec, library, want_dec, "ecvt");
      }
    }
  }
}

TEST(IndicatorConversion, RoundsExactlyNextToHalfwayPoints) {
  // The neighbours of the values where the fourth digit turns, across all
  // scales. glibc's ecvt misses some of these by an ulp (0.99995000000000011
  // gives 9999 dec 0 there); the exact decimal expansion decides.
  Disagreements out;
  for (int e = -320; e <= 308; ++e)
    for (double m : {9.9995, 0.99995, 1.0005, 5.0005, 1.2345}) {
      double v = m * std::pow(10.0, e);
      if (!std::isfinite(v) || v == 0) continue;
      for (int s = 0; s < 4; ++s) v = std::nextafter(v, 0.0);
      for (int s = 0; s < 8; ++s, v = std::nextafter(v, kInf)) {
        int dec = 0, want_dec = 0;
        const std::string d = digits_of(v, &dec);
        const std::string formatted = printf_digits(v, &want_dec);
        out.check(v, d, dec, formatted, want_dec, "formatted output");
      }
    }
  int dec = 0;
  EXPECT_EQ(digits_of(0.99995000000000011653, &dec), "1000");
  EXPECT_EQ(dec, 1);
  EXPECT_EQ(digits_of(0.99994999999999989448, &dec), "9999");
  EXPECT_EQ(dec, 0);
}

}  // namespace
