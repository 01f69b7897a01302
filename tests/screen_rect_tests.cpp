// Filled rectangles and frames, read back from the surface.
#include <gtest/gtest.h>

#include <vector>

#include "platform/graphics/graph.h"
#include "platform/graphics/surface.h"
#include "screen/screen.h"
#include "tests/indicator_support.h"

namespace {

class Rect : public testing::Test {
 protected:
  void SetUp() override {
    int driver = 0, mode = 0;
    initgraph(&driver, &mode, "");
    surface_reset();
  }
  // The picture expected when the inclusive rectangle x0..x1, y0..y1 of
  // `before` is painted in zw.
  static void paint(std::vector<int>& p, int x0, int y0, int x1, int y1, int zw) {
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) p[static_cast<size_t>(y) * 640 + x] = zw;
  }
};

TEST_F(Rect, FullScreenFillLeavesLastColumnAndRow) {
  fullbox(0, 0, 639, 479, 5);
  std::vector<int> expected(640 * 480, 0);
  paint(expected, 0, 0, 638, 478, 5);
  EXPECT_EQ(first_difference(screen_picture(), expected), "");
}

TEST_F(Rect, FullboxCoversExclusiveBounds) {
  fullbox(155, 175, 297, 267, 9);
  std::vector<int> expected(640 * 480, 0);
  paint(expected, 155, 175, 296, 266, 9);
  EXPECT_EQ(first_difference(screen_picture(), expected), "");
}

TEST_F(Rect, EmptyRectanglesPaintNothing) {
  struct Case {
    int xn, yn, xk, yk, tl;
  } cases[] = {
      {50, 50, 50, 60, 1},  // no width
      {50, 50, 60, 50, 1},  // no height
      {60, 50, 50, 60, 1},  // reversed x
      {50, 60, 60, 50, 1},  // reversed y
      {50, 50, 60, 60, 0},  // frame of thickness 0
  };
  const std::vector<int> black(640 * 480, 0);
  for (const Case& c : cases) {
    if (c.tl == 0) {
      box(c.xn, c.yn, c.xk, c.yk, 4, 0);
    } else {
      fullbox(c.xn, c.yn, c.xk, c.yk, 4);
      box(c.xn, c.yn, c.xk, c.yk, 4, c.tl);
    }
    EXPECT_EQ(first_difference(screen_picture(), black), "")
        << "rectangle (" << c.xn << "," << c.yn << "," << c.xk << "," << c.yk << ") tl " << c.tl;
  }
}

TEST_F(Rect, FrameOfFourByFourPaintsItsTwelveBorderPixels) {
  fullbox(8, 18, 16, 26, 2);  // a ground that shows what is left alone
  box(10, 20, 14, 24, 15, 1);
  std::vector<int> expected(640 * 480, 0);
  paint(expected, 8, 18, 15, 25, 2);
  paint(expected, 10, 20, 13, 23, 15);
  paint(expected, 11, 21, 12, 22, 2);
  EXPECT_EQ(first_difference(screen_picture(), expected), "");
}

TEST_F(Rect, FrameBandsLieInsideTheBounds) {
  // Thickness 1 to 3 as the callers use them, and bands that meet.
  struct Case {
    int xn, yn, xk, yk, tl;
    bool whole;  // the bands cover the whole rectangle
  } cases[] = {
      {100, 100, 140, 130, 1, false}, {100, 100, 140, 130, 2, false},
      {100, 100, 140, 130, 3, false}, {100, 100, 140, 104, 2, true},  // top meets bottom
      {100, 100, 104, 130, 2, true},  // left meets right
      {100, 100, 105, 105, 3, true},  // 2tl > side
      {100, 100, 102, 102, 3, true},  // thicker than the rectangle: nothing outside
  };
  for (const Case& c : cases) {
    surface_reset();
    fullbox(90, 90, 150, 140, 2);
    box(c.xn, c.yn, c.xk, c.yk, 14, c.tl);
    std::vector<int> expected(640 * 480, 0);
    paint(expected, 90, 90, 149, 139, 2);
    paint(expected, c.xn, c.yn, c.xk - 1, c.yk - 1, 14);
    if (!c.whole) paint(expected, c.xn + c.tl, c.yn + c.tl, c.xk - 1 - c.tl, c.yk - 1 - c.tl, 2);
    EXPECT_EQ(first_difference(screen_picture(), expected), "")
        << "box(" << c.xn << "," << c.yn << "," << c.xk << "," << c.yk << ", tl " << c.tl << ")";
  }
}

}  // namespace
