// The graphics surface: pixels, lines, circles, CP866 text, screen open/close
// and screenshots, read back from the framebuffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/graphics/graph.h"
#include "platform/graphics/surface.h"
#include "tests/test_support.h"

namespace {

using Point = std::pair<int, int>;
using PointSet = std::set<Point>;

// The glyph font the build used, as configured in the build's cache.
std::string font_path() {
  std::ifstream cache(std::string(TOVRAKS_BINARY_DIR) + "/CMakeCache.txt");
  std::string line;
  const std::string key = "TOVRAKS_FONT_PSF:";
  while (std::getline(cache, line)) {
    // A cache entry reads KEY:TYPE=VALUE. The colon in the key keeps longer names with the same
    // beginning from matching, and the value is all that follows the first equals sign.
    if (line.rfind(key, 0) == 0) return line.substr(line.find('=') + 1);
  }
  // Reached when the cache cannot be read or has no such entry.
  return "/usr/share/console-cyrillic/866_8x8.psf";
}

// An unreadable file gives an empty vector rather than an error, so the tests assert the size
// before they look at glyphs.
std::vector<std::uint8_t> font_bytes() {
  std::ifstream f(font_path(), std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Row r of CP866 glyph `code`, read straight from the PSF file.
std::uint8_t file_glyph_row(const std::vector<std::uint8_t>& psf, int code, int r) {
  // A four-byte header comes first, then eight bytes a glyph, top row first. For 'W', code 87, row
  // 0 is byte 4 + 87 * 8 = 700. at() throws if the file is too short.
  return psf.at(4 + static_cast<size_t>(code) * 8 + r);
}

// The framebuffer is one byte a pixel, row after row. Returning a set lets tests compare shapes
// with == whatever order they were drawn in.
PointSet pixels_of_colour(int colour) {
  PointSet s;
  const std::uint8_t* px = surface_pixels();
  for (int y = 0; y < kScreenHeight; ++y)
    for (int x = 0; x < kScreenWidth; ++x)
      if (px[y * kScreenWidth + x] == colour) s.insert({x, y});
  return s;
}

// Anything drawn in colour 0 is invisible here, so this suits tests that start from a reset screen
// and draw in another colour.
PointSet non_black() {
  PointSet s;
  const std::uint8_t* px = surface_pixels();
  for (int y = 0; y < kScreenHeight; ++y)
    for (int x = 0; x < kScreenWidth; ++x)
      if (px[y * kScreenWidth + x] != 0) s.insert({x, y});
  return s;
}

std::string describe(const PointSet& s) {
  std::ostringstream o;
  int n = 0;
  for (auto [x, y] : s) {
    // Twelve points are enough to recognise a shape; a full screen would otherwise put 307200 of
    // them in a failure message. Each point brings its own leading space.
    if (n++ == 12) {
      o << " ...";
      break;
    }
    o << " (" << x << "," << y << ")";
  }
  return o.str();
}

// Empty when the framebuffer equals `expected`, else the first difference.
std::string first_difference(const std::vector<int>& expected) {
  // `expected` is indexed without a bounds check and must hold a value for every pixel. Index 1285
  // is reported as x=5, y=2, since 1285 = 2 * 640 + 5.
  const std::uint8_t* px = surface_pixels();
  for (int i = 0; i < kScreenWidth * kScreenHeight; ++i)
    if (px[i] != expected[i]) {
      std::ostringstream o;
      o << "first pixel difference at x=" << i % kScreenWidth << ", y=" << i / kScreenWidth
        << ": colour " << int{px[i]} << ", expected " << expected[i];
      return o.str();
    }
  return "";
}

std::vector<int> screen_copy() {
  const std::uint8_t* px = surface_pixels();
  // A widened copy, not a view: later drawing leaves it as it was.
  return {px, px + kScreenWidth * kScreenHeight};
}

// Both corners are included, unlike fill_rect, whose far edges are excluded. It goes through
// putpixel alone, so it can serve as the reference for the block calls.
void fill(int x0, int y0, int x1, int y1, int colour) {
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) putpixel(x, y, colour);
}

class Graphics : public testing::Test {
 protected:
  // Default hooks leave no display attached, and the reset gives every test a black screen and
  // colour 15, which several tests rely on without calling setcolor.
  void SetUp() override {
    graph_set_display(DisplayHooks{});
    surface_reset();
  }
  void TearDown() override { graph_set_display(DisplayHooks{}); }
};

// ---- pixels ---------------------------------------------------------------

TEST_F(Graphics, ResetGivesBlackScreenAndColourWhite) {
  // The colour and every pixel are changed first, so a reset that skipped either would show.
  setcolor(3);
  fill(0, 0, 639, 479, 9);
  surface_reset();
  EXPECT_EQ(getcolor(), 15);
  EXPECT_EQ(non_black().size(), 0u) << describe(non_black());
}

TEST_F(Graphics, PutpixelSetsOnePixelAndLeavesCurrentColour) {
  setcolor(4);
  putpixel(0, 0, 7);
  putpixel(639, 479, 12);
  putpixel(320, 240, 1);
  EXPECT_EQ(getcolor(), 4);
  EXPECT_EQ(getpixel(0, 0), 7);
  EXPECT_EQ(getpixel(639, 479), 12);
  EXPECT_EQ(getpixel(320, 240), 1);
  EXPECT_EQ(non_black().size(), 3u) << describe(non_black());
}

TEST_F(Graphics, PixelsOutsideTheScreenAreIgnored) {
  // Each would land on a real pixel if the index wrapped to the next or
  // previous row, or past the end of the buffer.
  const Point outside[] = {{-1, 0}, {640, 0}, {0, -1}, {0, 480}, {640, 479},
                           {-1, 1}, {700, 10}, {-5, -5}, {10, 100000}, {-100000, 3}};
  // With an index of y * 640 + x, the point (640, 0) would be 640, which is pixel (0, 1), and (-1,
  // 1) would be 639, which is pixel (639, 0). The -1 from getpixel tells "off the screen" apart
  // from black.
  for (auto [x, y] : outside) {
    putpixel(x, y, 15);
    EXPECT_EQ(getpixel(x, y), -1) << "getpixel(" << x << "," << y << ")";
  }
  EXPECT_EQ(non_black().size(), 0u) << describe(non_black());
}

TEST_F(Graphics, ColoursStayInsideThePalette) {
  // Both values are past 15. Only the range is checked here; the rectangle tests below pin down
  // the wrapping itself.
  putpixel(1, 1, 16);
  setcolor(31);
  EXPECT_GE(getpixel(1, 1), 0);
  EXPECT_LE(getpixel(1, 1), 15);
  EXPECT_LE(getcolor(), 15);
}

TEST_F(Graphics, EveryDrawingCallAdvancesTheGeneration) {
  struct Case {
    const char* what;
    void (*draw)();
  } cases[] = {
      {"putpixel", [] { putpixel(5, 5, 3); }},
      {"line", [] { line(0, 0, 10, 10); }},
      {"circle", [] { circle(50, 50, 2); }},
      {"outtextxy", [] { outtextxy(100, 100, "Старт"); }},
      {"fill_rect", [] { fill_rect(10, 10, 20, 20, 4); }},
      {"put_rect", [] {
         // Three bytes serve a block two rows high, because stride 0 reads the same row again.
         const unsigned char row[3] = {1, 2, 3};
         put_rect(30, 30, 3, 2, row, 0);
       }},
      {"surface_reset", [] { surface_reset(); }},
  };
  for (const Case& c : cases) {
    const std::uint64_t before = surface_generation();
    c.draw();
    // Only an increase is required, not a step of one, so a call may advance the count several
    // times.
    EXPECT_GT(surface_generation(), before) << c.what;
  }
}

// ---- whole areas -----------------------------------------------------------

// Rectangles whose every row takes a different path through the block calls
// (a pixel or two wide, word-sized, past a word, long rows) or whose clipping
// matters (over each edge, wholly off, empty, inverted).
struct Area {
  // xn and yn are included, xk and yk are not: {10, 10, 11, 40} is one pixel wide and thirty high.
  int xn, yn, xk, yk;
};
// The first eleven widths are 1, 2, 7, 8, 9, 15, 16, 17, 64, 65 and 640, on and beside the word
// sizes. {400, 300, 400, 320} is empty and {410, 300, 405, 320} inverted; the reference loops draw
// nothing for them, so fill_rect must not either.
const Area kAreas[] = {
    {10, 10, 11, 40},   {20, 5, 22, 30},    {30, 7, 37, 9},     {40, 7, 48, 60},
    {50, 3, 59, 4},     {60, 0, 75, 12},    {80, 20, 96, 21},   {100, 30, 117, 50},
    {120, 40, 184, 44}, {200, 50, 265, 90}, {0, 100, 640, 103}, {-5, 200, 3, 210},
    {630, 210, 700, 215}, {300, -4, 310, 2}, {320, 475, 330, 490}, {-20, -20, -1, 5},
    {645, 10, 700, 20}, {400, 300, 400, 320}, {410, 300, 405, 320}, {-100, 470, 800, 600},
};

TEST_F(Graphics, FilledRectanglesArePixelForPixelTheirPutpixelLoops) {
  for (const Area& a : kAreas) {
    SCOPED_TRACE(testing::Message() << "fill_rect(" << a.xn << "," << a.yn << "," << a.xk << ","
                                    << a.yk << ")");
    surface_reset();
    // A background of 5 instead of black also exposes pixels that were wrongly cleared.
    fill(0, 0, 639, 479, 5);
    for (int y = a.yn; y < a.yk; ++y)
      for (int x = a.xn; x < a.xk; ++x) putpixel(x, y, 18);  // wraps to 2
    // The reference picture is saved before the same background is painted again for the call
    // under test, so the two screens differ only by how the rectangle was drawn.
    const std::vector<int> expected = screen_copy();
    fill(0, 0, 639, 479, 5);
    setcolor(9);
    fill_rect(a.xn, a.yn, a.xk, a.yk, 18);
    EXPECT_EQ(first_difference(expected), "");
    EXPECT_EQ(getcolor(), 9);
  }
}

TEST_F(Graphics, BlocksArePutAndReadBackWithTheirClipping) {
  for (const Area& a : kAreas) {
    const int w = a.xk - a.xn, h = a.yk - a.yn;
    // Empty and inverted areas are left out because the block's size is w * h: a width of 405 -
    // 410 = -5 would turn into an enormous allocation.
    if (w <= 0 || h <= 0) continue;
    SCOPED_TRACE(testing::Message() << w << "x" << h << " block at (" << a.xn << "," << a.yn << ")");
    // A pattern with values past the palette, which must wrap as putpixel's do.
    std::vector<unsigned char> block(static_cast<size_t>(w * h));
    // Entry 10 is 70 + 2 = 72, well past the palette. The k / 5 term keeps the low four bits from
    // repeating every sixteen entries, so a block read from a shifted place does not match by
    // chance.
    for (size_t k = 0; k < block.size(); ++k) block[k] = static_cast<unsigned char>(k * 7 + k / 5);
    // The stride is the distance between rows in the source: w walks through the whole block, 0
    // returns to its first row each time.
    for (int stride : {w, 0}) {
      SCOPED_TRACE(stride ? "row after row" : "one row repeated");
      surface_reset();
      fill(0, 0, 639, 479, 5);
      for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) putpixel(a.xn + c, a.yn + r, block[static_cast<size_t>(r * stride + c)]);
      const std::vector<int> expected = screen_copy();
      fill(0, 0, 639, 479, 5);
      put_rect(a.xn, a.yn, w, h, block.data(), stride);
      EXPECT_EQ(first_difference(expected), "");
    }
    // 99 is no palette colour, so an entry that get_rect leaves unwritten fails the comparison.
    std::vector<unsigned char> back(block.size(), 99);
    // The screen now holds the repeated-row picture of the last stride, so the result is compared
    // with getpixel and not with the block.
    get_rect(a.xn, a.yn, w, h, back.data());
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) {
        // Off the screen getpixel answers -1, while get_rect has to store 0 there.
        const int seen = getpixel(a.xn + c, a.yn + r);
        ASSERT_EQ(back[static_cast<size_t>(r * w + c)], seen < 0 ? 0 : seen)
            << "get_rect at (" << a.xn + c << "," << a.yn + r << ")";
      }
  }
}

