#include <gtest/gtest.h>

#include <algorithm>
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
