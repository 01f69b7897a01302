// The modelled clock (--virtual-time) where nothing ends a run by itself:
// with remote control on, once the key script is done and no command came
// for 10 s, the clock keeps to the real one, so a run left going measures
// at a real run's pace; the next command lets it run ahead again.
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

TEST(VirtualTime, WithRemoteControlAndNothingToDoTheClockKeepsToTheRealOne) {
  const std::string dir = fresh_dir("virtual-time-remote");
  std::ofstream(dir + "/const.kor") << "11.48545";
  const auto start = Clock::now();
  const pid_t pid = start_tovraks({"--headless", "--mute", "--virtual-time", "--sim", "100n",
                                   "--keys", "1 n", "--scpi", "127.0.0.1:0", "--log", "log.csv"},
                                  dir);
  const int port = listening_port(dir, "scpi");
  ASSERT_NE(port, 0) << whole_file(dir + "/err.txt");
  auto at = [&](double s) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(long(s * 1000)));
  };
  auto program_s = [&] { return last_seconds(whole_file(dir + "/log.csv")); };
  at(5);
  const double free_run = program_s();
  at(11.5);
  const double kept_from = program_s();
  at(14.5);
  const double kept_to = program_s();
  // A command: the clock runs ahead again.
  LoopbackLines scpi(port);
  ASSERT_TRUE(scpi.ok());
  ASSERT_EQ(scpi.ask("CAL:FACT 11.48545;*OPC?"), "1");
  const double again_from = program_s();
  at(16.5);
  const double again_to = program_s();
  kill(pid, SIGTERM);
  EXPECT_EQ(wait_tovraks(pid, 20), 0) << whole_file(dir + "/err.txt");
  std::printf(
      "program seconds: %.1f after 5 s; %.2f over 3 s kept; %.1f over about 1.5 s after a command\n",
      free_run, kept_to - kept_from, again_to - again_from);
  EXPECT_GT(free_run, 5) << "the clock ran no faster than the real one before it had to keep to it";
  EXPECT_GT(kept_to, kept_from) << "it still measures";
  EXPECT_LT(kept_to - kept_from, 3.5) << "3 s of real time";
  EXPECT_GT(again_to - again_from, 3) << "the command did not let the clock run ahead again";
}
