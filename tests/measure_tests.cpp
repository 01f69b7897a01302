// Measure and stop (--measure [N]): N readings printed, the factor saved,
// and a status a script can act on.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/lifecycle/lifecycle.h"
#include "tests/test_support.h"

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A factor file as the user's trimmed one: its factor is what the readings
// are divided by.
std::string dir_with_factor(const std::string& name) {
  const std::string dir = fresh_dir(name);
  std::ofstream(dir + "/const.kor") << "11.48545";
  return dir;
}

TEST(Measure, PrintsNReadingsOneALineAndEndsWith0) {
  struct Case {
    std::vector<std::string> args;
    std::size_t readings;
    double value;  // in the unit printed
    const char* unit;
    double within;  // the meter's own error at this value (its first count runs long)
  } cases[] = {
      {{"--sim", "47n", "--measure", "3"}, 3, 47, "nF", 0.1},
      {{"--sim", "470p", "--measure", "--virtual-time"}, 1, 470, "pF", 0.15},
      {{"--com1", "sim:4.7u", "--com2", "sim:open", "--measure=2", "--virtual-time"},
       2,
       4.7,
       "uF",
       0.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args[1]);
    const std::string dir = dir_with_factor("measure");
    RunResult r = run_tovraks(c.args, dir);
    EXPECT_EQ(r.status, kExitOk) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), c.readings) << r.out;
    for (const std::string& line : lines) {
      double value = 0;
      char unit[8] = {};
      ASSERT_EQ(std::sscanf(line.c_str(), "%lf %7s", &value, unit), 2) << line;
      EXPECT_STREQ(unit, c.unit) << line;
      EXPECT_NEAR(value, c.value, c.value * c.within) << line;
    }
    // End was pressed for the user: the factor saved as End saves it.
    EXPECT_EQ(whole_file(dir + "/const.kor"), "11.48545");
  }
}

// No factor: the automatic calibration runs first, is said so on standard
// error (standard output stays the readings'), and its factor is saved for
// the next run, which then does not calibrate.
TEST(Measure, CalibratesFirstWithoutAFactorAndSaysSo) {
  const std::string dir = fresh_dir("measure-calibrate");
  RunResult r = run_tovraks({"--sim", "100n", "--measure", "2", "--virtual-time"}, dir);
  EXPECT_EQ(r.status, kExitOk) << r.err;
  EXPECT_EQ(r.err, "tovraks: no calibration factor in const.kor: calibrating first\n");
  EXPECT_EQ(lines_of(r.out).size(), 2u) << r.out;
  EXPECT_FALSE(whole_file(dir + "/const.kor").empty()) << "the calibration's factor is saved";
  RunResult again = run_tovraks({"--sim", "100n", "--measure", "--virtual-time"}, dir);
  EXPECT_EQ(again.status, kExitOk) << again.err;
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(lines_of(again.out).size(), 1u) << again.out;
}

// No reading: no line on standard output, one on standard error saying why,
// and a status of its own; the factor is still saved.
TEST(Measure, AnOpenCircuitOrAStuckLineEndsAtOnceWithItsStatus) {
  struct Case {
    const char* probe;
    int status;
    const char* says;
  } cases[] = {
      {"open", kExitOpenCircuit, "tovraks: open circuit: "},
      {"stuck", kExitStuck, "tovraks: over the range: "},
      {"stuck,read=1ms", kExitStuck, "tovraks: over the range: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.probe);
    const std::string dir = dir_with_factor("measure-none");
    RunResult r = run_tovraks({"--sim", c.probe, "--measure", "5", "--virtual-time"}, dir);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.says, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(whole_file(dir + "/const.kor"), "11.48545");
  }
}

// With --log the log's lines are the readings: its header and one row a
// cycle, nothing else on standard output.
TEST(Measure, TheLogsFormatWithLogToStandardOutput) {
  const std::string dir = dir_with_factor("measure-log");
  RunResult r = run_tovraks({"--sim", "10n", "--measure", "2", "--log", "-"}, dir);
  EXPECT_EQ(r.status, kExitOk) << r.err;
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0] + "\n", "time,seconds,count,cycles,mean_count,value,unit,status,null\n");
  // A count held up on a busy machine is a row of its own, run again.
  int readings = 0;
  for (std::size_t k = 1; k < lines.size(); ++k) {
    EXPECT_EQ(std::count(lines[k].begin(), lines[k].end(), ','), 8) << lines[k];
    readings += lines[k].find(",nF,ok,") != std::string::npos;
  }
  EXPECT_EQ(readings, 2) << r.out;
}

// A pipeline's reader takes what it needs and goes: the meter ends anyway.
TEST(Measure, AReaderThatGoesEarlyDoesNotHoldTheRunUp) {
  const std::string dir = dir_with_factor("measure-pipe");
  RunResult r = run_program(
      {"/bin/sh", "-c",
       std::string("'") + TOVRAKS_BIN + "' --sim 22n --measure 50 --virtual-time | head -n 1"},
      dir, 30);
  EXPECT_EQ(r.status, 0) << "head's status, or the run killed at its time: " << r.err;
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 1u) << r.out;
  EXPECT_NE(lines[0].find(" nF"), std::string::npos) << r.out;
}

TEST(Measure, RefusesWhatItCannotBe) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--measure", "0"},
                                             {"--measure", "-3"},
                                             {"--measure", "2x"},
                                             {"--measure", "1", "--keys", "1 n End"},
                                             {"--measure", "--keys-file", "k.txt"},
                                             {"--measure", "--scpi", "-"}}) {
    std::vector<std::string> run = {"--sim", "100n"};
    run.insert(run.end(), args.begin(), args.end());
    RunResult r = run_tovraks(run, dir_with_factor("measure-bad"));
    EXPECT_EQ(r.status, kExitUsage) << args[1];
    EXPECT_NE(r.err.find("--measure"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
