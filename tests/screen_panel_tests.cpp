// The front panel: what it covers, its frames, texts and buttons for the
// run state and range flags, and the colour it leaves current.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/graphics/graph.h"
#include "platform/graphics/surface.h"
#include "screen/screen.h"
#include "state/state.h"
#include "tests/indicator_support.h"

namespace {

constexpr int kGround = 5;  // the panel never draws this colour


class Panel : public testing::Test {
 protected:
  void SetUp() override {
    int driver = 0, mode = 0;
    initgraph(&driver, &mode, "");
    surface_reset();
    state_reset();
    fullbox(0, 0, 640, 480, kGround);
  }
  void TearDown() override { state_reset(); }
};

TEST_F(Panel, RepaintsExactlyItsRectangle) {
  panel();
  const std::vector<int> p = screen_picture();
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 640; ++x) {
      const bool inside = x >= 105 && x <= 534 && y >= 118 && y <= 362;
      if (inside)
        ASSERT_NE(at(p, x, y), kGround) << "left unpainted: x=" << x << ", y=" << y;
      else
        ASSERT_EQ(at(p, x, y), kGround) << "painted outside: x=" << x << ", y=" << y;
    }
}

TEST_F(Panel, SamePictureWhateverWasThereBefore) {
  panel();
  const std::vector<int> first = screen_picture();
  // Leftovers of other screens: digits, a unit label, a prompt.
  res_t = 88.88;
  ind();
  setcolor(14);
  outtextxy(160, 287, "ПИКОФАРАДЫ");
  outtextxy(110, 200, "Выберите порт");
  fullbox(300, 250, 400, 300, 1);
  panel();
  EXPECT_EQ(first_difference(screen_picture(), first), "");
}

// Every pixel of the two outer bands of a bevelled frame: white, except the
// bottom and right sides, black outside and dark grey inside.
std::string bevel_mismatch(const std::vector<int>& p, int xn, int yn, int xk, int yk) {
  for (int y = yn; y < yk; ++y)
    for (int x = xn; x < xk; ++x) {
      const bool band = x < xn + 2 || x >= xk - 2 || y < yn + 2 || y >= yk - 2;
      if (!band) continue;
      int want = 15;
      if (x == xk - 1 || y == yk - 1)
        want = 0;
      else if ((x == xk - 2 && y > yn) || (y == yk - 2 && x > xn))
        want = 8;
      if (at(p, x, y) != want)
        return "frame (" + std::to_string(xn) + "," + std::to_string(yn) + ")-(" +
               std::to_string(xk - 1) + "," + std::to_string(yk - 1) + "): x=" +
               std::to_string(x) + ", y=" + std::to_string(y) + " seen " +
               std::to_string(at(p, x, y)) + ", expected " + std::to_string(want);
    }
  return "";
}

TEST_F(Panel, FramesAndWindowsWhereTheyBelong) {
  panel();
  const std::vector<int> p = screen_picture();
  // title plate, indicator bezel, unit plate, range group
  EXPECT_EQ(bevel_mismatch(p, 145, 135, 494, 155), "");
  EXPECT_EQ(bevel_mismatch(p, 145, 165, 307, 277), "");
  EXPECT_EQ(bevel_mismatch(p, 145, 282, 307, 299), "");
  EXPECT_EQ(bevel_mismatch(p, 332, 165, 494, 327), "");

  struct Area {
    const char* name;
    int x0, y0, x1, y1, colour;
  } areas[] = {
      {"indicator window", 157, 177, 294, 264, 0},
      {"unit window", 155, 285, 296, 295, 0},
      {"indicator rim top", 155, 175, 296, 176, 8},
      {"indicator rim bottom", 155, 265, 296, 266, 8},
      {"indicator rim left", 155, 175, 156, 266, 8},
      {"indicator rim right", 295, 175, 296, 266, 8},
      {"plate between bezel and window", 147, 167, 154, 274, 7},
      {"plate above the title", 125, 123, 515, 134, 7},
      {"outer rim", 105, 118, 534, 119, 7},
      {"mode frame top", 337, 181, 488, 181, 0},
      {"mode frame right", 488, 181, 488, 236, 0},
      {"unit frame bottom", 337, 322, 488, 322, 0},
      {"unit frame left", 337, 243, 337, 322, 0},
  };
  for (const Area& a : areas)
    for (int y = a.y0; y <= a.y1; ++y)
      for (int x = a.x0; x <= a.x1; ++x)
        ASSERT_EQ(at(p, x, y), a.colour) << a.name << " at x=" << x << ", y=" << y;

  // Raised edge of the plate: light top-left, shaded bottom-right.
  EXPECT_EQ(at(p, 300, 120), 15);
  EXPECT_EQ(at(p, 107, 300), 15);
  EXPECT_EQ(at(p, 300, 360), 0);
  EXPECT_EQ(at(p, 532, 300), 0);
  EXPECT_EQ(at(p, 300, 359), 8);
  EXPECT_EQ(at(p, 531, 300), 8);
  // Screw heads: dark grey rings of radius 3 round their centres.
  for (auto [cx, cy] : {std::pair{117, 130}, {117, 350}, {522, 130}, {522, 350}}) {
    for (auto [dx, dy] : {std::pair{3, 0}, {-3, 0}, {0, 3}, {0, -3}})
      EXPECT_EQ(at(p, cx + dx, cy + dy), 8) << "screw at " << cx << "," << cy;
    EXPECT_EQ(at(p, cx + 5, cy), 7) << "screw at " << cx << "," << cy;
  }
}

