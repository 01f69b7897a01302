#include <gtest/gtest.h>

#include "tests/test_support.h"

TEST(Program, HelpListsItsOptions) {
  RunResult r = run_tovraks({"--help"}, fresh_dir("help"));
  EXPECT_EQ(r.status, 0);
  for (const char* opt : {"--com1", "--com2", "--sim", "--scale", "--mute", "--headless", "--keys",
                          "--screenshot", "--virtual-time", "--tone-log"})
    EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
}

TEST(Program, WrongOptionEndsWithStatus2AndNamesIt) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--bogus"}, {"--scale", "9"}, {"--sim", "lots"}, {"--check-port", ""}}) {
    // Headless on a modelled clock: an option taken for good ends the run at once.
    std::vector<std::string> run = {"--sim", "100n", "--headless", "--virtual-time"};
    run.insert(run.end(), args.begin(), args.end());
    RunResult r = run_tovraks(run, fresh_dir("badopt"));
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_NE(r.err.find(args.back().empty() ? args[0] : args.back()), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}
