// The factor start-up step and the save on End, seen from outside: the
// program run headless on a simulated probe with a key script.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace {

// Each test runs the program headless on a simulated 100 nF probe in a directory of its own, feeds
// it a key script, and then judges only what the run leaves behind: exit status, stderr,
// screenshots and const.kor. run_with prepares the directory and starts the run, and the Outcome
// it returns reads files from that directory on demand. Screenshots are 640x480 colour numbers
// stored row by row. Pixel lookups have no bounds check, so an image's size must be known before
// its pixels are read.
struct Shot {
  std::vector<int> px;
  int at(int x, int y) const { return px[static_cast<std::size_t>(y * 640 + x)]; }
  // First and last column holding colour c in rows y0..y1-1; -1 when none.
  std::pair<int, int> span(int y0, int y1, int c) const {
    // Columns form the outer loop, so the first hit is the leftmost in any of the rows and the
    // last one written is the rightmost.
    int first = -1, last = -1;
    for (int x = 0; x < 640; ++x)
      for (int y = y0; y < y1; ++y)
        if (at(x, y) == c) {
          if (first < 0) first = x;
          last = x;
        }
    return {first, last};
  }
};

struct Outcome {
  RunResult r;
  std::string dir;
  Shot shot(const std::string& name) const { return Shot{read_screenshot(dir + "/" + name)}; }
  std::string kor() const { return whole_file(dir + "/const.kor"); }
};

// old_kor: what const.kor holds before the start; nullptr for no file.
Outcome run_with(const std::string& name, const char* old_kor, const std::string& keys) {
  Outcome run;
  run.dir = fresh_dir("calib-run-" + name);
  // The temporary stream closes at the end of this statement, so the bytes are on file before the
  // program starts. A null old_kor leaves no file at all.
  if (old_kor) std::ofstream(run.dir + "/const.kor", std::ios::binary) << old_kor;
  run.r = run_tovraks({"--headless", "--virtual-time", "--mute", "--sim", "100n", "--keys", keys}, run.dir);
  return run;
}

// The calibration window as the last screenshot before its closing key.
void expect_calibration_window(const Shot& s) {
  ASSERT_EQ(s.px.size(), 640u * 480u) << "no screenshot";
  // The full bar is 284 columns, 178 to 461 inclusive, and the black pixels at 177 and 462 pin
  // both ends. ASSERT stops at the first wrong column, but it leaves only this helper: the calling
  // test goes on.
  for (int x = 178; x <= 461; ++x)
    ASSERT_EQ(s.at(x, 239), 10) << "progress bar incomplete: x=" << x << " is colour " << s.at(x, 239);
  EXPECT_EQ(s.at(177, 239), 0);
  EXPECT_EQ(s.at(462, 239), 0);
  EXPECT_EQ(s.span(205, 213, 14).first, 212) << "title";
  EXPECT_EQ(s.span(275, 283, 14).first, 172) << "first recommendation line";
  // The three-text line is centred as a whole: as much room left as right
  // give or take the glyphs' blank columns.
  auto [first, last] = s.span(285, 293, 14);
  ASSERT_GE(first, 0) << "no recommendation at y 285";
  // An exactly centred line gives 639: starting at 200 it leaves 200 columns free on the left, and
  // ending at 439 leaves 200 on the right.
  EXPECT_NEAR(first + last, 640, 10) << "line spans x " << first << ".." << last;
  EXPECT_EQ(s.span(425, 433, 15).first, 160) << "prompt to continue";
}

TEST(CalibRun, FirstStartShowsHelpThenCalibratesAndSavesTheDefault) {
  // The first Enter leaves the help page and the second closes the calibration window; each
  // screenshot must come before the key that dismisses its screen.
  Outcome run = run_with("first", nullptr, "1 shot:help.png Enter shot:cal.png Enter +300ms End");
  ASSERT_EQ(run.r.status, 0) << run.r.err;
  Shot help = run.shot("help.png");
  ASSERT_EQ(help.px.size(), 640u * 480u);
  EXPECT_EQ(help.at(100, 100), 1) << "the help page is blue";
  expect_calibration_window(run.shot("cal.png"));
  EXPECT_EQ(run.kor(), "11.48545");
}

