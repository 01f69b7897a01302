// Reading the instrument's screen back in tests: the seven-segment digits and
// texts drawn in the 8x8 font. Every function reads either the live surface
// (the overloads without a picture) or a picture of 640*480 palette indices,
// row by row, as read_screenshot() returns it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

// What the indicator shows, from its segments and decimal point: "0.500",
// "12.34", "1234", and "1XXX" for the overflow pattern. A digit with no lit
// segment reads 'X', one with a pattern that is no digit '?'. A wrong
// reading compares unequal, so EXPECT_EQ(indicator_text(), "0.500") fails
// with "shows 0.050" in plain view.
std::string indicator_text();
std::string indicator_text(const std::vector<int>& picture);

// Success when utf8 is drawn at (x, y) in colour: every set pixel of each
// character's glyph has that colour and no unset pixel of its 8x8 cell has
// it. On failure the message names the first pixel seen wrong, e.g.
// "text "F1" at (345,190): first pixel difference at x=349, y=194: seen 7,
// expected 12". Use inside EXPECT_TRUE, or as a condition (if/!).
testing::AssertionResult text_at(int x, int y, const char* utf8, int colour);
testing::AssertionResult text_at(const std::vector<int>& picture, int x, int y, const char* utf8,
                                 int colour);

// The palette index at (x, y) of a picture.
inline int at(const std::vector<int>& picture, int x, int y) {
  return picture[static_cast<size_t>(y) * 640 + x];
}

// The live surface as a picture, in the form read_screenshot() returns.
std::vector<int> screen_picture();
// "" when the pictures are equal, else "first pixel difference at x=…, y=…:
// seen A, expected B" for the first differing pixel, row by row.
std::string first_difference(const std::vector<int>& seen, const std::vector<int>& expected);
