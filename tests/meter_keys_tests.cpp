// The command keys in-process: run state, calibration trims, the range state
// table, where control goes next, and a long random run of keys and cycles.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "meter/meter.h"
#include "platform/graphics/graph.h"
#include "platform/host/platform.h"
#include "screen/screen.h"
#include "state/state.h"
#include "tests/indicator_support.h"
#include "tests/platform_support.h"

namespace {

// COM1 holds a 100 nF capacitor, COM2 nothing (every cycle an open circuit).
constexpr unsigned kCom1 = 0x3F8, kCom2 = 0x2F8;

void platform_once() { headless_platform_once("sim:100n", "sim:open"); }

// The meter's state is global, so SetUp puts it back before each test. It runs once per test, not
// once per case, so a test whose cases change the state calls state_reset again inside its loop.
class Keys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { platform_once(); }
  void SetUp() override { state_reset(); }
};

const char* entry_name(Entry e) {
  switch (e) {
    case Entry::loop_head: return "loop head";
    case Entry::resume: return "resume point";
    case Entry::key_wait: return "key wait";
    case Entry::poll: return "polling step";
  }
  return "?";
}

::testing::AssertionResult goes_to(Entry seen, Entry expected) {
  if (seen == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "went to the " << entry_name(seen) << ", expected the "
                                       << entry_name(expected);
}

// The factor that state_reset leaves in pkor. The tests compare doubles exactly, so expected
// values are built from this literal and with the operations in the order the meter uses; an
// algebraically equal rewrite can differ in the last bit and fail.
const double p0 = 11.48545;

struct TrimCase {
  int key;
  const char* name;
  double once;  // pkor after one press from 11.48545
  double (*step)(double);
};

// Each trim adds or takes away a quotient of the current factor: from 11.48545 a comma adds
// 0.001148545 and gives 11.486598545, while "<" adds ten times as much and gives 11.49693545.
// Writing p * 1.0001 instead could round differently.
const TrimCase kTrims[] = {
    {kKeyComma, ",", p0 + p0 / 10000, [](double p) { return p + p / 10000; }},
    {kKeyLess, "<", p0 + p0 / 1000, [](double p) { return p + p / 1000; }},
    {kKeyPeriod, ".", p0 - p0 / 10000, [](double p) { return p - p / 10000; }},
    {kKeyGreater, ">", p0 - p0 / 1000, [](double p) { return p - p / 1000; }},
};

TEST_F(Keys, CalibrationTrimsFormTheQuotientFirstAndCompound) {
  for (const TrimCase& t : kTrims) {
    SCOPED_TRACE(t.name);
    state_reset();
    res = 2298, i = 2, wrem = 1149;
    EXPECT_TRUE(goes_to(command(t.key), Entry::resume));
    EXPECT_EQ(pkor, t.once);
    EXPECT_EQ(ws, 1) << "the Start button's frame must come back";
    EXPECT_EQ(res, 2298) << "a trim keeps the sums";
    EXPECT_EQ(i, 2);
    // Twenty presses: each one multiplies the factor found, as the quotient
    // of that factor, so rounding compounds in this exact way.
    double want = t.once;
    // Starts at 1 because the first press is already in t.once; the nineteen presses here make
    // twenty. Each expected value is stepped from the one before, so it rounds at the same points
    // as pkor does.
    for (int n = 1; n < 20; ++n) {
      command(t.key);
      want = t.step(want);
    }
    EXPECT_EQ(pkor, want);
  }
}

TEST_F(Keys, CalibrationKeysAreIgnoredWhileStopped) {
  // Stopped is the pair ns = 0 and fs = 0; measuring is ns = 1 and fs = 12. A test that sets one
  // by hand has to set the other with it.
  ns = 0, fs = 0;
  for (const TrimCase& t : kTrims) {
    SCOPED_TRACE(t.name);
    EXPECT_TRUE(goes_to(command(t.key), Entry::key_wait));
    EXPECT_EQ(pkor, p0);
    EXPECT_EQ(ns, 0);
    EXPECT_EQ(ws, 1);
  }
}

struct Flags {
  int f1, f2, f3, f4, f5;
};

std::string flags_text() {
  char buf[64];
  std::snprintf(buf, sizeof buf, "nF1..nF5 = %d %d %d %d %d", nF1, nF2, nF3, nF4, nF5);
  return buf;
}

::testing::AssertionResult flags_are(Flags f) {
  if (nF1 == f.f1 && nF2 == f.f2 && nF3 == f.f3 && nF4 == f.f4 && nF5 == f.f5)
    return ::testing::AssertionSuccess();
  char want[64];
  std::snprintf(want, sizeof want, "%d %d %d %d %d", f.f1, f.f2, f.f3, f.f4, f.f5);
  return ::testing::AssertionFailure() << flags_text() << ", expected " << want;
}

struct RangeKeysCase {
  std::vector<int> keys;
  const char* name;
  Flags after;
};

// Each row starts from the reset state and gives nF1 to nF5 after its keys. nF1 is automatic and
// nF2 manual. A unit flag left set beside nF1 is the remembered manual unit: F2, F4, F1 goes 0 1 1
// 0 0, then 0 1 0 1 0, then 1 0 0 1 0, and the next F2 engages nanofarads again, not microfarads.
// Without a remembered unit F2 picks microfarads.
const RangeKeysCase kRangeKeys[] = {
    {{}, "nothing pressed: automatic", {1, 0, 0, 0, 0}},
    {{kKeyF1}, "F1 in automatic changes nothing", {1, 0, 0, 0, 0}},
    {{kKeyF2}, "F2 with no unit engaged before picks microfarads", {0, 1, 1, 0, 0}},
    {{kKeyF3}, "F3 in automatic changes nothing", {1, 0, 0, 0, 0}},
    {{kKeyF4}, "F4 in automatic changes nothing", {1, 0, 0, 0, 0}},
    {{kKeyF5, kKeyF2}, "F5 in automatic is not remembered", {0, 1, 1, 0, 0}},
    {{kKeyF2, kKeyF2}, "F2 twice stays manual", {0, 1, 1, 0, 0}},
    {{kKeyF2, kKeyF4}, "manual nanofarads", {0, 1, 0, 1, 0}},
    {{kKeyF2, kKeyF5}, "manual picofarads", {0, 1, 0, 0, 1}},
    {{kKeyF2, kKeyF5, kKeyF5}, "the engaged unit again", {0, 1, 0, 0, 1}},
    {{kKeyF2, kKeyF5, kKeyF3}, "back to microfarads", {0, 1, 1, 0, 0}},
    {{kKeyF2, kKeyF4, kKeyF1}, "F1 remembers the manual unit", {1, 0, 0, 1, 0}},
    {{kKeyF2, kKeyF4, kKeyF1, kKeyF2}, "F2, F4, F1, F2: manual nanofarads", {0, 1, 0, 1, 0}},
    {{kKeyF2, kKeyF5, kKeyF1, kKeyF3, kKeyF2}, "F3 in automatic does not replace it", {0, 1, 0, 0, 1}},
    {{kKeyF2, kKeyF1, kKeyF1, kKeyF2}, "F1 twice", {0, 1, 1, 0, 0}},
};

TEST_F(Keys, RangeKeysFollowTheRangeStateTable) {
  for (bool measuring : {true, false}) {
    for (const RangeKeysCase& c : kRangeKeys) {
      SCOPED_TRACE(std::string(c.name) + (measuring ? ", measuring" : ", stopped"));
      state_reset();
      if (!measuring) {
        // The reset leaves the meter measuring with empty sums, so the stopped half needs a
        // reading of its own. That is also why the check on res below expects 0 when measuring and
        // 500 when stopped.
        ns = 0, fs = 0;
        wrem = 500, res = 500, i = 1;  // a reading to rescale, not an open circuit
      }
      for (int k : c.keys)
        EXPECT_TRUE(goes_to(command(k), measuring ? Entry::resume : Entry::key_wait));
      EXPECT_TRUE(flags_are(c.after));
      EXPECT_EQ(res, measuring ? 0 : 500) << "range keys keep the sums";
    }
  }
}

// Where control goes after each command that stays in the loop.
TEST_F(Keys, EveryKeyGoesWhereTheControlTableSays) {
  struct Case {
    int key;
    const char* name;
    Entry measuring, stopped;
  };
  // The rows after F5 are codes that no command answers to, some of them sharing one byte with a
  // command key. Matching on the scan code alone would take Ctrl+Enter for Enter and send a
  // measuring meter to the key wait instead of the resume point.
  const Case cases[] = {
      {kKeyEnter, "Enter", Entry::key_wait, Entry::resume},
      {kKeyComma, ",", Entry::resume, Entry::key_wait},
      {kKeyLess, "<", Entry::resume, Entry::key_wait},
      {kKeyPeriod, ".", Entry::resume, Entry::key_wait},
      {kKeyGreater, ">", Entry::resume, Entry::key_wait},
      {kKeyF1, "F1", Entry::resume, Entry::key_wait},
      {kKeyF2, "F2", Entry::resume, Entry::key_wait},
      {kKeyF3, "F3", Entry::resume, Entry::key_wait},
      {kKeyF4, "F4", Entry::resume, Entry::key_wait},
      {kKeyF5, "F5", Entry::resume, Entry::key_wait},
      {0x011B, "Esc", Entry::resume, Entry::key_wait},
      {0x1C0A, "Ctrl+Enter", Entry::resume, Entry::key_wait},
      {0x4F31, "keypad 1 (End's scan code with a character)", Entry::resume, Entry::key_wait},
      {0x3B, "F1's scan code as a character", Entry::resume, Entry::key_wait},
      {0, "code 0", Entry::resume, Entry::key_wait},
  };
  for (const Case& c : cases) {
    for (int run = 1; run >= 0; --run) {
      SCOPED_TRACE(std::string(c.name) + (run ? ", measuring" : ", stopped"));
      state_reset();
      ns = run, fs = run ? 12 : 0;
      // A consistent reading, two counts with a mean of 20, so that a range key pressed while
      // stopped has a mean to rescale and does not meet empty sums.
      wrem = 20, res = 40, i = 2;
      EXPECT_TRUE(goes_to(command(c.key), run ? c.measuring : c.stopped));
    }
  }
}

TEST_F(Keys, EnterStopsKeepingTheReadingAndStartsFromZero) {
  // The four values agree with one another: two counts of 1149 add up to 2298, which is about 100
  // nF at the default factor. Stopping must leave all of them alone; the clearing happens on the
  // second Enter, when measuring starts again.
  wrem = 1149, res = 2298, i = 2, res_t = 100.0;
  EXPECT_TRUE(goes_to(command(kKeyEnter), Entry::key_wait));
  EXPECT_EQ(ns, 0);
  EXPECT_EQ(fs, 0);
  EXPECT_EQ(res, 2298);
  EXPECT_EQ(i, 2);
  EXPECT_EQ(wrem, 1149);
  EXPECT_EQ(res_t, 100.0);

  EXPECT_TRUE(goes_to(command(kKeyEnter), Entry::resume));
  EXPECT_EQ(ns, 1);
  EXPECT_EQ(fs, 12);
  EXPECT_EQ(res, 0);
  EXPECT_EQ(i, 0);
  EXPECT_EQ(wrem, 0);
  EXPECT_EQ(res_t, 0);
}

TEST_F(Keys, RangeKeysWhileStoppedRescaleTheSameMean) {
  // Two cycles of 500 and 1500, the latest count in microfarads' window.
  ns = 0, fs = 0;
  // The latest count and the mean are kept apart on purpose. The mean of 1000 gives the value,
  // 2000 / 11.48545 / 2 or about 87.07 nF, while the latest count of 1500 picks the automatic
  // unit, microfarads, shown as about 0.08707.
  wrem = 1500, res = 2000, i = 2;
  pf = 0, nf = 1, mf = 0;  // the last automatic display was nanofarads
  struct Step {
    int key;
    double value;
  };
  const Step steps[] = {
      {kKeyF2, ((2000 / p0) / 1000) / 2},  // manual, microfarads
      {kKeyF4, (2000 / p0) / 2},
      {kKeyF5, ((2000 / p0) * 1000) / 2},  // opr_nom's picofarad order
      {kKeyF1, ((2000 / p0) / 1000) / 2},  // automatic unit of the latest count
      {kKeyF3, ((2000 / p0) / 1000) / 2},
  };
  for (const Step& s : steps) {
    // A value no key can produce, so a key that left res_t untouched would fail here. Even F3,
    // which changes no range flag in automatic mode, has to work the value out again while
    // stopped.
    res_t = -1;
    EXPECT_TRUE(goes_to(command(s.key), Entry::key_wait));
    EXPECT_EQ(res_t, s.value) << "after key 0x" << std::hex << s.key;
  }
  // Only F1's automatic display named a unit: microfarads, that of 1500.
  EXPECT_EQ(mf, 1) << "F1 shows the automatic unit and keeps it as the last shown";
  // The unit recorded before the keys, nanofarads, has to be cleared when F1 records microfarads,
  // since at most one of pf, nf and mf may be set.
  EXPECT_EQ(pf + nf, 0);
}

// ---- What the keys draw -------------------------------------------------------

// Which text the unit window under the indicator holds, or "(empty)".
std::string unit_shown() {
  const std::vector<int> pic = screen_picture();
  auto at = [&pic](int x, int y) { return pic[static_cast<size_t>(y) * 640 + x]; };
  struct Label {
    const char* text;
    int x, chars;
  };
  static const Label labels[] = {{kTextPf, 187, 9}, {kTextNf, 187, 9}, {kTextUf, 185, 10},
                                 {kTextOpen, 203, 5}, {kTextMeasuring, 185, 10}};
  bool empty = true;
  for (int y = 285; y < 296; ++y)
    for (int x = 155; x < 297; ++x)
      if (at(x, y) != 0) empty = false;
  if (empty) return "(empty)";
  for (const Label& l : labels) {
    if (!text_at(pic, l.x, 287, l.text, I)) continue;
    bool rest_black = true;
    for (int y = 285; y < 296; ++y)
      for (int x = 155; x < 297; ++x) {
        const bool inside = x >= l.x && x < l.x + 8 * l.chars && y >= 287 && y < 295;
        if (!inside && at(x, y) != 0) rest_black = false;
      }
    if (rest_black) return l.text;
  }
  return "(something else)";
}

// A stopped panel with a reading, as after Enter.
void stopped_panel() {
  ns = 0, fs = 0;
  setcolor(I);
  panel();
}

TEST_F(Keys, F1WhileStoppedNamesTheUnitOfTheValueItShows) {
  struct Case {
    const char* name;
    int pf, nf, mf;       // the unit last shown automatically
    double w, sum, n;     // latest count and the sums
    double shown;         // res_t before F1
    const char* before;   // label on screen before F1
    const char* after;
    double value;
    int pf_after, nf_after, mf_after;
  };
  const double over = kOverRangeShown;
  // In the first three rows the latest count picks the unit, whatever was shown before: 2000 gives
  // microfarads, 500 nanofarads and 5 picofarads. The value comes from the sums, so the third row
  // shows 10 / 11.48545 * 1000 / 2, about 435.3 pF. The last two rows hold no reading: res_t must
  // stay as it was, with no division of 0 by 0.
  const Case cases[] = {
      {"last shown pF, count in uF's window", 1, 0, 0, 2000, 2000, 1, 0, kTextNf, kTextUf,
       ((2000 / p0) / 1000) / 1, 0, 0, 1},
      {"last shown uF, count in nF's window", 0, 0, 1, 500, 500, 1, 0, kTextNf, kTextNf,
       (500 / p0) / 1, 0, 1, 0},
      {"no automatic display since the reset", 0, 0, 0, 5, 10, 2, 0, kTextNf, kTextPf,
       ((10 / p0) * 1000) / 2, 1, 0, 0},
      {"after an open circuit", 0, 0, 0, 0, 0, 0, 0.0, kTextOpen, kTextOpen, 0.0, 0, 0, 0},
      {"after an over-range count", 0, 0, 0, 0, 0, 0, over, "", "(empty)", over, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_reset();
    nF1 = 0, nF2 = 1, nF4 = 1;  // measured in manual nanofarads
    pf = c.pf, nf = c.nf, mf = c.mf;
    wrem = c.w, res = c.sum, i = c.n;
    res_t = c.shown;
    stopped_panel();
    // This compares pointers, not text, so a row must name the constant itself. The other column,
    // 187, suits the nanofarad label used in these rows; a microfarad label would have to start at
    // 185.
    if (*c.before) show_label(c.before, c.before == kTextOpen ? 203 : 187);
    EXPECT_TRUE(goes_to(command(kKeyF1), Entry::key_wait));
    EXPECT_EQ(res_t, c.value);
    EXPECT_EQ(unit_shown(), c.after);
    EXPECT_EQ(pf, c.pf_after);
    EXPECT_EQ(nf, c.nf_after);
    EXPECT_EQ(mf, c.mf_after);
    EXPECT_TRUE(text_at(345 + 4, 190 + 4, "F1", 12)) << "F1 engaged";
    EXPECT_TRUE(text_at(345 + 4, 254 + 4, "F3", 3)) << "units not usable in automatic mode";
    EXPECT_EQ(getcolor(), I);
  }
}

// With no reading a range key's label gives way to the look of no reading:
// "Обрыв" after an open circuit, an empty window beside the overflow after an
// over-range count.
TEST_F(Keys, RangeKeyWithNoReadingEndsShowingWhyAgain) {
  struct Case {
    const char* name;
    double shown;  // res_t left by the cycle
    const char* unit;
    const char* digits;
  };
  const Case cases[] = {
      {"open circuit", 0.0, kTextOpen, "0.000"},
      {"over range", kOverRangeShown, "(empty)", "1XXX"},
  };
  for (const Case& c : cases)
    for (int key : {kKeyF1, kKeyF2, kKeyF3, kKeyF4, kKeyF5}) {
      SCOPED_TRACE(std::string(c.name) + ", key 0x" + std::to_string(key));
      state_reset();
      // Manual microfarads with the sums still empty from the reset. From here F1 changes the
      // mode, F2 keeps it and F3 to F5 choose a unit, so the keys take different paths and must
      // all end with the same look.
      nF1 = 0, nF2 = 1, nF3 = 1;
      res_t = c.shown;
      stopped_panel();
      show_no_reading();
      ind();
      command(key);
      EXPECT_EQ(unit_shown(), c.unit);
      EXPECT_EQ(indicator_text(), c.digits);
    }
}

TEST_F(Keys, KeysThatDoNothingDrawNothing) {
  struct Case {
    const char* name;
    bool measuring;
    int key;
  };
  // F1 and F3 in automatic mode are listed for measuring only, because while stopped they work out
  // res_t afresh.
  const Case cases[] = {
      {", while stopped", false, kKeyComma}, {"< while stopped", false, kKeyLess},
      {". while stopped", false, kKeyPeriod}, {"> while stopped", false, kKeyGreater},
      {"F3 in automatic, measuring", true, kKeyF3}, {"F4 in automatic, measuring", true, kKeyF4},
      {"F5 in automatic, measuring", true, kKeyF5}, {"F1 in automatic, measuring", true, kKeyF1},
      {"Esc, measuring", true, 0x011B},           {"Esc, stopped", false, 0x011B},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_reset();
    wrem = 500, res = 1000, i = 2;
    if (!c.measuring) ns = 0, fs = 0;
    setcolor(I);
    panel();
    // Draws the reading before the picture is taken, so the comparison also covers the digits and
    // the unit label. It sees the final pixels only: a key that redrew the same picture would
    // pass.
    range_step();
    const std::vector<int> before = screen_picture();
    command(c.key);
    EXPECT_EQ(first_difference(screen_picture(), before), "");
    EXPECT_EQ(getcolor(), I);
  }
}

TEST_F(Keys, EveryCommandLeavesTheIndicatorColourSet) {
  const int keys[] = {kKeyEnter, kKeyComma, kKeyLess, kKeyPeriod, kKeyGreater, kKeyF1,
                      kKeyF2,    kKeyF3,    kKeyF4,   kKeyF5,     0x011B};
  for (int run = 1; run >= 0; --run)
    for (int key : keys) {
      state_reset();
      ns = run, fs = run ? 12 : 0;
      wrem = 500, res = 500, i = 1;
      setcolor(I);
      command(key);
      EXPECT_EQ(getcolor(), I) << "key 0x" << std::hex << key << (run ? " measuring" : " stopped");
    }
}

TEST_F(Keys, EnterShowsTheRunStateOnTheButtons) {
  setcolor(I);
  panel();
  wrem = 1149, res = 1149, i = 1;
  range_step();
  const std::string digits = indicator_text();
  command(kKeyEnter);
  // The last argument is the colour of the text. For the Start button it equals fs, 0 when stopped
  // and 12 when measuring, and the calibration button's label changes the opposite way, from 3 to
  // 0.
  EXPECT_TRUE(text_at(263, 314, "Старт", 0));
  EXPECT_TRUE(text_at(174, 314, "Калибр", 3));
  EXPECT_EQ(unit_shown(), kTextUf) << "the reading stays";
  EXPECT_EQ(indicator_text(), digits);
  command(kKeyEnter);
  EXPECT_TRUE(text_at(263, 314, "Старт", 12));
  EXPECT_TRUE(text_at(174, 314, "Калибр", 0));
  EXPECT_EQ(unit_shown(), kTextMeasuring);
  EXPECT_EQ(indicator_text(), "XXXX");
}

// ---- A long random run ------------------------------------------------------

void fail_now(int step, int key, const std::string& what) {
  std::fprintf(stderr, "step %d, key 0x%04X: %s (%s, ns %d fs %d ws %d pf %d nf %d mf %d)\n", step,
               key, what.c_str(), flags_text().c_str(), ns, fs, ws, pf, nf, mf);
  std::fflush(stderr);
  _exit(1);
}

void check_invariants(int step, int key) {
  auto flag = [](int v) { return v == 0 || v == 1; };
  if (!flag(nF1) || !flag(nF2) || !flag(nF3) || !flag(nF4) || !flag(nF5))
    fail_now(step, key, "a range flag is not 0 or 1");
  if (nF1 + nF2 != 1) fail_now(step, key, "not exactly one of nF1 and nF2");
  if (nF3 + nF4 + nF5 > 1) fail_now(step, key, "more than one manual unit");
  // In automatic mode the three unit flags may all be 0, when no manual unit was ever engaged, or
  // one may be set as the remembered unit. Manual mode needs exactly one.
  if (nF2 == 1 && nF3 + nF4 + nF5 != 1) fail_now(step, key, "manual mode without exactly one unit");
  // All three may be 0, as after an open circuit. The signs are checked too, because a sum can
  // hide a bad value: 1 + 1 - 1 is still 1.
  if (pf + nf + mf > 1 || pf < 0 || nf < 0 || mf < 0)
    fail_now(step, key, "more than one last automatic unit");
  if (!flag(ns) || fs != (ns ? 12 : 0)) fail_now(step, key, "run state and Start label disagree");
  if (ws != 1) fail_now(step, key, "Start button left without its frame");
  // Written as a negation so that a NaN fails as well: every comparison with NaN is false, so pkor
  // <= 0 would let it through.
  if (!(pkor > 0) || !std::isfinite(pkor)) fail_now(step, key, "factor not positive and finite");
}

// A manual unit holds whatever the count is. In automatic mode each limit belongs to the larger
// unit: 9 is picofarads, 10 and 999 are nanofarads, 1000 is microfarads.
const char* expected_unit(double w) {
  if (nF2 == 1) return nF3 ? "uF" : nF4 ? "nF" : "pF";
  return w < 10 ? "pF" : w < 1000 ? "nF" : "uF";
}

void random_run() {
  const int keys[] = {kKeyEnter, kKeyComma, kKeyLess, kKeyPeriod, kKeyGreater, kKeyF1, kKeyF2,
                      kKeyF3,    kKeyF4,    kKeyF5,   0x011B,     0x1E61,      0x3920, 0x4700,
                      0x0231,    0x5F00};
  // Values on and beside the limits 10 and 1000, where a wrong comparison would leave a count with
  // no unit or with the wrong one, and one far above them.
  const double counts[] = {1, 5, 9, 10, 11, 500, 999, 1000, 1001, 40000};
  // A fixed seed makes a failing step repeatable. The choices use the remainder of the raw output,
  // which the standard fixes for this generator, and not a distribution, whose results may differ
  // between libraries.
  std::mt19937 rng(20240611u);
  Entry at = Entry::poll;
  for (int step = 0; step < 6000; ++step) {
    if (at == Entry::poll) {
      // Measuring: mostly a reading of a chosen count, sometimes a real cycle
      // on the 100 nF probe or on the open port.
      unsigned pick = rng() % 16;
      if (pick == 0) {
        at = cycle(kCom2);
        if (at != Entry::key_wait || ns != 0 || wrem != 0 || i != 0)
          fail_now(step, 0, "an open circuit did not stop with the sums cleared");
      } else if (pick == 1) {
        at = cycle(kCom1);
      } else {
        double w = counts[rng() % (sizeof counts / sizeof *counts)];
        // Does by hand what a cycle does with a good count: keep it as the latest, add it to the
        // sums, then show it. This reaches counts that the 100 nF probe, at about 1149 a cycle,
        // would never give.
        wrem = w;
        res = w + res;
        i = 1.0 + i;
        const char* unit = range_step();
        if (!unit) fail_now(step, 0, "no range block fired for count " + std::to_string(w));
        if (std::string(unit) != expected_unit(w))
          fail_now(step, 0, std::string("count shown in ") + unit);
      }
      check_invariants(step, 0);
      // While measuring, two steps in three go round again without a key, so the sums grow between
      // commands. After a stop the loop falls through to a key, since no cycle runs until Enter is
      // pressed.
      if (at == Entry::poll && rng() % 3 != 0) continue;  // more cycles before the next key
    }
    const int key = keys[rng() % (sizeof keys / sizeof *keys)];
    // Both values have to be saved before the command runs: Enter flips ns, and the expected
    // destination depends on the run state in which the key was pressed.
    const int was_measuring = ns;
    const double pkor_before = pkor;
    Entry next = command(key);
    check_invariants(step, key);
    const bool trim = key == kKeyComma || key == kKeyLess || key == kKeyPeriod || key == kKeyGreater;
    if (!was_measuring && trim && pkor != pkor_before) fail_now(step, key, "trim while stopped");
    Entry want = key == kKeyEnter ? (was_measuring ? Entry::key_wait : Entry::resume)
                                  : (was_measuring ? Entry::resume : Entry::key_wait);
    if (next != want) fail_now(step, key, std::string("went to the ") + entry_name(next));
    // The resume point is not run here; it would lower RTS and lead on to polling, so its outcome
    // is used directly.
    at = next == Entry::resume ? Entry::poll : Entry::key_wait;
  }
}

// The run happens in a child process: any way out of the program other than
// finishing the run shows as a wrong exit status.
TEST_F(Keys, ThousandsOfRandomKeysKeepTheInvariantsAndNeverEndTheProgram) {
  // The status is 42 and not 0, so that a key which ended the program normally could not pass for
  // a finished run. The child starts from the state SetUp prepared, and its changes do not reach
  // the tests that follow.
  EXPECT_EXIT(
      {
        random_run();
        std::fflush(nullptr);
        _exit(42);
      },
      ::testing::ExitedWithCode(42), "");
}

}  // namespace
