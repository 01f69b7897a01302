// The automatic calibration: its factor and recommendation for a pass count,
// and runs whose tick counts skip or return to 0 at midnight.
#include <cmath>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "calib/calib.h"
#include "platform/bios/bios.h"
#include "platform/bios/keyboard.h"
#include "platform/bios/vclock.h"
#include "platform/graphics/graph.h"
#include "platform/graphics/surface.h"
#include "state/state.h"

namespace {

constexpr long kTicksPerDay = 1573040;  // 0 .. 1573039, then 0 again at midnight

// 199328046.4 * passes^3 / 7965561^4: the factor before its one multiplication.
double raw_factor(double passes) {
  return 199328046.4 * passes * passes * passes / std::pow(7965561.0, 4);
}

struct FormulaCase {
  double passes;
  double factor;      // about, after the one multiplication below 5
  const char* limit;  // the recommendation shown, nanofarads
};

TEST(AvtoFactor, FormulaTable) {
  const FormulaCase cases[] = {
      {1e6, 0.5, "22"},     // below 0.5: still below 5 after its one multiplication
      {2e6, 4, "2.8"},
      {4e6, 32, "0.35"},
      {1e7, 50, "0.22"},   // above 5 from the start: not multiplied
  };
  for (const auto& c : cases) {
    const double f = avto_factor(c.passes);
    const double raw = raw_factor(c.passes);
    EXPECT_NEAR(f, raw < 5 ? raw * 10 : raw, 1e-12 * f) << c.passes << " passes";
    EXPECT_NEAR(f, c.factor, 0.03 * c.factor) << c.passes << " passes";
    EXPECT_EQ(avto_limit(f), c.limit) << c.passes << " passes give factor " << f;
  }
}

TEST(AvtoFactor, ThresholdNearFourPointSixSixMillion) {
  const double threshold = std::cbrt(5 * std::pow(7965561.0, 4) / 199328046.4);
  ASSERT_NEAR(threshold, 4.66e6, 0.01e6);
  const double below = std::floor(threshold), above = std::ceil(threshold);
  EXPECT_NEAR(avto_factor(below), 50, 0.01) << "just below the threshold it is multiplied";
  EXPECT_EQ(avto_limit(avto_factor(below)), "0.22");
  EXPECT_NEAR(avto_factor(above), 5, 0.001) << "at or above it stays about 5";
  EXPECT_EQ(avto_limit(avto_factor(above)), "2.2");
}

// ---------------------------------------------------------------------------
// Whole runs against a scripted tick source.

// Tick counts that stay for `per` reads and then move on by `jump`, wrapping
// at midnight. A step still waiting long after the script says it should
// have ended is a hang: the source then records it and hands out btime, so
// the test fails instead of waiting for a day.
struct Ticks {
  long start = 0, per = 1, jump = 1;
  long reads = 0;
  bool hung = false;
  long value_after(long advances) const { return (start + advances * jump) % kTicksPerDay; }
};
Ticks g_ticks;

long scripted_tick() {
  Ticks& t = g_ticks;
  const long advances = t.reads++ / t.per;
  if (advances > 283 + 2) {
    t.hung = true;
    return btime;
  }
  return t.value_after(advances);
}

struct RunCase {
  const char* what;
  long start, per, jump;
};

class AvtoRun : public ::testing::Test {
 protected:
  void SetUp() override {
    int driver = 0, mode = 0;
    initgraph(&driver, &mode, "");
    ASSERT_EQ(graphresult(), grOk);
    surface_reset();
    keyboard_clear();
  }
  void TearDown() override {
    keyboard_clear();
    closegraph();
  }
};

TEST_F(AvtoRun, EveryStepEndsWhenTheCountMovesOn) {
  const RunCase cases[] = {
      {"one tick at a time", 1000, 20, 1},
      {"ticks skipped while descheduled", 1000, 20, 3},
      {"starting on the last tick of the day", kTicksPerDay - 1, 20, 1},
      {"crossing midnight with skipped ticks", kTicksPerDay - 100, 20, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_ticks = Ticks{c.start, c.per, c.jump};
    pkor = 3.25;  // a factor read from a file before is replaced
    ASSERT_TRUE(keyboard_push(0x4F00)) << "End, to close the final wait";
    avtokalibr_ticks(scripted_tick);
    EXPECT_FALSE(g_ticks.hung) << "a step waited for a tick count that never came";
    // Each step takes one read for T0 and one that sees the change; the
    // first step also gets the read the previous step would have used.
    EXPECT_EQ(wrem, static_cast<double>((c.per - 1) + 282 * (c.per - 2)));
    EXPECT_EQ(btime, static_cast<std::int32_t>(g_ticks.value_after(282) + 1)) << "target of the last step";
    EXPECT_EQ(pkor, 11.48545);
    EXPECT_TRUE(keyboard_empty()) << "the key closing the wait is consumed";
    EXPECT_EQ(getcolor(), 0);
  }
}

int first_x_of_colour(int y0, int y1, int colour) {
  for (int x = 0; x < kScreenWidth; ++x)
    for (int y = y0; y < y1; ++y)
      if (getpixel(x, y) == colour) return x;
  return -1;
}

bool row_band_has(int y0, int y1, int colour) {
  for (int y = y0; y < y1; ++y)
    for (int x = 0; x < kScreenWidth; ++x)
      if (getpixel(x, y) == colour) return true;
  return false;
}

TEST_F(AvtoRun, WindowBarAndRecommendation) {
  // 1 000 000 / 283 reads per tick give the first row of the formula table.
  g_ticks = Ticks{5000, 3535, 1};
  ASSERT_TRUE(keyboard_push(0x1C0D));
  avtokalibr_ticks(scripted_tick);
  ASSERT_FALSE(g_ticks.hung);
  const double passes = wrem;
  // The bar: 283 positions, x 178..461, rows 239-240, a black pixel on each side.
  for (int x = 178; x <= 461; ++x)
    for (int y : {239, 240})
      ASSERT_EQ(getpixel(x, y), 10) << "bar pixel at x=" << x << ", y=" << y;
  for (int y : {237, 238, 241, 242}) EXPECT_EQ(getpixel(300, y), 0) << "trough above/below the bar, y=" << y;
  EXPECT_EQ(getpixel(177, 239), 0);
  EXPECT_EQ(getpixel(462, 239), 0);
  // Frame: grey plate, white top-left band, black outer line bottom and right.
  EXPECT_EQ(getpixel(168, 228), 7);
  EXPECT_EQ(getpixel(172, 232), 15);
  EXPECT_EQ(getpixel(300, 247), 0);
  EXPECT_EQ(getpixel(467, 240), 0);
  EXPECT_EQ(getpixel(300, 246), 8);
  // Title and first line in yellow, centred.
  EXPECT_EQ(first_x_of_colour(205, 213, 14), 212) << "title";
  // The three-text line: its left edge from the widths of all three.
  const std::string limit = avto_limit(avto_factor(passes));
  const int a = 22 * 8, b = static_cast<int>(limit.size()) * 8, u = 9 * 8;
  const int x0 = 320 - (a + b + u + 16) / 2;
  const int seen = first_x_of_colour(285, 293, 14);
  EXPECT_GE(seen, x0) << "recommendation line for " << limit;
  EXPECT_LT(seen, x0 + 8) << "recommendation line for " << limit;
  EXPECT_TRUE(first_x_of_colour(285, 293, 14) >= 0);
  EXPECT_FALSE(row_band_has(425, 433, 15)) << "the prompt is erased after the key";
}

// The platform's own clock on its virtual time, started 5 seconds before
// midnight: the run of about 15.5 seconds crosses it and still ends, with
// the same count give or take a tick's passes as a run at noon.
TEST_F(AvtoRun, VirtualClockAcrossMidnight) {
  clock_set_virtual(true);
  clock_set_time_of_day_ns(12ULL * 3600 * 1000000000ULL);
  ASSERT_TRUE(keyboard_push(0x1C0D));
  avtokalibr();
  const double noon = wrem;
  const std::int32_t noon_target = btime;

  clock_set_time_of_day_ns(kNsPerDay - 5ULL * 1000000000ULL);
  ASSERT_TRUE(keyboard_push(0x1C0D));
  avtokalibr();
  const double midnight = wrem;
  const std::int32_t midnight_target = btime;
  clock_set_virtual(false);

  const double per_tick = noon / 283;
  EXPECT_NEAR(midnight, noon, 2 * per_tick);
  EXPECT_GT(noon_target, 700000) << "noon is about tick 786 000";
  EXPECT_LT(midnight_target, 300) << "the last step began after midnight";
  EXPECT_EQ(pkor, 11.48545);
}

}  // namespace