// Whether rows were drawn on since a mark: every drawing call counts for the
// rows it may touch, and for no other.
TEST_F(Graphics, RowsDrawnSinceAMarkAreThoseTheCallsTouched) {
  // The rows run from yn up to but not including yk. The line from y=200 to y=180 gives 180 to
  // 201, the circle 300 - 5 to 300 + 5 + 1, and the text its eight rows. For the pixel off the
  // screen, 0 and 0 match no row, so none may be reported.
  struct Case {
    const char* what;
    void (*draw)();
    int yn, yk;  // the rows it touches
  } cases[] = {
      {"putpixel", [] { putpixel(5, 100, 3); }, 100, 101},
      {"putpixel off the screen", [] { putpixel(-1, 100, 3); }, 0, 0},
      {"fill_rect", [] { fill_rect(10, 50, 20, 60, 4); }, 50, 60},
      {"put_rect", [] {
         // One stored row painted four times from y=70 touches rows 70 to 73.
         const unsigned char row[3] = {1, 2, 3};
         put_rect(30, 70, 3, 4, row, 0);
       }, 70, 74},
      {"line", [] { line(0, 200, 50, 180); }, 180, 201},
      {"circle", [] { circle(100, 300, 5); }, 295, 306},
      {"outtextxy", [] { outtextxy(100, 400, "Старт"); }, 400, 408},
      {"surface_reset", [] { surface_reset(); }, 0, kScreenHeight},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The mark has to be taken before the call. Rows are then asked about one at a time, so a band
    // too tall or too short by a single row fails.
    const unsigned long long mark = screen_mark();
    EXPECT_FALSE(rows_drawn_since(mark, 0, kScreenHeight)) << "nothing drawn yet";
    c.draw();
    for (int y = 0; y < kScreenHeight; ++y)
      ASSERT_EQ(rows_drawn_since(mark, y, y + 1), y >= c.yn && y < c.yk) << "row " << y;
    EXPECT_FALSE(rows_drawn_since(screen_mark(), 0, kScreenHeight)) << "a new mark starts afresh";
  }
}

