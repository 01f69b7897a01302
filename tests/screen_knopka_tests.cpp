// Push buttons: size from the label, bevel colours raised and pressed, the
// dotted frame and the label colour, read back from the surface.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/graphics/graph.h"
#include "platform/graphics/surface.h"
#include "screen/screen.h"
#include "tests/indicator_support.h"

namespace {

constexpr int kGround = 5;  // no button pixel has this colour

class Button : public testing::Test {
 protected:
  // The ground is painted after the reset, so any pixel that differs from colour 5 was drawn by
  // the button.
  void SetUp() override {
    int driver = 0, mode = 0;
    initgraph(&driver, &mode, "");
    surface_reset();
    fullbox(0, 0, 640, 480, kGround);
  }
};

// There is no range check: x must be within 0 to 639 and y within 0 to 479, or the write lands in
// another row or outside the vector.
void set(std::vector<int>& p, int x, int y, int c) { p[static_cast<size_t>(y) * 640 + x] = c; }

// One knopka call with its arguments. The character count is given by hand because the label is
// UTF-8: "Старт" has 5 characters but 10 bytes.
struct Look {
  const char* label;
  int chars;  // characters in the label
  int nach, w, x, y, fon;
};

// The button as its region and colour tables describe it, drawn over `p`.
void expected_button(std::vector<int>& p, const Look& b) {
  // The bottom edge is drawn at y + H, so a button covers 17 rows, not 16. "F1" gives W = 8 * 2 +
  // 8 = 24 columns.
  const int x = b.x, y = b.y, W = 8 * b.chars + 8, H = 16;
  // Outer and inner colours of the top and left edges, then of the bottom and right ones. Raised
  // is 15, 15 against 0, 8; pressed is 0, 8 against 15, 15.
  const int otl = b.nach ? 0 : 15, itl = b.nach ? 8 : 15;
  const int obr = b.nach ? 15 : 0, ibr = b.nach ? 15 : 8;
  for (int X = x; X <= x + W - 1; ++X) set(p, X, y, otl);
  for (int X = x + 1; X <= x + W - 2; ++X) set(p, X, y + 1, itl);
  for (int Y = y; Y <= y + H - 1; ++Y) set(p, x, Y, otl);
  for (int Y = y + 1; Y <= y + H - 2; ++Y) set(p, x + 1, Y, itl);
  for (int X = x; X <= x + W - 1; ++X) set(p, X, y + H, obr);
  for (int X = x + 1; X <= x + W - 2; ++X) set(p, X, y + H - 1, ibr);
  // Drawn after the top edge on purpose: the shared top right corner takes the right edge's
  // colour, and the inner line below does the same.
  for (int Y = y; Y <= y + H - 1; ++Y) set(p, x + W - 1, Y, obr);
  for (int Y = y + 1; Y <= y + H - 2; ++Y) set(p, x + W - 2, Y, ibr);
  // The face has to be filled before the dots and the label, which lie on top of it.
  for (int X = x + 2; X <= x + W - 3; ++X)
    for (int Y = y + 2; Y <= y + H - 2; ++Y) set(p, X, Y, 7);
  if (b.w) {
    // For "F1" the dots run from x + 3 to x + 19 in steps of 2, nine in each line. The right line
    // stands at x + 20, off that step, so it adds its own corner dots.
    for (int X = x + 3; X <= x + W - 5; X += 2) set(p, X, y + 3, 8), set(p, X, y + H - 3, 8);
    for (int Y = y + 3; Y <= y + 11; Y += 2) set(p, x + 3, Y, 8);
    for (int Y = y + 3; Y <= y + 13; Y += 2) set(p, x + W - 4, Y, 8);
  }
  // CP866 has one byte per character, so from here on the string's size is the number of glyphs.
  const std::string codes = utf8_to_cp866(b.label);
  // Ink 7 would vanish on the face of colour 7, so that value is drawn black.
  const int ink = b.fon == 7 ? 0 : b.fon;
  for (size_t i = 0; i < codes.size(); ++i) {
    const std::uint8_t* rows = glyph_rows(static_cast<std::uint8_t>(codes[i]));
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 8; ++c)
        if (rows[r] & (0x80 >> c)) set(p, x + 4 + 8 * static_cast<int>(i) + c, y + 4 + r, ink);
  }
}

std::string describe(const Look& b) {
  return std::string("knopka(\"") + b.label + "\", " + std::to_string(b.nach) + ", " +
         std::to_string(b.w) + ", " + std::to_string(b.x) + ", " + std::to_string(b.y) + ", " +
         std::to_string(b.fon) + ")";
}

