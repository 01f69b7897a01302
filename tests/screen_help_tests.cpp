// The help page: its outlines and lines as seen while it waits, the key it
// swallows, and the black screen it leaves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/bios/bios.h"
#include "platform/graphics/graph.h"
#include "platform/graphics/surface.h"
#include "platform/host/platform.h"
#include "screen/screen.h"
#include "tests/indicator_support.h"
#include "tests/test_support.h"

namespace {

constexpr int kGround = 5;
constexpr int kF2 = 0x3C00;


// Keys for the next waits, typed by the headless runtime.
void queue_keys(const std::string& keys) {
  PlatformConfig c;
  c.headless = true;
  c.keys = keys;
  std::string err;
  ASSERT_TRUE(platform_setup(c, &err)) << err;
  int driver = 0, mode = 0;
  initgraph(&driver, &mode, "");
}

class Help : public testing::Test {
 protected:
  // Shows the page over a ground of colour 5, keeps the picture taken while
  // it waits, and closes it with `key`; F2 stays queued behind it.
  void show(const std::string& key = "Enter") {
    const std::string png = fresh_dir("help_page") + "/page.png";
    queue_keys("shot:" + png + " " + key + " F2");
    surface_reset();
    fullbox(0, 0, 640, 480, kGround);
    help();
    page = read_screenshot(png);
    ASSERT_EQ(page.size(), 640u * 480u) << "no picture of the page in " << png;
  }
  std::vector<int> page;
};

TEST_F(Help, BluePageWithTwoWhiteOutlines) {
  show();
  if (HasFatalFailure()) return;
  auto ring = [](int x, int y, int x0, int y0, int x1, int y1) {
    return x >= x0 && x <= x1 && y >= y0 && y <= y1 && (x == x0 || x == x1 || y == y0 || y == y1);
  };
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 640; ++x) {
      int want = -1;  // inside the inner outline: text may be there
      if (x == 639 || y == 479)
        want = kGround;
      else if (ring(x, y, 5, 5, 633, 473) || ring(x, y, 8, 8, 630, 470))
        want = 15;
      else if (x < 9 || x > 629 || y < 9 || y > 469)
        want = 1;
      if (want >= 0) {
        ASSERT_EQ(at(page, x, y), want) << "x=" << x << ", y=" << y;
      }
    }
}

TEST_F(Help, LinesInPlaceAndColour) {
  show();
  if (HasFatalFailure()) return;
  const struct {
    int x, y, colour;
    const char* text;
  } lines[] = {
      {248, 25, 14, "ИЗМЕРИТЕЛЬ ЕМКОСТИ"},
      {28, 65, 14, "конденсаторов с помощью двух проводов, подключенных к СОМ-порту."},
      {66, 75, 14, "В качестве \"плюсового\" щупа используется вывод RTS,  в качестве \"ми-"},
      {66, 105, 14, "9 -pin раз'ем: RTS - 7-й , DCD - 1-й контакты."},
      {28, 145, 14, "ZEMBRIVO.EXE, размещенных  в  одном каталоге. В процессе работы программа"},
      // the longest, to x 617, with its closing blank
      {66, 165, 14, "Прибор имеет две ступени ручной калибровки: 0,1% и 0,01% от номинала "},
      {90, 245, 14, "(желательно около 100 nF) перед каждым измерением."},
      {220, 275, 11, "*** З А П О М Н И Т Е ***"},
      {96, 295, 11, "ВЫЗОВ ОПИСАНИЯ ПРОГРАММЫ (это окно) - клавиши \"Ctrl+F1\"."},
      {96, 305, 11, "КНОПКА \"Старт\" - клавиша \"Enter\"."},
      {96, 325, 11, "2-я ступень калибровки ( 0,1%): клавиши \"Shift+<\",\"Shift+>\"."},
      {96, 335, 11, "ВЫХОД ИЗ ПРОГРАММЫ \"ИЗМЕРИТЕЛЬ ЕМКОСТИ\" - клавиша \"ЕND\"."},
      {160, 445, 15, "Для продолжения нажмите любую клавишу..."},
  };
  for (const auto& l : lines) EXPECT_TRUE(text_at(page, l.x, l.y, l.text, l.colour));

  // Blue where no line is: the gaps between the groups, and right of the
  // longest line.
  const struct {
    const char* name;
    int x0, y0, x1, y1;
  } empty[] = {
      {"above the title", 9, 9, 629, 24},   {"between reminder and closing line", 9, 343, 629, 444},
      {"under the closing line", 9, 453, 629, 469}, {"right of the text", 618, 9, 629, 469},
      {"before the reminder", 9, 253, 629, 274},
  };
  for (const auto& e : empty)
    for (int y = e.y0; y <= e.y1; ++y)
      for (int x = e.x0; x <= e.x1; ++x)
        ASSERT_EQ(at(page, x, y), 1) << e.name << ": x=" << x << ", y=" << y;
}

TEST_F(Help, ClosingKeyIsSwallowedAndTheScreenLeftBlack) {
  for (const char* key : {"Enter", "End", "F1", "C-F1", "y"}) {
    show(key);
    if (HasFatalFailure()) return;
    EXPECT_EQ(bioskey(0), kF2) << "the key after " << key << " should be next";
    std::vector<int> expected(640 * 480, 0);
    for (int y = 0; y < 480; ++y) expected[static_cast<size_t>(y) * 640 + 639] = kGround;
    for (int x = 0; x < 640; ++x) expected[479u * 640 + x] = kGround;
    EXPECT_EQ(first_difference(screen_picture(), expected), "") << "after " << key;
  }
}

}  // namespace