TEST_F(Graphics, PaletteIsTheStandardSixteenColours) {
  const std::uint32_t rgb[16] = {0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA,
                                 0xAA5500, 0xAAAAAA, 0x555555, 0x5555FF, 0x55FF55, 0x55FFFF,
                                 0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF};
  for (int i = 0; i < 16; ++i) {
    // Packs the three parts as 0xRRGGBB, widening each before its shift. Colour 6 has 0xAA, 0x55
    // and 0x00, giving 0xAA5500.
    const std::uint32_t got = (std::uint32_t{kPalette[i].r} << 16) |
                              (std::uint32_t{kPalette[i].g} << 8) | kPalette[i].b;
    EXPECT_EQ(got, rgb[i]) << "colour " << i;
  }
}

// ---- lines ----------------------------------------------------------------

struct LineCase {
  int x1, y1, x2, y2;
};

// Every segment lies wholly on the screen, because expect_good_line counts all the pixels of the
// line; clipping has its own test.
const LineCase kLines[] = {
    {10, 10, 10, 10},     // a single point
    {10, 20, 60, 20},     // horizontal
    {60, 30, 10, 30},     // horizontal, right to left
    {100, 5, 100, 90},    // vertical
    {110, 90, 110, 5},    // vertical, bottom to top
    {0, 0, 50, 50},       // diagonal
    {50, 100, 0, 150},    // anti-diagonal
    {200, 200, 263, 217}, // shallow
    {300, 10, 309, 97},   // steep
    {400, 300, 345, 281}, // shallow, leftwards and up
    {500, 400, 493, 301}, // steep, leftwards and up
    {0, 0, 639, 479},     // corner to corner
};