struct AnswerCase {
  const char* name;
  const char* old_kor;
  const char* answer;  // key script token for the question
  bool calibrates;
  const char* saved;
};

TEST(CalibRun, QuestionWhenAFactorIsThere) {
  // Only y and Y recalibrate, which replaces 12.5 with the default. Any other key listed counts as
  // no and keeps the stored text. The last row shows that the question comes even when the stored
  // factor equals the default.
  const AnswerCase cases[] = {
      {"n", "12.5", "n", false, "12.5"},
      {"enter", "12.5", "Enter", false, "12.5"},
      {"function-key", "12.5", "F1", false, "12.5"},
      {"y", "12.5", "y", true, "11.48545"},
      {"Y", "12.5", "Y", true, "11.48545"},
      {"default", "11.48545", "n", false, "11.48545"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The extra Enter is added only where a calibration window is there to close. For "y" the
    // script is "1 shot:ask.png y shot:cal.png Enter +300ms shot:panel.png End".
    const std::string keys = std::string("1 shot:ask.png ") + c.answer +
                             (c.calibrates ? " shot:cal.png Enter" : "") + " +300ms shot:panel.png End";
    Outcome run = run_with(c.name, c.old_kor, keys);
    ASSERT_EQ(run.r.status, 0) << run.r.err;
    Shot ask = run.shot("ask.png");
    ASSERT_EQ(ask.px.size(), 640u * 480u);
    EXPECT_EQ(ask.span(275, 283, 15).first, 192) << "the question, white and centred at y 275";
    EXPECT_EQ(ask.at(100, 100), 0) << "no help page before the question";
    if (c.calibrates) expect_calibration_window(run.shot("cal.png"));
    Shot panel = run.shot("panel.png");
    ASSERT_EQ(panel.px.size(), 640u * 480u);
    // A row with no white pixel gives -1, which passes too.
    EXPECT_NE(panel.span(275, 283, 15).first, 192) << "the question is cleared";
    EXPECT_EQ(run.kor(), c.saved);
  }
}

TEST(CalibRun, UnusableFileLeadsToHelpAndCalibration) {
  // A number alone is not enough: 9.5 and -5.0 parse but are refused, while 12.5 is accepted in
  // the test above. 1e99999999 is beyond the range of a double.
  for (const char* bytes : {"", "9.5", "abc1", "-5.0", "1e99999999"}) {
    SCOPED_TRACE(std::string("const.kor \"") + bytes + "\"");
    Outcome run = run_with("unusable", bytes, "1 shot:help.png Enter shot:cal.png Enter End");
    ASSERT_EQ(run.r.status, 0) << run.r.err;
    EXPECT_EQ(run.shot("help.png").at(100, 100), 1) << "help page";
    expect_calibration_window(run.shot("cal.png"));
    EXPECT_EQ(run.kor(), "11.48545");
  }
}

TEST(CalibRun, FailedSaveKeepsTheOldFileAndEndsWithItsOwnStatus) {
  Outcome run;
  // run_with does not serve here, because the file must turn read-only after it is written and
  // before the program starts.
  run.dir = fresh_dir("calib-run-readonly");
  std::ofstream(run.dir + "/const.kor", std::ios::binary) << "12.5";
  fs::permissions(run.dir + "/const.kor", fs::perms::owner_read);
  run.r = run_tovraks({"--headless", "--virtual-time", "--mute", "--sim", "100n", "--keys", "1 n , End"}, run.dir);
  // A failed save has to be told apart from a normal end, which gives 0.
  EXPECT_EQ(run.r.status, 6) << run.r.err;
  EXPECT_EQ(run.kor(), "12.5");
  EXPECT_NE(run.r.err.find("const.kor"), std::string::npos) << "stderr: " << run.r.err;
}

}  // namespace
