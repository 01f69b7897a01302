/*
 * Turns pixels back into text so that tests can compare the indicator and the 8x8 font with plain
 * strings. indicator_text and text_at wrap their source, the live surface or a stored 640x480
 * picture, in a Pixel function and hand it to one shared routine, so both sources are judged by
 * the same rules. Nothing is kept between calls.
 */
#include "tests/indicator_support.h"

#include <functional>
#include <sstream>

#include "platform/graphics/surface.h"

namespace {

using Pixel = std::function<int(int, int)>;

Pixel live() {
  return [](int x, int y) { return getpixel(x, y); };
}

Pixel in(const std::vector<int>& picture) {
  return [&picture](int x, int y) {
    if (x < 0 || y < 0 || x >= 640 || y >= 480 || picture.size() != 640u * 480u) return -1;
    return picture[static_cast<size_t>(y) * 640 + x];
  };
}

// Digit area origin and pitch.
constexpr int kX0 = 173, kY0 = 194, kPitch = 29;

// Segment bits: a top, b upper right, c lower right, d bottom, e lower left,
// f upper left, g middle; each sampled where it alone is lit.
char digit_at(const Pixel& px, int cell) {
  // Cell 2, for example, starts at 173 + 29 * 2 = 231, so its top segment is probed at (239, 195).
  const int sm = kX0 + kPitch * cell;
  struct Probe {
    int dx, dy, bit;
  };
  static constexpr Probe probes[] = {
      {8, 1, 1},    // top
      {16, 12, 2},  // upper right
      {16, 37, 4},  // lower right
      {8, 48, 8},   // bottom
      {2, 37, 16},  // lower left
      {2, 12, 32},  // upper left
      {8, 24, 64},  // middle
  };
  int bits = 0;
  // Any value but 0 counts as lit. Top, upper right, bottom, lower left and middle give 1 + 2 + 8
  // + 16 + 64 = 91, which the table reads as '2'.
  for (const Probe& p : probes)
    if (px(sm + p.dx, kY0 + p.dy) != 0) bits |= p.bit;
  static constexpr struct {
    int bits;
    char c;
  } table[] = {{63, '0'}, {6, '1'},   {91, '2'},  {79, '3'}, {102, '4'}, {109, '5'},
               {125, '6'}, {7, '7'},  {127, '8'}, {111, '9'}, {0, 'X'}};
  for (const auto& t : table)
    if (t.bits == bits) return t.c;
  return '?';
}

std::string read_indicator(const Pixel& px) {
  std::string s;
  for (int cell = 0; cell < 4; ++cell) {
    s += digit_at(px, cell);
    // The point after digit cell+1 sits in the gap, bottom rows.
    if (cell < 3 && px(kX0 + kPitch * (cell + 1) - 5, kY0 + 48) != 0) s += '.';
  }
  return s;
}

testing::AssertionResult check_text(const Pixel& px, int x, int y, const char* utf8, int colour) {
  // In CP866 each character is one byte, so i is also the character's column, even for letters
  // that take two bytes in UTF-8.
  const std::string codes = utf8_to_cp866(utf8);
  for (size_t i = 0; i < codes.size(); ++i) {
    const std::uint8_t* rows = glyph_rows(static_cast<std::uint8_t>(codes[i]));
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 8; ++c) {
        const int sx = x + 8 * static_cast<int>(i) + c, sy = y + r;
        // The high bit of a glyph row is its leftmost pixel.
        const bool set = rows[r] & (0x80 >> c);
        const int seen = px(sx, sy);
        // An unset pixel may have any value except the text's colour, so the background can differ
        // from place to place.
        if (set ? seen != colour : seen == colour) {
          std::ostringstream m;
          m << "text \"" << utf8 << "\" at (" << x << "," << y
            << "): first pixel difference at x=" << sx << ", y=" << sy << ": seen " << seen
            << ", expected " << (set ? "" : "not ") << colour;
          return testing::AssertionFailure() << m.str();
        }
      }
  }
  return testing::AssertionSuccess();
}

}  // namespace

std::string indicator_text() { return read_indicator(live()); }
std::string indicator_text(const std::vector<int>& picture) { return read_indicator(in(picture)); }

testing::AssertionResult text_at(int x, int y, const char* utf8, int colour) {
  return check_text(live(), x, y, utf8, colour);
}
testing::AssertionResult text_at(const std::vector<int>& picture, int x, int y, const char* utf8,
                                 int colour) {
  return check_text(in(picture), x, y, utf8, colour);
}

std::vector<int> screen_picture() {
  std::vector<int> p(640u * 480u);
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 640; ++x) p[static_cast<size_t>(y) * 640 + x] = getpixel(x, y);
  return p;
}

std::string first_difference(const std::vector<int>& seen, const std::vector<int>& expected) {
  // The loop below indexes both pictures by the length of seen, so unequal sizes must end here.
  if (seen.size() != expected.size())
    return "pictures differ in size: " + std::to_string(seen.size()) + " vs " +
           std::to_string(expected.size());
  for (size_t k = 0; k < seen.size(); ++k)
    if (seen[k] != expected[k]) {
      std::ostringstream m;
      m << "first pixel difference at x=" << k % 640 << ", y=" << k / 640 << ": seen " << seen[k]
        << ", expected " << expected[k];
      return m.str();
    }
  return "";
}
