#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/test_support.h"

TEST(Program, HelpListsItsOptions) {
  RunResult r = run_tovraks({"--help"}, fresh_dir("help"));
  EXPECT_EQ(r.status, 0);
  for (const char* opt : {"--com1", "--com2", "--sim", "--scale", "--mute", "--headless", "--keys",
                          "--screenshot", "--virtual-time", "--tone-log"})
    EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
  // A terminal of 80 columns shows every line whole.
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 79u) << line;
}

// The help names the remembered ports' file under HOME, and shows the
// remembered ports themselves: neither may push a line past 79 columns.
TEST(Program, HelpFitsEightyColumnsWhateverTheHome) {
  struct Case {
    std::size_t home_length;
    const char* remembered;  // com1 in the remembered ports; nullptr: none
  } cases[] = {
      {1, nullptr},   {22, nullptr},
      {23, nullptr},  {24, nullptr},
      {53, nullptr},  {60, nullptr},
      {140, nullptr}, {60, "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3D4-if00-port0"}};
  for (const Case& c : cases) {
    const std::string dir = fresh_dir("help-home");
    std::string home = dir + "/";
    home += std::string(c.home_length > home.size() ? c.home_length - home.size() : 0, 'h');
    if (c.home_length < home.size()) home = std::string("/") + std::string(c.home_length - 1, 'h');
    ASSERT_EQ(home.size(), c.home_length);
    if (c.remembered) {
      std::filesystem::create_directories(home + "/.config/tovraks");
      std::ofstream(home + "/.config/tovraks/tovraks.conf")
          << "com1=" << c.remembered << "\ncom2=sim:1n\n";
    }
    EnvVar set_home("HOME", home);
    RunResult r = run_tovraks({"--help"}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("tovraks.conf"), std::string::npos) << "HOME of " << c.home_length;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
      EXPECT_LE(line.size(), 79u) << "HOME of " << c.home_length << ": " << line;
  }
}

// A run that ends with a status other than 0 says why in one line, in
// words a user can act on.
TEST(Program, EveryFailedEndSaysWhy) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> display;  // DISPLAY for the run; nullopt: none
    int status;
    std::vector<std::string> says;  // the line holds each of these
  } cases[] = {
      {"keys ran out",
       {"--sim", "100n", "--headless", "--virtual-time", "--keys", "1 n +1s"},
       std::nullopt,
       3,
       {"tovraks: the key script ran out before End", "End"}},
      {"no display",
       {"--sim", "100n", "--mute"},
       std::nullopt,
       1,
       {"Graphics error: ", "DISPLAY is not set", "--headless"}},
      {"display unreachable",
       {"--sim", "100n", "--mute"},
       ":9997",
       1,
       {"Graphics error: ", "the display :9997", "--headless"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvVar display("DISPLAY", c.display);
    RunResult r = run_tovraks(c.args, fresh_dir("says-why"));
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // The failed graphics start is told on the console, as the DOS meter told it.
    const std::string& told = c.status == 1 ? r.out : r.err;
    const std::string line = told.substr(0, told.find('\n'));
    for (const std::string& part : c.says) EXPECT_NE(line.find(part), std::string::npos) << told;
    if (c.status != 1) {
      EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), 1) << told;
    }
  }
}

TEST(Program, WrongOptionEndsWithStatus2AndNamesIt) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--bogus"}, {"--scale", "9"}, {"--scale", "abc"}, {"--sim", "lots"},
        {"--check-port", ""}, {"--log-every", "1s"}, {"--log", "l.csv", "--log-every", "5 s"},
        {"--log", "l.csv", "--log-every", "0ms"}, {"--scpi", "abc"}}) {
    // Headless on a modelled clock: an option taken for good ends the run at once.
    std::vector<std::string> run = {"--sim", "100n", "--headless", "--virtual-time"};
    run.insert(run.end(), args.begin(), args.end());
    RunResult r = run_tovraks(run, fresh_dir("badopt"));
    EXPECT_EQ(r.status, 2) << args[0];
    // Names the value, or the option when the value is not the fault.
    const std::string& option = args.size() > 1 ? args[args.size() - 2] : args[0];
    EXPECT_TRUE((!args.back().empty() && r.err.find(args.back()) != std::string::npos) ||
                r.err.find(option) != std::string::npos)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("(see --help)"), std::string::npos) << r.err;
  }
}
