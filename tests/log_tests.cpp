// The readings log against the screen: the last line written before a
// screenshot names the value and unit the panel shows in it.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/indicator_support.h"
#include "tests/test_support.h"

namespace {

struct LogLine {
  double seconds, count, cycles, mean, value;
  std::string unit;
};

std::vector<LogLine> read_log(const std::string& path, std::string* header) {
  std::ifstream in(path);
  std::vector<LogLine> lines;
  std::string text;
  std::getline(in, *header);
  while (std::getline(in, text)) {
    std::istringstream row(text);
    LogLine l;
    char comma;
    row >> l.seconds >> comma >> l.count >> comma >> l.cycles >> comma >> l.mean >> comma >> l.value >> comma;
    std::getline(row, l.unit);
    lines.push_back(l);
  }
  return lines;
}

// The indicator's text for a value, as the four digits show it.
std::string shown(double value) {
  char buf[32];
  if (value >= 9999.5) return "1XXX";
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
const Unit kUnits[] = {{"pF", "пикоФарад", 187}, {"nF", "наноФарад", 187}, {"uF", "микроФарад", 185}};

struct LogCase {
  const char* name;
  const char* sim;
  const char* keys;  // after the port and the calibration question
  const char* unit;  // the last line's unit
};

const LogCase kCases[] = {
    {"small_auto", "470p", "+400ms", "pF"},
    {"middle_auto", "10n", "+400ms", "nF"},
    {"large_auto", "100n", "+400ms", "uF"},
    {"manual_nanofarads", "100n", "+200ms F2 F4 +300ms", "nF"},
    {"manual_picofarads_overflow", "100n", "+200ms F2 F5 +300ms", "pF"},
    {"open_circuit", "open", "+100ms", "open"},
};

}  // namespace

TEST(ReadingsLog, LastLineMatchesWhatTheScreenShows) {
  for (const LogCase& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string dir = fresh_dir(std::string("log-") + c.name);
    std::ofstream(dir + "/const.kor") << "11.48545";
    std::string keys = std::string("1 n ") + c.keys + " shot:s.png End";
    RunResult r = run_tovraks({"--headless", "--virtual-time", "--mute", "--sim", c.sim, "--keys", keys,
                               "--log", "log.csv"},
                              dir);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string header;
    std::vector<LogLine> lines = read_log(dir + "/log.csv", &header);
    EXPECT_EQ(header, "seconds,count,cycles,mean_count,value,unit");
    ASSERT_FALSE(lines.empty());
    const LogLine& last = lines.back();
    EXPECT_EQ(last.unit, c.unit);
    std::vector<int> picture = read_screenshot(dir + "/s.png");
    ASSERT_FALSE(picture.empty());
    EXPECT_EQ(indicator_text(picture), shown(last.value)) << "log value " << last.value;
    if (last.unit == "open") {
      EXPECT_EQ(last.count, 0);
      EXPECT_TRUE(text_at(picture, 203, 287, "Обрыв", 10));
      continue;
    }
    EXPECT_EQ(last.mean, std::round(last.mean * last.cycles) / last.cycles);
    for (const Unit& u : kUnits) {
      if (last.unit == u.log) {
        EXPECT_TRUE(text_at(picture, u.x, 287, u.label, 10));
      }
    }
    // Times grow and every cycle adds one to the number summed.
    for (size_t k = 1; k < lines.size(); ++k) {
      EXPECT_GE(lines[k].seconds, lines[k - 1].seconds);
      if (lines[k].cycles != 1) {
        EXPECT_EQ(lines[k].cycles, lines[k - 1].cycles + 1) << "line " << k + 2;
      }
    }
  }
}