// The pixels a line covers, checked against the ideal segment: both end
// points, one pixel per step along the major axis, never more than half a
// pixel off the true line, and an unbroken chain.
void expect_good_line(const LineCase& c, const PointSet& got) {
  // The longer of the two extents decides the pixel count: line(200,200,263,217) has 63 and 17, so
  // it must cover exactly 64 pixels.
  const int dx = std::abs(c.x2 - c.x1), dy = std::abs(c.y2 - c.y1);
  SCOPED_TRACE(testing::Message() << "line(" << c.x1 << "," << c.y1 << "," << c.x2 << ","
                                  << c.y2 << ") drew" << describe(got));
  EXPECT_TRUE(got.count({c.x1, c.y1})) << "start point missing";
  EXPECT_TRUE(got.count({c.x2, c.y2})) << "end point missing";
  EXPECT_EQ(got.size(), static_cast<size_t>(std::max(dx, dy) + 1));
  for (auto [x, y] : got) {
    // Rows are measured against columns for shallow lines, the other way round for steep ones.
    // Requiring dx > 0 here and dy > 0 below keeps a single point from dividing by zero.
    if (dx >= dy && dx > 0) {
      // The signed differences make this hold for lines drawn leftwards too. On
      // line(200,200,263,217) at x=232 the ideal is 200 + 17 * 32 / 63, about 208.63, so y=209
      // passes and y=208 does not.
      const double ideal = c.y1 + double(c.y2 - c.y1) * (x - c.x1) / (c.x2 - c.x1);
      EXPECT_LE(std::abs(y - ideal), 0.5 + 1e-9) << "pixel (" << x << "," << y << ")";
    } else if (dy > 0) {
      const double ideal = c.x1 + double(c.x2 - c.x1) * (y - c.y1) / (c.y2 - c.y1);
      EXPECT_LE(std::abs(x - ideal), 0.5 + 1e-9) << "pixel (" << x << "," << y << ")";
    }
    // A line of one pixel has nothing beside it, so it counts as connected from the start.
    bool has_neighbour = got.size() == 1;
    // Looks at the eight surrounding pixels, so a diagonal step is no gap.
    for (int ny = y - 1; ny <= y + 1; ++ny)
      for (int nx = x - 1; nx <= x + 1; ++nx)
        if ((nx != x || ny != y) && got.count({nx, ny})) has_neighbour = true;
    EXPECT_TRUE(has_neighbour) << "pixel (" << x << "," << y << ") stands alone";
  }
}

TEST_F(Graphics, LinesAreSolidWithBothEndPoints) {
  for (const LineCase& c : kLines) {
    surface_reset();
    setcolor(10);
    line(c.x1, c.y1, c.x2, c.y2);
    EXPECT_EQ(getcolor(), 10);
    const PointSet all = non_black();
    // A pixel in any other colour would be in `all` but not in the set for colour 10.
    EXPECT_EQ(pixels_of_colour(10), all) << "a line paints only in the current colour";
    expect_good_line(c, all);
  }
}

// Where the true line passes midway between two pixels, rounding could go one way forwards and the
// other way backwards. Equal sets demand the same choice in both directions.
TEST_F(Graphics, ALineAndItsReverseCoverTheSamePixels) {
  for (const LineCase& c : kLines) {
    surface_reset();
    line(c.x1, c.y1, c.x2, c.y2);
    const PointSet forward = non_black();
    surface_reset();
    line(c.x2, c.y2, c.x1, c.y1);
    EXPECT_EQ(non_black(), forward) << "line(" << c.x1 << "," << c.y1 << "," << c.x2 << ","
                                    << c.y2 << ") reversed";
  }
}