TEST_F(Button, PictureFollowsTheRegionAndBevelTables) {
  const Look looks[] = {
      {"F1", 2, 0, 0, 345, 190, 0},      {"F1", 2, 1, 0, 345, 190, 12},
      {"Старт", 5, 1, 1, 259, 310, 12},  {"Старт", 5, 0, 1, 259, 310, 0},
      {"Калибр", 6, 0, 1, 170, 310, 7},  {"< ", 2, 1, 0, 145, 310, 3},
      {"F5", 2, 0, 1, 0, 0, 15},
  };
  for (const Look& b : looks) {
    fullbox(0, 0, 640, 480, kGround);
    knopka(b.label, b.nach, b.w, b.x, b.y, b.fon);
    // Starting from the ground colour makes the comparison cover the whole screen, so a pixel
    // painted outside the button fails too.
    std::vector<int> expected(640 * 480, kGround);
    expected_button(expected, b);
    EXPECT_EQ(first_difference(screen_picture(), expected), "") << describe(b);
  }
}

TEST_F(Button, SizeFollowsTheLabelAndNotTheLook) {
  struct Case {
    const char* label;
    int x, y, width, height;
  } cases[] = {{"F1", 345, 190, 24, 17}, {"Старт", 259, 310, 48, 17}, {"Калибр", 170, 310, 56, 17}};
  for (const Case& c : cases)
    for (int nach : {0, 1}) {
      fullbox(0, 0, 640, 480, kGround);
      knopka(c.label, nach, 1, c.x, c.y, 12);
      const std::vector<int> p = screen_picture();
      // The box starts inside out, so the first changed pixel sets all four sides; if nothing is
      // drawn the width comes out as -640 and fails.
      int x0 = 640, y0 = 480, x1 = -1, y1 = -1, changed = 0;
      for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x)
          if (at(p, x, y) != kGround) {
            x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
            ++changed;
          }
      const std::string what = std::string(c.label) + (nach ? " pressed" : " raised");
      EXPECT_EQ(x0, c.x) << what;
      EXPECT_EQ(y0, c.y) << what;
      EXPECT_EQ(x1 - x0 + 1, c.width) << what;
      EXPECT_EQ(y1 - y0 + 1, c.height) << what;
      // The extents alone would accept a hollow outline. For "F1" all 24 * 17 = 408 pixels must
      // differ from the ground.
      EXPECT_EQ(changed, c.width * c.height) << what << ": the button leaves holes";
    }
}

TEST_F(Button, DottedFrameHasItsDotCounts) {
  struct Case {
    const char* label;
    int chars;
  } cases[] = {{"F1", 2}, {"Старт", 5}, {"Калибр", 6}};
  const int x = 200, y = 100, H = 16;
  for (const Case& c : cases) {
    const int W = 8 * c.chars + 8;
    fullbox(0, 0, 640, 480, kGround);
    knopka(c.label, 0, 1, x, y, 0);
    const std::vector<int> p = screen_picture();
    // The corner dots of the right and bottom lines are counted with them.
    auto count_row = [&](int Y) {
      int n = 0, last = -1;
      for (int X = x + 2; X <= x + W - 5; ++X)
        if (at(p, X, Y) == 8) ++n, last = X;
      return std::pair{n, last};
    };
    // The left line is read to y + H - 4, leaving its lowest dot to the bottom line. The right
    // line goes on to y + H - 2, just before the raised bevel, which is also colour 8.
    auto count_col = [&](int X, int last_row) {
      int n = 0, last = -1;
      for (int Y = y + 2; Y <= last_row; ++Y)
        if (at(p, X, Y) == 8) ++n, last = Y;
      return std::pair{n, last};
    };
    EXPECT_EQ(count_row(y + 3), std::pair(4 * c.chars + 1, x + W - 5)) << c.label << " top line";
    EXPECT_EQ(count_row(y + H - 3), std::pair(4 * c.chars + 1, x + W - 5))
        << c.label << " bottom line";
    EXPECT_EQ(count_col(x + 3, y + H - 4), std::pair(5, y + H - 5)) << c.label << " left line";
    EXPECT_EQ(count_col(x + W - 4, y + H - 2), std::pair(6, y + H - 3)) << c.label << " right line";

    fullbox(0, 0, 640, 480, kGround);
    // Pressed, the inner top and left bevel has colour 8, so the scan starts two pixels in.
    knopka(c.label, 1, 0, x, y, 0);
    const std::vector<int> q = screen_picture();
    for (int Y = y + 2; Y <= y + H - 2; ++Y)
      for (int X = x + 2; X <= x + W - 3; ++X)
        ASSERT_NE(at(q, X, Y), 8) << c.label << " without frame has a dot at x=" << X << ", y=" << Y;
  }
}

TEST_F(Button, LabelColourSevenDrawsBlack) {
  const struct {
    int fon, ink;
  } cases[] = {{7, 0}, {0, 0}, {12, 12}, {3, 3}, {15, 15}};
  for (const auto& c : cases)
    for (int nach : {0, 1}) {
      fullbox(0, 0, 640, 480, kGround);
      knopka("Старт", nach, 1, 259, 310, c.fon);
      // The label begins 4 pixels right of and below the button's corner: 259, 310 becomes 263,
      // 314, pressed or not.
      EXPECT_TRUE(text_at(263, 314, "Старт", c.ink)) << "fon " << c.fon << ", nach " << nach;
    }
}

}  // namespace
