// Whole runs of the program, headless on virtual time with scripted keys,
// read back from its screenshots, tone log and factor file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/indicator_support.h"
#include "tests/test_support.h"

namespace {

const double p0 = 11.48545;

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

struct MeterRun {
  RunResult r;
  std::string dir;
  std::vector<int> shot(const std::string& name) const { return read_screenshot(dir + "/" + name); }
};

// Starts on COM1 ("1"), declines the automatic calibration ("n") of the
// factor file written beforehand, then types keys.
MeterRun run_meter(const std::string& name, const std::vector<std::string>& ports,
              const std::string& keys) {
  MeterRun run;
  run.dir = fresh_dir(name);
  write_file(run.dir + "/const.kor", "11.48545");
  std::vector<std::string> args = {"--headless", "--virtual-time", "--mute", "--keys", "1 n " + keys,
                                   "--screenshot", "s.png"};
  args.insert(args.end(), ports.begin(), ports.end());
  run.r = run_tovraks(args, run.dir);
  return run;
}

MeterRun run_sim(const std::string& name, const std::string& cap, const std::string& keys) {
  return run_meter(name, {"--sim", cap}, keys);
}

int px(const std::vector<int>& pic, int x, int y) {
  return pic.size() == 640u * 480u ? pic[static_cast<size_t>(y) * 640 + x] : -1;
}

// Which text the unit window under the indicator holds, or "(empty)".
std::string unit_shown(const std::vector<int>& pic) {
  if (pic.size() != 640u * 480u) return "(no picture)";
  struct Label {
    const char* text;
    int x, chars;
  };
  static const Label labels[] = {{"пикоФарад", 187, 9}, {"наноФарад", 187, 9},
                                 {"микроФарад", 185, 10}, {"Обрыв", 203, 5},
                                 {"измеряю...", 185, 10}};
  bool empty = true;
  for (int y = 285; y < 296; ++y)
    for (int x = 155; x < 297; ++x)
      if (px(pic, x, y) != 0) empty = false;
  if (empty) return "(empty)";
  for (const Label& l : labels) {
    if (!text_at(pic, l.x, 287, l.text, 10)) continue;
    bool rest_black = true;
    for (int y = 285; y < 296; ++y)
      for (int x = 155; x < 297; ++x) {
        const bool inside = x >= l.x && x < l.x + 8 * l.chars && y >= 287 && y < 295;
        if (!inside && px(pic, x, y) != 0) rest_black = false;
      }
    if (rest_black) return l.text;
  }
  return "(something else)";
}

// The indicator as a number, NaN when it shows no number.
double shown_value(const std::vector<int>& pic) {
  const std::string t = indicator_text(pic);
  if (t.empty() || t.find_first_not_of("0123456789.") != std::string::npos) return NAN;
  return std::stod(t);
}

// Run state as the panel shows it: the Start button pressed in (its top-left
// corner dark) with a light red label, or raised with a black one and the
// calibration labels cyan.
::testing::AssertionResult looks_measuring(const std::vector<int>& pic) {
  if (px(pic, 259, 310) != 0) return ::testing::AssertionFailure() << "Start button raised";
  if (!text_at(pic, 263, 314, "Старт", 12)) return text_at(pic, 263, 314, "Старт", 12);
  if (!text_at(pic, 174, 314, "Калибр", 0)) return text_at(pic, 174, 314, "Калибр", 0);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult looks_stopped(const std::vector<int>& pic) {
  if (px(pic, 259, 310) != 15) return ::testing::AssertionFailure() << "Start button pressed";
  if (!text_at(pic, 263, 314, "Старт", 0)) return text_at(pic, 263, 314, "Старт", 0);
  for (auto [x, t] : {std::pair{149, "< "}, {174, "Калибр"}, {231, " >"}})
    if (!text_at(pic, x, 314, t, 3)) return text_at(pic, x, 314, t, 3);
  return ::testing::AssertionSuccess();
}

// ---- Start-up ---------------------------------------------------------------

TEST(Startup, WrongPortKeyWarnsWithThreeBeepsAndAsksAgain) {
  const std::string dir = fresh_dir("prompt");
  RunResult r = run_tovraks({"--headless", "--virtual-time", "--sim", "100n", "--keys", "x", "--tone-log", "t.txt",
                             "--screenshot", "s.png"},
                            dir);
  EXPECT_EQ(r.status, 3) << r.err;
  std::vector<ToneChange> tones = read_tone_log(dir + "/t.txt");
  ASSERT_EQ(tones.size(), 6u) << whole_file(dir + "/t.txt");
  for (int n = 0; n < 3; ++n) {
    const ToneChange& on = tones[2 * n];
    const ToneChange& off = tones[2 * n + 1];
    EXPECT_EQ(on.hz, 440u) << "beep " << n;
    EXPECT_EQ(off.hz, 0u) << "beep " << n;
    EXPECT_EQ(off.ms - on.ms, 50) << "beep " << n << " length";
    if (n > 0) {
      EXPECT_EQ(on.ms - tones[2 * n - 1].ms, 100) << "pause before beep " << n;
    }
  }
  std::vector<int> pic = read_screenshot(dir + "/s.png");
  ASSERT_EQ(pic.size(), 640u * 480u);
  const char* prompt = "Выберите порт подключения: COM1 (1), COM2 (2)";
  EXPECT_TRUE(text_at(pic, 140, 275, prompt, 15));
  // Nothing else on the screen: the warning was erased to the last pixel.
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 640; ++x) {
      const bool in_prompt = y >= 275 && y < 283 && x >= 140 && x < 140 + 8 * 45;
      if (!in_prompt && px(pic, x, y) != 0) {
        ADD_FAILURE() << "pixel " << px(pic, x, y) << " left at x=" << x << ", y=" << y;
        return;
      }
    }
}

TEST(Startup, EachConsoleCharacterIsJudgedOnItsOwn) {
  // Keys without a character arrive as 0 and their scan code; Alt+N's scan
  // code is '1'. COM1 holds nothing and COM2 100 nF, so the reading tells
  // which port was chosen.
  struct Case {
    const char* keys;
    size_t beeps;
    const char* unit;  // after choosing
  };
  const Case cases[] = {
      {"1", 0, "Обрыв"},     {"2", 0, "микроФарад"}, {"Enter 2", 3, "микроФарад"},
      {"3 1", 3, "Обрыв"},   {"F1 2", 6, "микроФарад"}, {"A-n", 3, "Обрыв"},
      {"A-m", 3, "микроФарад"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    const std::string dir = fresh_dir("port");
    write_file(dir + "/const.kor", "11.48545");
    RunResult r = run_tovraks({"--headless", "--virtual-time", "--mute", "--com1", "sim:open", "--com2",
                               "sim:100n", "--keys", std::string(c.keys) + " n +500ms",
                               "--tone-log", "t.txt", "--screenshot", "s.png"},
                              dir);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(read_tone_log(dir + "/t.txt").size(), 2 * c.beeps);
    EXPECT_EQ(unit_shown(read_screenshot(dir + "/s.png")), c.unit);
  }
}

// ---- Measuring ----------------------------------------------------------------

TEST(Measuring, AutomaticRangeFollowsTheCapacitor) {
  struct Case {
    const char* cap;
    const char* unit;
    double nominal, tolerance;  // in the unit shown
  };
  // A count below 10 is coarse: 470 pF is 5 or 6 counts.
  const Case cases[] = {
      {"470p", "пикоФарад", 470, 0.2 * 470},
      {"22n", "наноФарад", 22.0, 0.01 * 22},
      {"100n", "микроФарад", 0.100, 0.001},
      {"4.7u", "микроФарад", 4.70, 0.01 * 4.7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cap);
    MeterRun run = run_sim(std::string("auto-") + c.cap, c.cap, "+1000ms shot:a.png");
    EXPECT_EQ(run.r.status, 3) << run.r.err;
    std::vector<int> pic = run.shot("a.png");
    EXPECT_EQ(unit_shown(pic), c.unit);
    EXPECT_NEAR(shown_value(pic), c.nominal, c.tolerance) << "indicator " << indicator_text(pic);
    EXPECT_TRUE(looks_measuring(pic));
  }
}

TEST(Measuring, ManualUnitsRescaleTheSameMean) {
  MeterRun run = run_sim("manual", "100n",
                    "+1000ms F2 +300ms shot:f2.png F4 +300ms shot:f4.png F5 +300ms shot:f5.png "
                    "F3 +300ms shot:f3.png F1 +300ms shot:f1.png");
  EXPECT_EQ(run.r.status, 3) << run.r.err;
  struct Step {
    const char* shot;
    const char* unit;
    const char* digits;
  };
  const Step steps[] = {
      {"f2.png", "микроФарад", "0.100"},
      {"f4.png", "наноФарад", "100.0"},
      {"f5.png", "пикоФарад", "1XXX"},  // 100000 pF: more than four digits hold
      {"f3.png", "микроФарад", "0.100"},
      {"f1.png", "микроФарад", "0.100"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.shot);
    std::vector<int> pic = run.shot(s.shot);
    EXPECT_EQ(unit_shown(pic), s.unit);
    EXPECT_EQ(indicator_text(pic), s.digits);
  }
}

TEST(Measuring, EnterStopsKeepingTheReadingAndStartsAgainFromZero) {
  MeterRun run = run_sim("enter", "100n",
                    "+1000ms Enter shot:stopped.png +2000ms shot:still.png Enter shot:started.png "
                    "+1000ms shot:again.png");
  EXPECT_EQ(run.r.status, 3) << run.r.err;
  std::vector<int> stopped = run.shot("stopped.png");
  EXPECT_TRUE(looks_stopped(stopped));
  EXPECT_EQ(unit_shown(stopped), "микроФарад");
  EXPECT_EQ(indicator_text(stopped), "0.100");
  // Nothing moves while stopped.
  EXPECT_EQ(first_difference(run.shot("still.png"), stopped), "");
  std::vector<int> started = run.shot("started.png");
  EXPECT_TRUE(looks_measuring(started));
  EXPECT_EQ(unit_shown(started), "измеряю...");
  EXPECT_EQ(indicator_text(started), "XXXX") << "the digits vanish until the first cycle";
  std::vector<int> again = run.shot("again.png");
  EXPECT_TRUE(looks_measuring(again));
  EXPECT_EQ(unit_shown(again), "микроФарад");
  EXPECT_EQ(indicator_text(again), "0.100");
}

TEST(Measuring, CalibrationKeysTrimTheReadingOnlyWhileMeasuring) {
  // Ten '<' raise the factor by about 1 %: 100 nF reads 99.0 nF.
  std::string trims;
  for (int n = 0; n < 10; ++n) trims += "< ";
  MeterRun run = run_sim("trim", "100n", "+500ms F2 F4 " + trims + "+1000ms shot:trimmed.png End");
  EXPECT_EQ(run.r.status, 0) << run.r.err;
  EXPECT_NEAR(shown_value(run.shot("trimmed.png")), 99.0, 0.15)
      << indicator_text(run.shot("trimmed.png"));
  // The same while stopped: nothing changes on the screen or in the file.
  MeterRun idle = run_sim("trim-stopped", "100n", "+500ms Enter shot:before.png " + trims +
                                                 "shot:after.png End");
  EXPECT_EQ(idle.r.status, 0) << idle.r.err;
  EXPECT_EQ(first_difference(idle.shot("after.png"), idle.shot("before.png")), "");
  EXPECT_EQ(whole_file(idle.dir + "/const.kor"), "11.48545");
}

TEST(Measuring, OpenCircuitStopsAndARangeKeyKeepsItNamed) {
  MeterRun run = run_sim("open", "open", "+500ms shot:open.png F2 +500ms shot:f2.png +2000ms shot:later.png");
  EXPECT_EQ(run.r.status, 3) << run.r.err;
  std::vector<int> open = run.shot("open.png");
  EXPECT_EQ(unit_shown(open), "Обрыв");
  EXPECT_EQ(indicator_text(open), "0.000");
  EXPECT_TRUE(looks_stopped(open));
  // F2 while stopped: its label, then after a moment "Обрыв" again, 0 kept.
  std::vector<int> f2 = run.shot("f2.png");
  EXPECT_EQ(unit_shown(f2), "Обрыв");
  EXPECT_EQ(indicator_text(f2), "0.000");
  EXPECT_TRUE(looks_stopped(f2));
  EXPECT_EQ(first_difference(run.shot("later.png"), f2), "") << "no cycle runs while stopped";
}

TEST(Measuring, StuckCarrierIsAnOverRangeReadingNotAHang) {
  MeterRun run = run_sim("stuck", "stuck", "+500ms shot:over.png F2 +500ms shot:f2.png Enter +100ms shot:again.png");
  EXPECT_EQ(run.r.status, 3) << run.r.err;
  std::vector<int> over = run.shot("over.png");
  EXPECT_EQ(unit_shown(over), "(empty)");
  EXPECT_EQ(indicator_text(over), "1XXX");
  EXPECT_TRUE(looks_stopped(over));
  // A range key afterwards has no reading to rescale: the overflow stays
  // and the unit window stays empty, for a stuck line is no open circuit.
  std::vector<int> f2 = run.shot("f2.png");
  EXPECT_EQ(unit_shown(f2), "(empty)");
  EXPECT_EQ(indicator_text(f2), "1XXX");
  EXPECT_TRUE(looks_stopped(f2));
  // Enter measures again and runs into the bound again.
  EXPECT_TRUE(looks_stopped(run.shot("again.png")));
}

// F1, Ctrl+F1 and the other range keys while stopped, in every state the
// reading can be in: what the panel shows, and End still ends with 0.
TEST(Measuring, StoppedRangeKeysAndHelpShowTheReadingAsItStands) {
  struct Case {
    const char* name;
    const char* cap;
    const char* keys;  // ends stopped; shot taken after them
    const char* unit;
    const char* digits;  // a value or a pattern
  };
  // The manual cases never show an automatic display before F1.
  // "C-F1 Space Enter": help while measuring, then Enter before the loop
  // head's first cycle: the sums hold a reading, the latest count is kept.
  const Case cases[] = {
      {"open circuit, F1", "open", "+500ms F1", "Обрыв", "0.000"},
      {"open circuit, F2 F4", "open", "+500ms F2 F4", "Обрыв", "0.000"},
      {"open circuit, help", "open", "+500ms C-F1 x", "Обрыв", "0.000"},
      {"over range, F1", "stuck", "+500ms F1", "(empty)", "1XXX"},
      {"over range, F2 F4", "stuck", "+500ms F2 F4", "(empty)", "1XXX"},
      {"over range, help", "stuck", "+500ms C-F1 x", "(empty)", "1XXX"},
      {"over range, F2, help", "stuck", "+500ms F2 C-F1 x", "(empty)", "1XXX"},
      {"loop head with sums, F2", "100n", "+500ms C-F1 Space Enter F2", "микроФарад", "0.100"},
      {"loop head with sums, F2 F4", "100n", "+500ms C-F1 Space Enter F2 F4", "наноФарад", "100.0"},
      {"loop head with sums, F1", "100n", "+500ms F2 F4 +500ms C-F1 Space Enter F1", "микроФарад",
       "0.100"},
      {"loop head with sums, help", "100n", "+500ms C-F1 Space Enter C-F1 x", "микроФарад", "0.100"},
      {"manual pF, F1", "100n", "F2 F5 +500ms Enter F1", "микроФарад", "0.100"},
      {"manual nF, F1", "100n", "F2 F4 +500ms Enter F1", "микроФарад", "0.100"},
      {"manual uF on 22 nF, F1", "22n", "F2 +500ms Enter F1", "наноФарад", "22.00"},
      {"manual pF, F1, help", "100n", "F2 F5 +500ms Enter F1 C-F1 x", "микроФарад", "0.100"},
      {"manual nF, help", "100n", "+500ms F2 F4 +500ms Enter C-F1 x", "наноФарад", "100.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MeterRun run = run_sim("stopped-keys", c.cap, std::string(c.keys) + " +300ms shot:s.png End");
    EXPECT_EQ(run.r.status, 0) << run.r.err;
    std::vector<int> pic = run.shot("s.png");
    EXPECT_TRUE(looks_stopped(pic));
    EXPECT_EQ(unit_shown(pic), c.unit);
    // A value within 1 % of the capacitor (the mean of a few cycles), a
    // pattern exactly.
    const std::string digits = c.digits;
    const bool number = digits.find_first_not_of("0123456789.") == std::string::npos;
    const double want = number ? std::stod(digits) : 0;
    if (want > 0)
      EXPECT_NEAR(shown_value(pic), want, want / 100) << "indicator " << indicator_text(pic);
    else
      EXPECT_EQ(indicator_text(pic), c.digits);
  }
}

struct LogLine {
  double count = 0;
  std::string unit, status;
  double seconds = 0;  // on the program's clock, at the cycle's end
};

std::vector<LogLine> read_log(const std::string& path) {
  std::vector<LogLine> lines;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string cell; std::getline(ss, cell, ',');) f.push_back(cell);
    if (line.back() == ',') f.emplace_back();
    if (f.size() != 9) {
      ADD_FAILURE() << "log line \"" << line << "\"";
      continue;
    }
    lines.push_back({std::stod(f[2]), f[6], f[7], std::stod(f[1])});
  }
  return lines;
}

MeterRun run_logged(const std::string& name, const std::string& cap, const std::string& keys) {
  return run_meter(name, {"--sim", cap, "--log", "log.csv"}, keys);
}

TEST(Measuring, KeysTypedTogetherAreAllHandledBeforeTheNextCycle) {
  // Picofarads are engaged only between F5 and the last F4: a cycle run in
  // between would log a pF reading.
  MeterRun run = run_logged("together", "100n", "+1000ms F2 F4 F5 F4 +500ms shot:s.png");
  EXPECT_EQ(run.r.status, 3) << run.r.err;
  std::vector<LogLine> log = read_log(run.dir + "/log.csv");
  ASSERT_GT(log.size(), 2u);
  size_t first_nf = log.size();
  for (size_t n = 0; n < log.size(); ++n) {
    EXPECT_NE(log[n].unit, "pF") << "cycle " << n << " ran between the keys";
    if (log[n].unit == "nF" && first_nf == log.size()) first_nf = n;
  }
  ASSERT_LT(first_nf, log.size());
  for (size_t n = 0; n < log.size(); ++n)
    EXPECT_EQ(log[n].unit, n < first_nf ? "uF" : "nF") << "cycle " << n;
  std::vector<int> pic = run.shot("s.png");
  EXPECT_EQ(unit_shown(pic), "наноФарад");
  EXPECT_EQ(indicator_text(pic), "100.0");
}

TEST(Measuring, OpenCircuitAndOverRangeAreLoggedAsSuch) {
  struct Case {
    const char* cap;
    double count;
    const char* status;
  };
  for (const Case& c : {Case{"open", 0, "open"}, Case{"stuck", 12000000, "over"}}) {
    SCOPED_TRACE(c.cap);
    MeterRun run = run_logged(std::string("log-") + c.cap, c.cap, "+500ms");
    EXPECT_EQ(run.r.status, 3) << run.r.err;
    std::vector<LogLine> log = read_log(run.dir + "/log.csv");
    ASSERT_EQ(log.size(), 1u) << "one cycle, then stopped";
    EXPECT_EQ(log[0].count, c.count);
    EXPECT_EQ(log[0].unit, "") << "no unit without a reading";
    EXPECT_EQ(log[0].status, c.status);
  }
}

// On a port whose every read is slow the count ends after about 30 s, not
// after the passes a fast port's bound allows; a large capacitor still reads.
TEST(Measuring, CountOnASlowPortIsBoundedInTime) {
  struct Case {
    const char* cap;
    double count;  // the one cycle's count
    const char* status;
  };
  const Case cases[] = {
      {"stuck,read=1ms", 30000, "over"},     // 30 s of 1 ms reads
      {"stuck,read=100us", 300000, "over"},
      {"1000u,read=1ms", 14067, "ok"},       // about 14 s: a reading
      {"2000u,read=1ms", 28134, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cap);
    MeterRun run = run_logged("slow-port", c.cap, "+100ms shot:s.png End");
    EXPECT_EQ(run.r.status, 0) << run.r.err;
    std::vector<LogLine> log = read_log(run.dir + "/log.csv");
    ASSERT_EQ(log.size(), 1u) << "one cycle before the key";
    EXPECT_NEAR(log[0].count, c.count, c.count / 1000);
    EXPECT_EQ(log[0].status, c.status);
    std::vector<int> pic = run.shot("s.png");
    if (std::string(c.status) == "over") {
      // Shown when the count ends, about 30 s after the start-up's keys.
      EXPECT_NEAR(log[0].seconds, 30.0, 0.5) << "the over-range reading waited";
      EXPECT_TRUE(looks_stopped(pic));
      EXPECT_EQ(unit_shown(pic), "(empty)");
      EXPECT_EQ(indicator_text(pic), "1XXX");
    } else {
      EXPECT_TRUE(looks_measuring(pic));
      EXPECT_EQ(unit_shown(pic), "микроФарад");
    }
  }
}

// ---- Help ---------------------------------------------------------------------

TEST(Help, WhileMeasuringTheKeyAfterHelpIsTakenAndMeasuringGoesOn) {
  // Enter closes the help page; it must not stop the meter.
  MeterRun run = run_sim("help-run", "100n", "+1000ms C-F1 shot:help.png Enter +1000ms shot:after.png");
  EXPECT_EQ(run.r.status, 3) << run.r.err;
  EXPECT_NE(unit_shown(run.shot("help.png")), "микроФарад") << "the help page is not the panel";
  std::vector<int> after = run.shot("after.png");
  EXPECT_TRUE(looks_measuring(after));
  EXPECT_EQ(unit_shown(after), "микроФарад");
  EXPECT_EQ(indicator_text(after), "0.100");
}

TEST(Help, WhileStoppedThePanelIsRebuiltWithItsLabel) {
  struct Case {
    const char* name;
    const char* cap;
    const char* keys;
    const char* unit;
    const char* digits;
  };
  const Case cases[] = {
      {"automatic", "100n", "+1000ms Enter", "микроФарад", "0.100"},
      {"manual nF", "100n", "+1000ms F2 F4 +500ms Enter", "наноФарад", "100.0"},
      {"open circuit", "open", "+500ms", "Обрыв", "0.000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MeterRun run = run_sim("help-stopped", c.cap, std::string(c.keys) + " shot:before.png C-F1 x shot:after.png");
    EXPECT_EQ(run.r.status, 3) << run.r.err;
    std::vector<int> after = run.shot("after.png");
    EXPECT_TRUE(looks_stopped(after));
    EXPECT_EQ(unit_shown(after), c.unit);
    EXPECT_EQ(indicator_text(after), c.digits);
    EXPECT_EQ(first_difference(after, run.shot("before.png")), "");
  }
}

// ---- Leaving ---------------------------------------------------------------------

TEST(Startup, NoDisplayPrintsTheGraphicsErrorAndEndsWithStatus1) {
  // No window can open here: the console texts, a key (the closed input
  // counts as one), status 1, and neither the port nor the factor touched.
  for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"}) unsetenv(var);
  const std::string dir = fresh_dir("nodisplay");
  RunResult r = run_tovraks({"--virtual-time", "--mute", "--sim", "100n", "--log", "log.csv"}, dir);
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string head = "Graphics error: ";
  const std::string tail = "\nPress any key to halt:";
  ASSERT_GE(r.out.size(), head.size() + tail.size()) << r.out;
  EXPECT_EQ(r.out.substr(0, head.size()), head) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
  const std::string message = r.out.substr(head.size(), r.out.size() - head.size() - tail.size());
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(message.find('\n'), std::string::npos) << "one line: " << message;
  EXPECT_FALSE(std::ifstream(dir + "/const.kor").good()) << "no factor file written";
}

// Starts the program in the background; returns its pid.
pid_t spawn(const std::vector<std::string>& args, const std::string& dir) {
  const bool safe = ports_safe_to_run(args);
  pid_t pid = fork();
  if (pid == 0) {
    if (!safe) _exit(125);
    if (chdir(dir.c_str()) != 0) _exit(126);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::vector<std::string> copy = args;
    std::string bin = TOVRAKS_BIN;
    std::vector<char*> argv{bin.data()};
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

// Waits at most timeout for the process to end; its status, or -1.
int wait_for(pid_t pid, std::chrono::seconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// However the wait at "Press any key to halt:" ends (a key, the end of the
// input, SIGINT, SIGTERM, SIGHUP), the failed start ends with status 1.
TEST(Startup, TheHaltWaitEndsWithStatus1HoweverItEnds) {
  for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"}) unsetenv(var);
  enum How { kKey, kEndOfInput, kSigint, kSigterm, kSighup };
  const struct {
    How how;
    const char* name;
  } cases[] = {{kKey, "a key"},       {kEndOfInput, "end of input"}, {kSigint, "SIGINT"},
               {kSigterm, "SIGTERM"}, {kSighup, "SIGHUP"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = fresh_dir("halt");
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    ASSERT_TRUE(ports_safe_to_run({"--mute", "--sim", "100n"}));
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir.c_str()) != 0) _exit(126);
      dup2(in[0], 0);
      dup2(out[1], 1);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      close(in[1]);
      close(out[0]);
      std::string bin = TOVRAKS_BIN;
      std::string a1 = "--mute", a2 = "--sim", a3 = "100n";
      char* argv[] = {bin.data(), a1.data(), a2.data(), a3.data(), nullptr};
      execv(bin.c_str(), argv);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    // The console texts first: then the program sits in the wait.
    std::string text;
    const std::string prompt = "Press any key to halt:";
    char buf[256];
    while (text.find(prompt) == std::string::npos) {
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(text.substr(0, 16), "Graphics error: ") << text;
    ASSERT_NE(text.find(prompt), std::string::npos) << text;
    ASSERT_TRUE(wait_until_signals_caught(pid));
    switch (c.how) {
      case kKey: EXPECT_EQ(write(in[1], "x", 1), 1); break;
      case kEndOfInput: break;
      case kSigint: kill(pid, SIGINT); break;
      case kSigterm: kill(pid, SIGTERM); break;
      case kSighup: kill(pid, SIGHUP); break;
    }
    // For a signal the input stays open: only the signal can end the wait.
    const bool signal = c.how != kKey && c.how != kEndOfInput;
    if (!signal) close(in[1]);
    EXPECT_EQ(wait_for(pid, std::chrono::seconds(20)), 1);
    if (signal) close(in[1]);
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    EXPECT_EQ(text.substr(text.size() - prompt.size()), prompt) << "nothing after the prompt";
  }
}

size_t log_lines(const std::string& path) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

TEST(Leaving, SignalWhileMeasuringSavesTheFactorLikeEnd) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    const std::string dir = fresh_dir("signal-loop");
    write_file(dir + "/const.kor", "11.48545");
    // Real time: the meter measures for a minute unless stopped.
    pid_t pid = spawn({"--headless", "--mute", "--sim", "100n", "--log", "log.csv", "--keys",
                       "1 n , +60s"},
                      dir);
    // Cycles in the log: the trim is made and the loop runs.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (log_lines(dir + "/log.csv") < 2 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GE(log_lines(dir + "/log.csv"), 2u) << "the meter never measured";
    kill(pid, sig);
    EXPECT_EQ(wait_for(pid, std::chrono::seconds(20)), 0);
    char want[32];
    std::snprintf(want, sizeof want, "%.13g", p0 + p0 / 10000);
    EXPECT_EQ(whole_file(dir + "/const.kor"), want);
  }
}

TEST(Leaving, SignalBeforeTheLoopSavesNothing) {
  const std::string dir = fresh_dir("signal-prompt");
  write_file(dir + "/const.kor", "12.5");  // must stay as it is
  pid_t pid = spawn({"--headless", "--mute", "--sim", "100n", "--keys", "+60s 1"}, dir);
  ASSERT_TRUE(wait_until_signals_caught(pid));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // sitting at the port prompt
  kill(pid, SIGTERM);
  EXPECT_EQ(wait_for(pid, std::chrono::seconds(20)), 0);
  EXPECT_EQ(whole_file(dir + "/const.kor"), "12.5");
}

// ---- End ------------------------------------------------------------------------

TEST(End, SavesTheTrimmedFactorAndEndsWithStatus0) {
  struct Case {
    const char* name;
    const char* keys;
    double factor;
  };
  const double comma = p0 + p0 / 10000;
  const Case cases[] = {
      {"measuring", "+500ms End", p0},
      {"after a trim", "+500ms , End", comma},
      {"two trims, stopped", "+500ms , . Enter End", comma - comma / 10000},
      {"open circuit", "+500ms F2 End", p0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MeterRun run = run_sim("end", std::string(c.name) == "open circuit" ? "open" : "100n", c.keys);
    EXPECT_EQ(run.r.status, 0) << run.r.err;
    char want[32];
    std::snprintf(want, sizeof want, "%.13g", c.factor);
    EXPECT_EQ(whole_file(run.dir + "/const.kor"), want);
  }
}

}  // namespace
