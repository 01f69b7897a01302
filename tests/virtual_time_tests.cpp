// The modelled clock (--virtual-time) where nothing ends a run by itself:
// with remote control on, once the key script is done, the clock runs at
// most an hour ahead of the real one (here a minute, through
// TOVRAKS_VIRTUAL_LEAD_S), so a run left going measures at a real run's pace
// after that, not as fast as the processor goes.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/test_support.h"
#include "tests/window_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// The program-clock seconds of the readings log's last whole row.
double last_seconds(const std::string& log) {
  std::istringstream in(log);
  std::string line, last;
  while (std::getline(in, line))
    if (!in.eof()) last = line;  // a row still being written has no line feed yet
  const size_t comma = last.find(',');
  if (comma == std::string::npos) return -1;
  try {
    return std::stod(last.substr(comma + 1));
  } catch (...) {
    return -1;
  }
}

}  // namespace

TEST(VirtualTime, WithRemoteControlTheClockRunsOnlySoFarAheadOfTheRealOne) {
  const std::string dir = fresh_dir("virtual-time-remote");
  std::ofstream(dir + "/const.kor") << "11.48545";
  const auto start = Clock::now();
  const pid_t pid = start_tovraks({"--headless", "--mute", "--virtual-time", "--sim", "100n",
                                   "--keys", "1 n", "--scpi", "127.0.0.1:0", "--log", "log.csv"},
                                  dir, {"TOVRAKS_VIRTUAL_LEAD_S=60"});
  auto real_s = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  auto program_s = [&] { return last_seconds(whole_file(dir + "/log.csv")); };
  // Ahead as fast as it goes, up to the bound.
  double lead = 0;
  while (real_s() < 120 && (lead = program_s() - real_s()) < 59.5)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const double reached_after = real_s();
  ASSERT_GE(lead, 59.5) << "the clock never got a minute ahead; " << whole_file(dir + "/err.txt");
  const double from = program_s(), from_real = real_s();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double to = program_s(), to_real = real_s();
  kill(pid, SIGTERM);
  EXPECT_EQ(wait_tovraks(pid, 20), 0) << whole_file(dir + "/err.txt");
  std::printf("a minute ahead after %.1f s; then %.2f program seconds in %.2f s\n", reached_after,
              to - from, to_real - from_real);
  EXPECT_GT(to, from) << "it still measures";
  EXPECT_LT(to - from, (to_real - from_real) + 0.5) << "the clock ran ahead of the bound";
  EXPECT_LT(program_s() - real_s(), 61) << "beyond the minute ahead";
}
