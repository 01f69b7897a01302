// The indicator's writes themselves: it is built here once more against a
// recording putpixel, so every call it makes can be counted and placed.
#include <gtest/gtest.h>

#include <vector>

// The indicator under other names, writing through record_putpixel.
#define putpixel record_putpixel
#define ind ind_recorded
#define ind_digits ind_digits_recorded
#include "screen/ind.cpp"
#undef putpixel
#undef ind
#undef ind_digits

namespace {

struct Write {
  int x, y, colour;
};
std::vector<Write> writes;

}  // namespace

void record_putpixel(int x, int y, int colour) { writes.push_back({x, y, colour}); }

namespace {

TEST(IndicatorWrites, EveryPixelOfTheAreaOnceRowByRowWhateverTheValue) {
  for (double v : {0.0, 0.5, 0.99996, 12.34, 1234.0, 8888.0, 9999.6, -3.0, 1e300, 1e-300}) {
    res_t = v;
    writes.clear();
    const int colour = getcolor();
    ind_recorded();
    EXPECT_EQ(getcolor(), colour) << "res_t " << v;
    ASSERT_EQ(writes.size(), 5250u) << "res_t " << v;
    size_t k = 0;
    for (int y = 194; y <= 243; ++y)
      for (int x = 173; x <= 277; ++x, ++k) {
        const Write& w = writes[k];
        ASSERT_TRUE(w.x == x && w.y == y)
            << "res_t " << v << ": write " << k << " went to (" << w.x << "," << w.y
            << "), expected (" << x << "," << y << ")";
        ASSERT_TRUE(w.colour == 0 || w.colour == I) << "res_t " << v << ": colour " << w.colour;
      }
  }
}

}  // namespace