TEST_F(Graphics, LinesAreClippedAtTheScreenEdges) {
  setcolor(14);
  line(-20, 100, 700, 100);  // across the whole screen
  line(5, -30, 5, 500);
  // Slope 1 puts this line on (0,0) to (479,479). Moving its far end to the screen corner
  // (639,479) instead of cutting the line there would bend it off the diagonal.
  line(-50, -50, 2000, 2000);  // the diagonal, starting and ending off-screen
  line(-10, 300, -1, 400);     // wholly left of the screen
  line(640, 0, 900, 479);      // wholly right of the screen
  PointSet expected;
  // Three full runs of 640, 480 and 480 pixels; the set merges the points where they cross. The
  // two lines beside the screen add nothing.
  for (int x = 0; x < 640; ++x) expected.insert({x, 100});
  for (int y = 0; y < 480; ++y) expected.insert({5, y});
  for (int k = 0; k < 480; ++k) expected.insert({k, k});
  const PointSet got = non_black();
  // The differences are kept apart because the full sets, about 1600 points each, would hide the
  // few that matter.
  PointSet missing, extra;
  for (const Point& p : expected)
    if (!got.count(p)) missing.insert(p);
  for (const Point& p : got)
    if (!expected.count(p)) extra.insert(p);
  EXPECT_TRUE(missing.empty()) << "missing" << describe(missing);
  EXPECT_TRUE(extra.empty()) << "extra" << describe(extra);
}

// ---- circles --------------------------------------------------------------

// Rings of radius 1..3 around the centre of a 7x7 grid ('#' set).
struct RingCase {
  int radius;
  // The centre is row 3, column 3 of the grid and is itself never set.
  const char* rows[7];
};

const RingCase kRings[] = {
    {1, {".......", ".......", "...#...", "..#.#..", "...#...", ".......", "......."}},
    {2, {".......", "..###..", ".#...#.", ".#...#.", ".#...#.", "..###..", "......."}},
    {3, {"..###..", ".#...#.", "#.....#", "#.....#", "#.....#", ".#...#.", "..###.."}}};

TEST_F(Graphics, SmallCirclesAreSymmetricRings) {
  const int cx = 200, cy = 150;
  for (const RingCase& ring : kRings) {
    surface_reset();
    setcolor(11);
    circle(cx, cy, ring.radius);
    PointSet expected;
    // Moves the grid onto the screen: for radius 1 the '#' at row 2, column 3 becomes (200 + 3 -
    // 3, 150 + 2 - 3), that is (200, 149).
    for (int r = 0; r < 7; ++r)
      for (int c = 0; c < 7; ++c)
        if (ring.rows[r][c] == '#') expected.insert({cx + c - 3, cy + r - 3});
    const PointSet got = non_black();
    EXPECT_EQ(got, expected) << "radius " << ring.radius << " drew" << describe(got);
    EXPECT_EQ(pixels_of_colour(11), got) << "a circle paints only in the current colour";
    // Mirror images across both axes and the diagonal are part of the ring.
    for (auto [x, y] : got) {
      // Left-right, up-down and swapped offsets are enough: as every pixel is checked against all
      // three, together they force the full eightfold symmetry.
      const int dx = x - cx, dy = y - cy;
      for (Point m : {Point{cx - dx, cy + dy}, Point{cx + dx, cy - dy}, Point{cx + dy, cy + dx}})
        EXPECT_TRUE(got.count(m)) << "radius " << ring.radius << ": (" << x << "," << y
                                  << ") has no mirror at (" << m.first << "," << m.second << ")";
    }
    EXPECT_FALSE(got.count({cx, cy})) << "the centre belongs to no ring";
  }
}

TEST_F(Graphics, LargerCirclesStayNearTheirRadius) {
  for (int radius : {5, 17, 100}) {
    surface_reset();
    circle(320, 240, radius);
    const PointSet got = non_black();
    ASSERT_FALSE(got.empty());
    for (auto [x, y] : got) {
      // The slack of 0.75 allows for rounding to whole pixels. At radius 5 an offset of (5, 2),
      // distance about 5.39, passes, while (5, 3), about 5.83, does not.
      const double d = std::hypot(x - 320, y - 240);
      EXPECT_NEAR(d, radius, 0.75) << "radius " << radius << ": pixel (" << x << "," << y << ")";
    }
    // The four points on the axes close the ring.
    for (Point p : {Point{320 + radius, 240}, Point{320 - radius, 240}, Point{320, 240 + radius},
                    Point{320, 240 - radius}})
      EXPECT_TRUE(got.count(p)) << "radius " << radius;
  }
}

TEST_F(Graphics, CirclesAreClippedAtTheScreenEdges) {
  circle(0, 0, 3);
  circle(639, 479, 2);
  // Only the parts of each ring that are on the screen may appear. A pixel from column -3 that
  // wrapped would land in column 637 near the top, which neither box admits.
  for (auto [x, y] : non_black()) {
    const bool near_origin = x <= 3 && y <= 3;
    const bool near_corner = x >= 637 && y >= 477;
    EXPECT_TRUE(near_origin || near_corner) << "stray pixel (" << x << "," << y << ")";
  }
  EXPECT_EQ(getpixel(3, 0), 15);
  EXPECT_EQ(getpixel(0, 3), 15);
  EXPECT_EQ(getpixel(637, 479), 15);
}

// ---- text -----------------------------------------------------------------

