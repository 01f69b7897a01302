// The range step and opr_nom: which unit a count is shown in, and the value
// computed from the sums and the factor, bit for bit.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "meter/meter.h"
#include "platform/graphics/graph.h"
#include "platform/host/platform.h"
#include "state/state.h"
#include "tests/platform_support.h"

namespace {

void platform_once() { headless_platform_once("sim:100n", "sim:100n"); }

class Range : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { platform_once(); }
  void SetUp() override { state_reset(); }
};

enum Mode { kAuto, kManualUf, kManualNf, kManualPf };

void engage(Mode m) {
  nF1 = m == kAuto;
  nF2 = m != kAuto;
  nF3 = m == kManualUf;
  nF4 = m == kManualNf;
  nF5 = m == kManualPf;
}

const char* mode_name(Mode m) {
  switch (m) {
    case kAuto: return "automatic";
    case kManualUf: return "manual uF";
    case kManualNf: return "manual nF";
    default: return "manual pF";
  }
}

const double p = 11.48545;

// Formulas as the instrument must evaluate them, in this order.
double step_pf(double r, double n) { return ((r / p) / n) * 1000; }
double nom_pf(double r, double n) { return ((r / p) * 1000) / n; }
double val_nf(double r, double n) { return (r / p) / n; }
double val_uf(double r, double n) { return ((r / p) / 1000) / n; }

struct RangeCase {
  Mode mode;
  double w, r, n;        // latest count, sum of counts, cycles summed
  const char* unit;      // unit the step shows
  int pf, nf, mf;        // last automatic display afterwards (before: 0, 1, 0)
  double step_value;     // res_t after the range step
  double nom_value;      // res_t after opr_nom on the same state
};

// The last automatic display before each case is nanofarads, so a manual
// case shows whether it leaves pf, nf, mf alone.
const RangeCase kRangeCases[] = {
    // Automatic: the latest count alone picks the unit, the mean gives the value.
    {kAuto, 500, 1000, 2, "nF", 0, 1, 0, val_nf(1000, 2), val_nf(1000, 2)},
    {kAuto, 5, 5, 1, "pF", 1, 0, 0, step_pf(5, 1), nom_pf(5, 1)},
    {kAuto, 2000, 2000, 1, "uF", 0, 0, 1, val_uf(2000, 1), val_uf(2000, 1)},
    {kAuto, 5, 505, 2, "pF", 1, 0, 0, step_pf(505, 2), nom_pf(505, 2)},
    {kAuto, 1, 1, 1, "pF", 1, 0, 0, step_pf(1, 1), nom_pf(1, 1)},
    {kAuto, 9, 9, 1, "pF", 1, 0, 0, step_pf(9, 1), nom_pf(9, 1)},
    // The boundary counts go to the larger unit.
    {kAuto, 10, 10, 1, "nF", 0, 1, 0, val_nf(10, 1), val_nf(10, 1)},
    {kAuto, 999, 999, 1, "nF", 0, 1, 0, val_nf(999, 1), val_nf(999, 1)},
    {kAuto, 1000, 1000, 1, "uF", 0, 0, 1, val_uf(1000, 1), val_uf(1000, 1)},
    {kAuto, 1000, 1009, 2, "uF", 0, 0, 1, val_uf(1009, 2), val_uf(1009, 2)},
    // Picofarads over three cycles, where the two orders differ in the last bit.
    {kAuto, 5, 13, 3, "pF", 1, 0, 0, step_pf(13, 3), nom_pf(13, 3)},
    // Manual: the engaged unit whatever the count; pf, nf, mf untouched.
    {kManualUf, 5, 5, 1, "uF", 0, 1, 0, val_uf(5, 1), val_uf(5, 1)},
    {kManualUf, 1149, 2298, 2, "uF", 0, 1, 0, val_uf(2298, 2), val_uf(2298, 2)},
    {kManualNf, 2000, 2000, 1, "nF", 0, 1, 0, val_nf(2000, 1), val_nf(2000, 1)},
    {kManualNf, 3, 3, 1, "nF", 0, 1, 0, val_nf(3, 1), val_nf(3, 1)},
    {kManualPf, 2000, 4000, 2, "pF", 0, 1, 0, step_pf(4000, 2), nom_pf(4000, 2)},
    {kManualPf, 13, 13, 3, "pF", 0, 1, 0, step_pf(13, 3), nom_pf(13, 3)},
};

std::string describe(const RangeCase& c) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s, count %g, sum %g over %g cycles", mode_name(c.mode), c.w,
                c.r, c.n);
  return buf;
}

void load(const RangeCase& c) {
  engage(c.mode);
  wrem = c.w;
  res = c.r;
  i = c.n;
  pf = 0, nf = 1, mf = 0;
  res_t = -1;
}

TEST_F(Range, StepPicksTheUnitAndComputesTheValueInItsOwnOrder) {
  for (const RangeCase& c : kRangeCases) {
    SCOPED_TRACE(describe(c));
    load(c);
    const char* unit = range_step();
    ASSERT_NE(unit, nullptr) << "no block fired";
    EXPECT_STREQ(unit, c.unit);
    EXPECT_EQ(res_t, c.step_value);
    EXPECT_EQ(pf, c.pf);
    EXPECT_EQ(nf, c.nf);
    EXPECT_EQ(mf, c.mf);
    EXPECT_EQ(res, c.r) << "the range step must not touch the sums";
    EXPECT_EQ(i, c.n);
  }
}

TEST_F(Range, OprNomComputesTheSameUnitWithoutTouchingTheLastAutomaticDisplay) {
  for (const RangeCase& c : kRangeCases) {
    SCOPED_TRACE(describe(c));
    load(c);
    opr_nom();
    EXPECT_EQ(res_t, c.nom_value);
    EXPECT_EQ(pf, 0);
    EXPECT_EQ(nf, 1);
    EXPECT_EQ(mf, 0);
  }
}

// Guards the table above: the three-cycle picofarad cases only tell the two
// orders apart if they really differ in the last bit.
TEST(RangeFormulas, ThePicofaradOrdersDifferForThreeCycles) {
  EXPECT_NE(step_pf(13, 3), nom_pf(13, 3));
}

TEST_F(Range, EveryPositiveCountShowsExactlyOneUnitInAutomaticMode) {
  // Around both boundaries and far out: one block, and the one its window says.
  for (double w : {1.0, 2.0, 9.0, 10.0, 11.0, 999.0, 1000.0, 1001.0, 1e6, kCountLimit - 1}) {
    SCOPED_TRACE("count " + std::to_string(w));
    state_reset();
    wrem = w, res = w, i = 1;
    const char* unit = range_step();
    ASSERT_NE(unit, nullptr);
    const char* want = w < 10 ? "pF" : w < 1000 ? "nF" : "uF";
    EXPECT_STREQ(unit, want);
    EXPECT_EQ(pf + nf + mf, 1);
  }
}

TEST_F(Range, OprNomAfterAnOpenCircuitLeavesTheValue) {
  for (Mode m : {kAuto, kManualUf, kManualNf, kManualPf}) {
    SCOPED_TRACE(mode_name(m));
    engage(m);
    wrem = 0, res = 0, i = 0;
    res_t = 0.123;
    opr_nom();
    EXPECT_EQ(res_t, 0.123);
  }
}

}  // namespace