TEST_F(Panel, TextsInPlaceAndColour) {
  panel();
  EXPECT_TRUE(text_at(183, 141, "И З М Е Р И Т Е Л Ь  Е М К О С Т И", 15));
  EXPECT_TRUE(text_at(357, 170, "ВЫБОР ПРЕДЕЛОВ", 8));
  EXPECT_TRUE(text_at(387, 195, "АВТОМАТ", 8));
  EXPECT_TRUE(text_at(387, 215, "РУЧНОЙ", 8));
  // Drawn after the buttons without a colour of their own.
  EXPECT_TRUE(text_at(387, 259, "МИКРОФАРАДЫ", 8));
  EXPECT_TRUE(text_at(387, 279, "НАНОФАРАДЫ", 8));
  EXPECT_TRUE(text_at(387, 299, "ПИКОФАРАДЫ", 8));
  // Calibration buttons: raised with black labels, whatever the run state.
  for (int run : {1, 0}) {
    ns = run;
    fs = run ? 12 : 0;
    panel();
    EXPECT_TRUE(text_at(149, 314, "< ", 0)) << "ns " << run;
    EXPECT_TRUE(text_at(174, 314, "Калибр", 0)) << "ns " << run;
    EXPECT_TRUE(text_at(231, 314, " >", 0)) << "ns " << run;
    for (int x : {145, 170, 227}) EXPECT_EQ(getpixel(x, 310), 15) << "button at " << x;
  }
}

TEST_F(Panel, LeavesTheIndicatorColourCurrent) {
  for (int before : {0, 8, 15}) {
    setcolor(before);
    panel();
    EXPECT_EQ(getcolor(), I) << "before: " << before;
    // The unit label is written straight after, without a colour.
    outtextxy(160, 287, "nF");
    EXPECT_TRUE(text_at(160, 287, "nF", 10));
  }
}

// Pressed buttons have a black top-left corner, raised ones a white one.
struct Key {
  const char* label;
  int y;
  int pressed, ink;
};

void expect_key(const Key& k, const std::string& when) {
  EXPECT_EQ(getpixel(345, k.y), k.pressed ? 0 : 15) << k.label << " look, " << when;
  EXPECT_EQ(getpixel(345 + 23, k.y + 16), k.pressed ? 15 : 0) << k.label << " look, " << when;
  EXPECT_TRUE(text_at(349, k.y + 4, k.label, k.ink)) << when;
}

TEST_F(Panel, RangeButtonsFollowTheFlags) {
  struct Case {
    int nF1, nF2, nF3, nF4, nF5;
    Key f[5];
  } cases[] = {
      // Automatic: F3-F5 inactive cyan whatever their flags hold.
      {1, 0, 0, 0, 0, {{"F1", 190, 1, 12}, {"F2", 210, 0, 0}, {"F3", 254, 0, 3}, {"F4", 274, 0, 3}, {"F5", 294, 0, 3}}},
      {1, 1, 1, 0, 1, {{"F1", 190, 1, 12}, {"F2", 210, 0, 0}, {"F3", 254, 0, 3}, {"F4", 274, 0, 3}, {"F5", 294, 0, 3}}},
      // Manual: F2 engaged whatever nF2 holds; each unit key by its flag.
      {0, 0, 0, 0, 0, {{"F1", 190, 0, 0}, {"F2", 210, 1, 12}, {"F3", 254, 0, 0}, {"F4", 274, 0, 0}, {"F5", 294, 0, 0}}},
      {0, 1, 1, 0, 0, {{"F1", 190, 0, 0}, {"F2", 210, 1, 12}, {"F3", 254, 1, 12}, {"F4", 274, 0, 0}, {"F5", 294, 0, 0}}},
      {0, 1, 0, 1, 0, {{"F1", 190, 0, 0}, {"F2", 210, 1, 12}, {"F3", 254, 0, 0}, {"F4", 274, 1, 12}, {"F5", 294, 0, 0}}},
      {0, 1, 0, 1, 1, {{"F1", 190, 0, 0}, {"F2", 210, 1, 12}, {"F3", 254, 0, 0}, {"F4", 274, 1, 12}, {"F5", 294, 1, 12}}},
  };
  for (const Case& c : cases) {
    nF1 = c.nF1, nF2 = c.nF2, nF3 = c.nF3, nF4 = c.nF4, nF5 = c.nF5;
    panel();
    const std::string when = "flags " + std::to_string(c.nF1) + std::to_string(c.nF2) +
                             std::to_string(c.nF3) + std::to_string(c.nF4) + std::to_string(c.nF5);
    for (const Key& k : c.f) expect_key(k, when);
  }
}

TEST_F(Panel, StartButtonFollowsTheRunState) {
  struct Case {
    int ns, ws, fs;
  } cases[] = {{1, 1, 12}, {0, 1, 0}, {1, 0, 12}, {0, 0, 0}};
  for (const Case& c : cases) {
    ns = c.ns, ws = c.ws, fs = c.fs;
    panel();
    const std::string when = "ns " + std::to_string(c.ns) + " ws " + std::to_string(c.ws);
    EXPECT_EQ(getpixel(259, 310), c.ns ? 0 : 15) << when;
    EXPECT_EQ(getpixel(262, 313), c.ws ? 8 : 7) << "dotted frame, " << when;
    EXPECT_TRUE(text_at(263, 314, "Старт", c.fs)) << when;
  }
}

}  // namespace
