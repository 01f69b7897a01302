// The readings log one line per interval (--log-every): the statistics of
// each interval's readings and its cycles of each status, empty intervals
// included; and a log on standard output whose reader goes away.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "platform/automation/reading_log.h"
#include "platform/bios/bios.h"
#include "platform/bios/vclock.h"
#include "platform/host/platform.h"
#include "tests/test_support.h"

namespace {

constexpr double kNone = std::numeric_limits<double>::quiet_NaN();  // an empty cell
const char* const kHeader = "time,seconds,cycles,readings,mean,min,max,sdev,ok,open,over,disturbed,loaded,null";

std::vector<std::string> cells_of(const std::string& line) {
  std::vector<std::string> cells;
  std::stringstream s(line);
  for (std::string cell; std::getline(s, cell, ',');) cells.push_back(cell);
  if (!line.empty() && line.back() == ',') cells.push_back("");
  return cells;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One interval's line as numbers, empty cells NaN; the time column left out.
std::vector<double> numbers_of(const std::string& line) {
  std::vector<double> out;
  const std::vector<std::string> cells = cells_of(line);
  for (size_t k = 1; k < cells.size(); ++k) out.push_back(cells[k].empty() ? kNone : std::stod(cells[k]));
  return out;
}

void expect_row(const std::vector<double>& seen, const std::vector<double>& want, const std::string& line) {
  ASSERT_EQ(seen.size(), want.size()) << line;
  for (size_t k = 0; k < want.size(); ++k) {
    if (std::isnan(want[k])) {
      EXPECT_TRUE(std::isnan(seen[k])) << "column " << k + 1 << " not empty: " << line;
    } else {
      EXPECT_NEAR(seen[k], want[k], std::abs(want[k]) * 1e-9) << "column " << k + 1 << ": " << line;
    }
  }
}

}  // namespace

TEST(LogEvery, EachIntervalIsOneLineOfItsReadingsAndStatuses) {
  const std::string path = fresh_dir("log-every") + "/r.csv";
  PlatformConfig c;
  c.com1 = c.com2 = "sim:100n";
  c.mute = c.headless = c.virtual_time = true;
  c.reading_log = path;
  c.reading_log_every_ns = 1000000000ULL;
  std::string err;
  ASSERT_TRUE(platform_setup(c, &err)) << err;
  const std::uint64_t origin_ns = clock_ns();  // the virtual clock stands until the test moves it
  // At a factor of 10 counts per nF: mean count 1000 is 100 nF.
  struct Cycle {
    int at_ms;  // on the program's clock since the log began
    double count, cycles, mean_count, value;
    const char* unit;
    ReadingStatus status;
  };
  const Cycle cycles[] = {
      {100, 1000, 1, 1000, 100, "nF", ReadingStatus::ok},         // 100 nF
      {200, 1020, 2, 1010, 101, "nF", ReadingStatus::ok},         // its own count: 102 nF
      {300, 0, 0, 0, 0, "", ReadingStatus::open},                 // no reading
      {400, 5000, 2, 1010, 101, "", ReadingStatus::disturbed},    // adds nothing
      // 1 s to 2 s: no cycle at all (the meter stopped)
      {2100, 12000000, 1, 12000000, 0, "", ReadingStatus::over},  // no reading
      {2200, 990, 1, 990, 0.099, "uF", ReadingStatus::loaded},    // a value shown: 99 nF
      {2300, 0, 0, 0, 0, "", ReadingStatus::loaded},              // loaded to an open circuit
      {3200, 1000, 1, 1000, 100000, "pF", ReadingStatus::ok},     // the last, shorter interval
  };
  for (const Cycle& y : cycles) {
    while (clock_ns() < origin_ns + static_cast<std::uint64_t>(y.at_ms) * 1000000ULL) {
      clock_advance_ns(1000000ULL);
      reading_log_flush();  // the meter's service points between cycles
    }
    if (y.at_ms == 2100) reading_log_set_null(5e-12);  // remote control's null from now on
    reading_log_cycle(y.count, y.cycles, y.mean_count, y.value, y.unit, y.status);
  }
  clock_advance_ns(300000000ULL);  // ends at 3.5 s
  reading_log_close();
  const std::vector<std::string> lines = lines_of(whole_file(path));
  ASSERT_EQ(lines.size(), 5u) << whole_file(path);
  EXPECT_EQ(lines[0], kHeader);
  //              seconds cycles readings mean     min    max     sdev          ok open over dist load null
  const std::vector<std::vector<double>> want = {
      {1.0, 4, 2, 101e-9, 100e-9, 102e-9, std::sqrt(2.0) * 1e-9, 2, 1, 0, 1, 0, 0},
      {2.0, 0, 0, kNone, kNone, kNone, kNone, 0, 0, 0, 0, 0, 0},
      {3.0, 3, 1, 99e-9, 99e-9, 99e-9, 0, 0, 0, 1, 0, 2, 5e-12},
      {3.5, 1, 1, 100e-9, 100e-9, 100e-9, 0, 1, 0, 0, 0, 0, 5e-12},
  };
  for (size_t k = 0; k < want.size(); ++k) {
    SCOPED_TRACE("interval " + std::to_string(k + 1));
    expect_row(numbers_of(lines[k + 1]), want[k], lines[k + 1]);
  }
}

// Through the program: a stop makes an interval without a cycle, and the
// readings of a full interval are the capacitor's.
TEST(LogEvery, TheProgramWritesAnIntervalEvenWhileStopped) {
  const std::string dir = fresh_dir("log-every-run");
  std::ofstream(dir + "/const.kor") << "11.48545";
  RunResult r = run_tovraks({"--headless", "--virtual-time", "--mute", "--sim", "10n", "--log", "log.csv",
                             "--log-every", "500ms", "--keys", "1 n +1200ms Enter +1s Enter +300ms End"},
                            dir);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = lines_of(whole_file(dir + "/log.csv"));
  ASSERT_GE(lines.size(), 6u) << whole_file(dir + "/log.csv");
  EXPECT_EQ(lines[0], kHeader);
  int empty = 0;
  for (size_t k = 1; k < lines.size(); ++k) {
    const std::vector<double> row = numbers_of(lines[k]);
    ASSERT_EQ(row.size(), 13u) << lines[k];
    if (k + 1 < lines.size()) {
      EXPECT_NEAR(row[0], 0.5 * static_cast<double>(k), 1e-6) << lines[k];
    }
    if (row[1] == 0) ++empty;
    if (k == 2) {  // 0.5 s to 1 s: measuring throughout
      EXPECT_GT(row[2], 100) << lines[k];
      EXPECT_NEAR(row[3], 10e-9, 0.5e-9) << lines[k];
      EXPECT_EQ(row[1], row[7]) << "every cycle ok: " << lines[k];
    }
  }
  EXPECT_EQ(empty, 1) << "1.5 s to 2 s stopped: " << whole_file(dir + "/log.csv");
}

// --log - | head: the reader closing standard output ends the log there,
// without a word, and the meter goes on to its End.
TEST(LogEvery, AReaderClosingStandardOutputEndsTheLogQuietly) {
  for (const char* every : {"", "10ms"}) {
    SCOPED_TRACE(*every ? "per interval" : "per cycle");
    const std::string dir = fresh_dir(std::string("log-stdout-closed-") + (*every ? "every" : "cycle"));
    std::ofstream(dir + "/const.kor") << "12.5";
    std::vector<std::string> args = {"--headless", "--virtual-time", "--mute", "--sim", "1n", "--log", "-",
                                     "--keys", "1 n , +2s End"};
    if (*every) args.insert(args.end(), {"--log-every", every});
    ASSERT_TRUE(ports_safe_to_run(args));
    int out[2], err[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(err), 0);
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir.c_str()) != 0) _exit(126);
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      close(out[0]);
      close(err[0]);
      std::vector<std::string> copy = args;
      std::string bin = TOVRAKS_BIN;
      std::vector<char*> argv{bin.data()};
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    // Like head -n 1: the header line, then gone.
    std::string first;
    char ch = 0;
    while (read(out[0], &ch, 1) == 1 && ch != '\n') first += ch;
    close(out[0]);
    std::string said;
    char buf[512];
    for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(first.rfind("time,seconds,", 0), 0u) << first;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << said;
    EXPECT_EQ(said, "");
    EXPECT_NE(whole_file(dir + "/const.kor"), "12.5") << "the meter went on to End and saved the trim";
  }
}