TEST_F(Graphics, GlyphsAreTheFontFilesGlyphs) {
  const std::vector<std::uint8_t> psf = font_bytes();
  // 4 + 256 * 8 is 2052 bytes, the header and 256 glyphs of eight rows; without them the
  // comparison below would read past the data.
  ASSERT_GE(psf.size(), 4u + 256 * 8) << "cannot read " << font_path();
  for (int code = 0; code < 256; ++code) {
    const std::uint8_t* rows = glyph_rows(static_cast<std::uint8_t>(code));
    for (int r = 0; r < 8; ++r)
      ASSERT_EQ(rows[r], file_glyph_row(psf, code, r)) << "code " << code << " row " << r;
  }
}

TEST_F(Graphics, TextPaintsOnlyTheGlyphsSetPixelsAtEightPixelSteps) {
  const std::vector<std::uint8_t> psf = font_bytes();
  ASSERT_GE(psf.size(), 4u + 256 * 8) << "cannot read " << font_path();
  const int x0 = 183, y0 = 275;
  // A blue background under the text shows which pixels the text left alone.
  fill(x0 - 2, y0 - 2, x0 + 5 * 8 + 1, y0 + 9, 1);
  // Taken with the blue already painted, so every pixel not changed below must still be blue after
  // the text is drawn. The blue reaches two pixels past the 40 by 8 text on each side.
  std::vector<int> expected = screen_copy();
  const std::uint8_t codes[5] = {0x91, 0xE2, 0xA0, 0xE0, 0xE2};  // "Старт" in CP866
  // Bit 7 of a glyph row is its leftmost pixel, hence 0x80 >> k, and character i starts 8 * i
  // pixels to the right of x0.
  for (int i = 0; i < 5; ++i)
    for (int r = 0; r < 8; ++r)
      for (int k = 0; k < 8; ++k)
        if (file_glyph_row(psf, codes[i], r) & (0x80 >> k))
          expected[(y0 + r) * kScreenWidth + x0 + 8 * i + k] = 14;
  setcolor(14);
  outtextxy(x0, y0, "Старт");
  EXPECT_EQ(first_difference(expected), "");
  EXPECT_EQ(getcolor(), 14);
}

TEST_F(Graphics, RedrawingATextInBlackErasesIt) {
  setcolor(15);
  outtextxy(250, 275, "Выберите порт: 1 или 2");
  // Text that painted nothing at all would also leave a black screen, so the first drawing has to
  // be seen.
  ASSERT_FALSE(non_black().empty());
  setcolor(0);
  outtextxy(250, 275, "Выберите порт: 1 или 2");
  EXPECT_EQ(non_black().size(), 0u) << describe(non_black());
}

TEST_F(Graphics, TextIsClippedAtTheScreenEdges) {
  const std::vector<std::uint8_t> psf = font_bytes();
  ASSERT_GE(psf.size(), 4u + 256 * 8);
  // 'W' has set pixels in its leftmost and rightmost columns and its top row.
  setcolor(12);
  // From (636, 476) only the first four columns and rows of one 'W' fit; the second would start at
  // x=644, wholly off the screen.
  outtextxy(636, 476, "WW");
  // Here the lower right quarter of the glyph, columns and rows 4 to 7, is left at the screen's
  // origin.
  outtextxy(-4, -4, "W");
  std::vector<int> expected(kScreenWidth * kScreenHeight, 0);
  for (int r = 0; r < 8; ++r)
    for (int k = 0; k < 8; ++k) {
      if (!(file_glyph_row(psf, 'W', r) & (0x80 >> k))) continue;
      // Column k=3 lands on x=639, the last one; k=4 would be 640 and is dropped.
      if (636 + k < 640 && 476 + r < 480) expected[(476 + r) * kScreenWidth + 636 + k] = 12;
      if (k >= 4 && r >= 4) expected[(r - 4) * kScreenWidth + k - 4] = 12;
    }
  EXPECT_EQ(first_difference(expected), "");
}

TEST_F(Graphics, TextWidthCountsCharactersNotBytes) {
  // Every character is eight pixels wide: "Старт" takes ten bytes in UTF-8 but five characters, so
  // 40.
  struct Case {
    const char* text;
    int width;
  } cases[] = {
      {"", 0},
      {"F1", 16},
      {"Старт", 40},
      {"пФ", 16},
      {"мкФ", 24},
      {"Ёё №", 32},
      {"\x91\xE2\xA0\xE0\xE2", 40},  // already CP866: one character a byte
      {"€", 8},                      // not in the code page: one '?'
  };
  for (const Case& c : cases) {
    EXPECT_EQ(textwidth(c.text), c.width) << '"' << c.text << '"';
    // The height does not depend on the content; even an empty text is 8 high.
    EXPECT_EQ(textheight(c.text), 8) << '"' << c.text << '"';
  }
}

std::string hex(const std::string& s) {
  std::string out;
  // Room for two digits, a space and the terminating zero.
  char buf[4];
  // Taken as unsigned, since a negative char would be widened and print as FFFFFF91 instead of 91.
  for (unsigned char b : s) {
    std::snprintf(buf, sizeof buf, "%02X ", b);
    out += buf;
  }
  return out;
}

