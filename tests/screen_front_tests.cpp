// The front panel as the running program shows it: a headless run on the
// simulated 100 nF probe, read back from its screenshot.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/indicator_support.h"
#include "tests/test_support.h"

namespace {


TEST(FrontPanel, RunningMeterShowsPanelAndReading) {
  const std::string dir = fresh_dir("front_panel");
  std::ofstream(dir + "/const.kor") << "11.48545";  // no calibration at start
  const RunResult r = run_tovraks({"--headless", "--virtual-time", "--sim", "100n", "--keys",
                                   "1 n +2000ms shot:panel.png End"},
                                  dir);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<int> p = read_screenshot(dir + "/panel.png");
  ASSERT_EQ(p.size(), 640u * 480u) << "no screenshot";

  EXPECT_TRUE(text_at(p, 183, 141, "И З М Е Р И Т Е Л Ь  Е М К О С Т И", 15));
  EXPECT_EQ(at(p, 259, 310), 0) << "Start button should be pressed";
  EXPECT_TRUE(text_at(p, 263, 314, "Старт", 12));
  EXPECT_EQ(at(p, 345, 190), 0) << "F1 should be engaged";
  EXPECT_TRUE(text_at(p, 349, 194, "F1", 12));
  for (int y : {254, 274, 294}) EXPECT_EQ(at(p, 345, y), 15) << "unit key at y " << y;
  EXPECT_TRUE(text_at(p, 349, 258, "F3", 3));
  EXPECT_TRUE(text_at(p, 349, 278, "F4", 3));
  EXPECT_TRUE(text_at(p, 349, 298, "F5", 3));
  const std::string shown = indicator_text(p);
  EXPECT_EQ(shown, "0.100") << "100 nF shows " << shown << ", expected 0.100 (microfarads)";
}

}  // namespace
