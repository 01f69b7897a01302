// The readings log against the screen: the last line written before a
// screenshot names the value and unit the panel shows in it.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/indicator_support.h"
#include "tests/test_support.h"

namespace {

struct LogLine {
  std::string time;
  double seconds, count, cycles, mean, value;
  std::string unit, status;
  double null_farads;
};

// Text columns are read with getline up to the comma and numbers with >>, so the comma after value
// must be consumed first. An empty unit, as in an open-circuit line, then reads as "" and status
// still lands in its own field. The first line goes to *header and is not among the returned
// lines.
std::vector<LogLine> read_log(const std::string& path, std::string* header) {
  std::ifstream in(path);
  std::vector<LogLine> lines;
  std::string text;
  std::getline(in, *header);
  while (std::getline(in, text)) {
    std::istringstream row(text);
    LogLine l;
    char comma;
    std::getline(row, l.time, ',');
    row >> l.seconds >> comma >> l.count >> comma >> l.cycles >> comma >> l.mean >> comma >> l.value >> comma;
    std::getline(row, l.unit, ',');
    std::getline(row, l.status, ',');
    row >> l.null_farads;
    lines.push_back(l);
  }
  return lines;
}

// The indicator's text for a value, as the four digits show it.
std::string shown(double value) {
  char buf[32];
  // The limit is 9999.5 because "%.0f" would round anything from there up to five digits. 100 nF
  // shown in pF is 100000, so it gives "1XXX".
  if (value >= 9999.5) return "1XXX";
  // Each lower range keeps four digits in all: 470 gives "470.0", 10 gives "10.00" and 0.1 gives
  // "0.100".
  if (value >= 1000) std::snprintf(buf, sizeof buf, "%.0f", value);
  else if (value >= 100) std::snprintf(buf, sizeof buf, "%.1f", value);
  else if (value >= 10) std::snprintf(buf, sizeof buf, "%.2f", value);
  else std::snprintf(buf, sizeof buf, "%.3f", value);
  return buf;
}

struct Unit {
  const char* log;
  const char* label;
  int x;
};
// The log's unit name selects the label expected on the panel and the x at which text_at looks for
// it.
const Unit kUnits[] = {{"pF", "пикоФарад", 187}, {"nF", "наноФарад", 187}, {"uF", "микроФарад", 185}};

struct LogCase {
  const char* name;
  const char* sim;
  const char* keys;  // after the port and the calibration question
  const char* unit;    // the last line's unit
  const char* status;  // and its status
};

const LogCase kCases[] = {
    {"small_auto", "470p", "+400ms", "pF", "ok"},
    {"middle_auto", "10n", "+400ms", "nF", "ok"},
    {"large_auto", "100n", "+400ms", "uF", "ok"},
    {"manual_nanofarads", "100n", "+200ms F2 F4 +300ms", "nF", "ok"},
    {"manual_picofarads_overflow", "100n", "+200ms F2 F5 +300ms", "pF", "ok"},
    {"open_circuit", "open", "+100ms", "", "open"},
};

}  // namespace

TEST(ReadingsLog, LastLineMatchesWhatTheScreenShows) {
  for (const LogCase& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string dir = fresh_dir(std::string("log-") + c.name);
    std::ofstream(dir + "/const.kor") << "11.48545";
    // The screenshot comes right before End, so that the last logged line and the picture describe
    // the same reading.
    std::string keys = std::string("1 n ") + c.keys + " shot:s.png End";
    RunResult r = run_tovraks({"--headless", "--virtual-time", "--mute", "--sim", c.sim, "--keys", keys,
                               "--log", "log.csv"},
                              dir);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string header;
    std::vector<LogLine> lines = read_log(dir + "/log.csv", &header);
    EXPECT_EQ(header, "time,seconds,count,cycles,mean_count,value,unit,status,null");
    ASSERT_FALSE(lines.empty());
    const LogLine& last = lines.back();
    EXPECT_EQ(last.unit, c.unit);
    EXPECT_EQ(last.status, c.status);
    std::vector<int> picture = read_screenshot(dir + "/s.png");
    ASSERT_FALSE(picture.empty());
    EXPECT_EQ(indicator_text(picture), shown(last.value)) << "log value " << last.value;
    // An open circuit has no unit label to find. The mean check below is skipped too, as zero
    // cycles would make it 0/0, a NaN that equals nothing.
    if (last.status == "open") {
      EXPECT_EQ(last.count, 0);
      EXPECT_TRUE(text_at(picture, 203, 287, "Обрыв", 10));
      continue;
    }
    // The mean must be a whole sum of counts divided by the cycles, logged with enough digits to
    // read back exactly. A sum of 3001 over 3 cycles passes as 1000.3333333333334, but cut to
    // 1000.33 it would be compared with 3001/3 and fail.
    EXPECT_EQ(last.mean, std::round(last.mean * last.cycles) / last.cycles);
    for (const Unit& u : kUnits) {
      if (last.unit == u.log) {
        EXPECT_TRUE(text_at(picture, u.x, 287, u.label, 10));
      }
    }
    // Times grow and every cycle adds one to the number summed.
    for (size_t k = 1; k < lines.size(); ++k) {
      EXPECT_GE(lines[k].seconds, lines[k - 1].seconds);
      // A cycles value of 1 starts a new sum, so it may follow any number.
      if (lines[k].cycles != 1) {
        EXPECT_EQ(lines[k].cycles, lines[k - 1].cycles + 1) << "line " << k + 2;
      }
    }
  }
}

TEST(ReadingsLog, DashIsStandardOutput) {
  std::string dir = fresh_dir("log-stdout");
  std::ofstream(dir + "/const.kor") << "11.48545";
  RunResult r = run_tovraks({"--headless", "--virtual-time", "--mute", "--sim", "100n", "--keys", "1 n +300ms End",
                             "--log", "-"},
                            dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir + "/-")) << "a file named -";
  std::istringstream out(r.out);
  std::string line;
  std::getline(out, line);
  EXPECT_EQ(line, "time,seconds,count,cycles,mean_count,value,unit,status,null");
  int readings = 0;
  while (std::getline(out, line)) {
    EXPECT_EQ(line.substr(line.size() - 8), ",uF,ok,0") << line;
    ++readings;
  }
  // Without this, a log holding just its header would pass, since the loop would check nothing.
  EXPECT_GT(readings, 0) << r.out;
}