TEST_F(Graphics, Utf8BecomesCodePage866) {
  struct Case {
    // std::string instead of const char* lets a case hold a zero byte; that one gives its length
    // of 3 explicitly, as the text would otherwise end at the zero. Literals split after an
    // escape, as in "\xD0" "A", stop the letter from being read as another hex digit.
    std::string utf8, cp866;
  } cases[] = {
      {"Range 0-9, .;", "Range 0-9, .;"},
      {"АБВЯ", "\x80\x81\x82\x9F"},
      {"абвп", "\xA0\xA1\xA2\xAF"},
      {"рстя", "\xE0\xE1\xE2\xEF"},
      {"Ёё", "\xF0\xF1"},
      {"ЄєЇїЎў", "\xF2\xF3\xF4\xF5\xF6\xF7"},
      {"°∙·√№¤■\u00A0", "\xF8\xF9\xFA\xFB\xFC\xFD\xFE\xFF"},
      {"░▒▓│┤╡", "\xB0\xB1\xB2\xB3\xB4\xB5"},
      {"┌─┐└┘═║╔╗╚╝╬", "\xDA\xC4\xBF\xC0\xD9\xCD\xBA\xC9\xBB\xC8\xBC\xCE"},
      {"█▄▌▐▀", "\xDB\xDC\xDD\xDE\xDF"},
      // Code points the code page lacks become '?', one per character.
      {"€é中😀", "????"},
      // Bytes that start no valid sequence are taken as CP866 codes.
      {"\x80\x9F\xAF", "\x80\x9F\xAF"},            // stray continuation bytes
      {"\xD0", "\xD0"},                            // sequence cut at the end
      {"\xD0" "A", "\xD0" "A"},                    // lead byte without continuation
      {"\xE2\x94", "\xE2\x94"},                    // three-byte sequence cut short
      {"\xC0\x80", "\xC0\x80"},                    // overlong NUL
      {"\xE0\x80\xAF", "\xE0\x80\xAF"},            // overlong '/'
      {"\xED\xA0\x80", "\xED\xA0\x80"},            // UTF-16 surrogate
      {"\xF4\x90\x80\x80", "\xF4\x90\x80\x80"},    // past U+10FFFF
      {"\xFF\xFE", "\xFF\xFE"},                    // never in UTF-8
      {"\x91\xE2\xA0\xE0\xE2", "\x91\xE2\xA0\xE0\xE2"},  // CP866 text as it stands
      {"x\xD0Яy", "x\xD0\x9Fy"},                   // bad byte, then valid text again
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hex(utf8_to_cp866(c.utf8)), hex(c.cp866)) << "from " << hex(c.utf8);
}

