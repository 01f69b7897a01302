// The indicator's writes themselves: it is built here once more against a
// recording put_rect, so every row it writes can be counted and placed.
#include <gtest/gtest.h>

#include <vector>

// The indicator under other names, writing through record_put_rect.
#define put_rect record_put_rect
#define ind ind_recorded
#define ind_digits ind_digits_recorded
#include "screen/ind.cpp"
#undef put_rect
#undef ind
#undef ind_digits

namespace {

struct Write {
  int x, y;
  std::vector<unsigned char> colours;
};
std::vector<Write> writes;

}  // namespace

// One write per row of the block, in the order they reach the screen.
void record_put_rect(int x, int y, int w, int h, const unsigned char* colours, int stride) {
  for (int r = 0; r < h; ++r) {
    const unsigned char* row = colours + r * stride;
    writes.push_back({x, y + r, std::vector<unsigned char>(row, row + w)});
  }
}

namespace {

TEST(IndicatorWrites, EveryPixelOfTheAreaOnceRowByRowWhateverTheValue) {
  for (double v : {0.0, 0.5, 0.99996, 12.34, 1234.0, 8888.0, 9999.6, -3.0, 1e300, 1e-300}) {
    res_t = v;
    writes.clear();
    const int colour = getcolor();
    ind_recorded();
    EXPECT_EQ(getcolor(), colour) << "res_t " << v;
    ASSERT_EQ(writes.size(), 50u) << "res_t " << v << ": one write per row of the area";
    for (int y = 194; y <= 243; ++y) {
      const Write& w = writes[static_cast<size_t>(y - 194)];
      ASSERT_TRUE(w.x == 173 && w.y == y && w.colours.size() == 105u)
          << "res_t " << v << ": row write went to (" << w.x << "," << w.y << ") for "
          << w.colours.size() << " pixels, expected (173," << y << ") for 105";
      for (unsigned char c : w.colours)
        ASSERT_TRUE(c == 0 || c == I) << "res_t " << v << ": colour " << int{c} << " in row " << y;
    }
  }
}

}  // namespace