// Encodes up to three bytes, enough for the 16-bit code points of the font's table. U+0421 becomes
// 0xC0 | 0x10 and 0x80 | 0x21, the bytes D0 A1.
std::string utf8_of(char32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    // U+2591 splits into 2, 0x16 and 0x11, giving E2 96 91.
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

TEST_F(Graphics, UpperHalfAgreesWithTheFontsUnicodeTable) {
  // The PSF font carries, after its glyphs, the code points each glyph shows.
  const std::vector<std::uint8_t> psf = font_bytes();
  ASSERT_GE(psf.size(), 4u + 256 * 8);
  // This bit of the mode byte says whether a Unicode table follows the glyphs.
  if (!(psf[2] & 0x02)) GTEST_SKIP() << font_path() << " has no unicode table";
  size_t pos = 4 + 256 * 8;
  for (int code = 0; code < 256 && pos + 1 < psf.size(); ++code) {
    std::vector<char32_t> points;
    while (pos + 1 < psf.size()) {
      // Entries are 16-bit, low byte first. 0xFFFF closes a glyph's list; 0xFFFE, which introduces
      // a sequence, is itself skipped, while the code points after it are still collected.
      const char32_t v = psf[pos] | (psf[pos + 1] << 8);
      pos += 2;
      if (v == 0xFFFF) break;
      if (v != 0xFFFE) points.push_back(v);
    }
    // The lower half is passed over only after its entries have been read; skipping earlier would
    // leave pos behind and give later glyphs the wrong code points.
    if (code < 0x80 || points.empty()) continue;
    for (char32_t cp : points) {
      const std::string got = utf8_to_cp866(utf8_of(cp));
      EXPECT_EQ(hex(got), hex(std::string(1, static_cast<char>(code))))
          << "U+" << std::hex << static_cast<unsigned>(cp);
    }
  }
}

TEST_F(Graphics, TextIsDrawnFromUtf8AndCp866Alike) {
  setcolor(15);
  outtextxy(10, 10, "Пуск");
  const std::vector<int> from_utf8 = screen_copy();
  // The reset wipes the first text, so the second must produce the whole picture by itself.
  surface_reset();
  setcolor(15);
  outtextxy(10, 10, "\x8F\xE3\xE1\xAA");  // "Пуск" in CP866
  EXPECT_EQ(first_difference(from_utf8), "");
}

// ---- opening and closing the screen ----------------------------------------

int g_opens = 0;
int g_closes = 0;

bool open_ok(std::string*) {
  ++g_opens;
  return true;
}
bool open_fails_with_reason(std::string* err) {
  ++g_opens;
  *err = "No available video device\n(while opening a 640x480 window)\n";
  return false;
}
// Leaves *err untouched, so the message has to come from the general text alone.
bool open_fails_silently(std::string*) {
  ++g_opens;
  return false;
}
void count_close() { ++g_closes; }

TEST_F(Graphics, HeadlessStartSucceedsOnABlackScreen) {
  // Dirties the screen and the colour first, so the checks prove that initgraph resets both.
  fill(0, 0, 20, 20, 9);
  setcolor(2);
  int driver = 0, mode = -1;
  initgraph(&driver, &mode, "");
  EXPECT_EQ(graphresult(), grOk);
  EXPECT_EQ(getcolor(), 15);
  EXPECT_EQ(non_black().size(), 0u) << describe(non_black());
  EXPECT_NE(driver, 0) << "the detected driver is written back";
}

TEST_F(Graphics, StartOpensTheDisplayAndCloseKeepsThePixels) {
  g_opens = g_closes = 0;
  graph_set_display({open_ok, count_close});
  int driver = 0, mode = 0;
  initgraph(&driver, &mode, "");
  EXPECT_EQ(graphresult(), grOk);
  EXPECT_EQ(g_opens, 1);
  setcolor(10);
  outtextxy(100, 100, "нФ");
  // Copied before closegraph, so the comparison shows whether closing altered the picture.
  const std::vector<int> drawn = screen_copy();
  closegraph();
  EXPECT_EQ(g_closes, 1);
  EXPECT_EQ(first_difference(drawn), "") << "closegraph must keep the picture for the screenshot";
}

TEST_F(Graphics, FailedStartReportsOneLine) {
  struct Case {
    bool (*open)(std::string*);
    const char* must_contain;
  } cases[] = {
      {open_fails_with_reason, "No available video device"},
      {open_fails_silently, "Graphics hardware not detected"},
  };
  for (const Case& c : cases) {
    // Reset for each case, because the closing check at the end expects exactly zero.
    g_opens = g_closes = 0;
    graph_set_display({c.open, count_close});
    int driver = 0, mode = 0;
    initgraph(&driver, &mode, "");
    const int code = graphresult();
    EXPECT_EQ(code, grNotDetected);
    const std::string msg = grapherrormsg(code);
    EXPECT_NE(msg.find(c.must_contain), std::string::npos) << '"' << msg << '"';
    // The general text must be there even when the display gave its own reason; the checks after
    // it forbid line breaks and a trailing space.
    EXPECT_NE(msg.find("Graphics hardware not detected"), std::string::npos) << '"' << msg << '"';
    EXPECT_EQ(msg.find('\n'), std::string::npos) << '"' << msg << '"';
    EXPECT_EQ(msg.find('\r'), std::string::npos) << '"' << msg << '"';
    EXPECT_NE(msg.back(), ' ') << '"' << msg << '"';
    // Closing a screen that never opened must not reach the display.
    closegraph();
    EXPECT_EQ(g_closes, 0);
  }
  // A later successful start clears the failure.
  graph_set_display({open_ok, count_close});
  int driver = 0, mode = 0;
  // The earlier failures are still recorded at this point, so grOk here shows that a new start
  // replaces the old result.
  initgraph(&driver, &mode, "");
  EXPECT_EQ(graphresult(), grOk);
}

// ---- screenshots ----------------------------------------------------------

TEST_F(Graphics, ScreenshotRoundTripsEveryPaletteColour) {
  // Stripes of all 16 colours plus text and lines, so both flat areas and
  // single pixels must survive.
  for (int c = 0; c < 16; ++c) fill(c * 40, 0, c * 40 + 39, 239, c);
  // The stripes fill rows 0 to 239, sixteen of 40 pixels each; all that follows is drawn below
  // them on black.
  setcolor(14);
  outtextxy(183, 300, "Старт 0.500 мкФ");
  setcolor(9);
  line(0, 479, 639, 250);
  circle(600, 400, 3);
  // The very last pixel of the buffer, so an image cut short by even one pixel is noticed.
  putpixel(639, 479, 13);
  const std::string path = fresh_dir("graphics-png") + "/s.png";
  std::string err;
  ASSERT_TRUE(write_png(path, &err)) << err;
  const std::vector<int> read = read_screenshot(path);
  // Must hold before the comparison, which reads a value for every pixel of the screen.
  ASSERT_EQ(read.size(), static_cast<size_t>(kScreenWidth * kScreenHeight));
  EXPECT_EQ(first_difference(read), "");
}

TEST_F(Graphics, ScreenshotFailureNamesThePath) {
  // The parent directories do not exist, so the file cannot be created, and the error has to carry
  // the full path on one line.
  const std::string path = fresh_dir("graphics-png-fail") + "/no/such/dir/s.png";
  std::string err;
  EXPECT_FALSE(write_png(path, &err));
  EXPECT_NE(err.find(path), std::string::npos) << err;
  EXPECT_EQ(err.find('\n'), std::string::npos) << err;
}

}  // namespace
