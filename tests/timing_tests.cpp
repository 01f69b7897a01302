// The timed modes' own rules, without a port: a charge turned into counts,
// the PPS source found through sysfs, and the options that choose the mode
// (only a serial device can be timed by the kernel).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/serial/private/charge_timer.h"
#include "tests/test_support.h"

namespace fs = std::filesystem;

TEST(ChargeCounts, WholeCountsOfTheStatedTimeUpToTheBound) {
  const struct {
    std::uint64_t ns;
    double bound, counts;
  } cases[] = {
      {0, 100, 0},                                 // nothing: an open circuit
      {kTimedNsPerCount / 2 - 1, 100, 0},          // below half a count
      {kTimedNsPerCount / 2 + 1, 100, 1},          // rounds to the nearest
      {1407600, 1e7, 1175},                        // 100 nF's charge
      {kTimedNsPerCount * 250, 200, 200},          // held past the bound: the bound
      {14'067'000'000, 12e6, 11742070},            // 1 mF, under the bound
  };
  for (const auto& c : cases) EXPECT_EQ(charge_counts(c.ns, c.bound), c.counts) << c.ns << " ns";
}

TEST(PpsSource, FoundByTheTtyItsSysfsEntryNames) {
  // Entries as pps_ldisc makes them: ppsN/path is the tty's /dev name; a
  // link to the tty (a by-id name) finds it too; a GPS's source has no tty.
  const std::string dir = fresh_dir("pps-sysfs");
  const std::string tty = dir + "/ttyS1";
  std::ofstream(tty) << "";
  fs::create_symlink(tty, dir + "/by-id-link");
  const struct {
    const char* entry;
    std::string path;
  } entries[] = {{"pps0", ""}, {"pps1", "/dev/ttyS0\n"}, {"pps2", tty + "\n"}};
  for (const auto& e : entries) {
    fs::create_directories(dir + "/class/" + e.entry);
    std::ofstream(dir + "/class/" + e.entry + "/path") << e.path;
  }
  fs::create_directories(dir + "/class/other");
  std::ofstream(dir + "/class/other/path") << tty;
  EXPECT_EQ(pps_device_of(tty, dir + "/class"), "/dev/pps2");
  EXPECT_EQ(pps_device_of(dir + "/by-id-link", dir + "/class"), "/dev/pps2");
  EXPECT_EQ(pps_device_of("/dev/ttyS0", dir + "/class"), "/dev/pps1");
  EXPECT_EQ(pps_device_of("/dev/ttyUSB3", dir + "/class"), "");
  EXPECT_EQ(pps_device_of(tty, dir + "/no-pps-class"), "") << "no PPS support loaded";
}

TEST(TimingOptions, WrongUsesEndWithTheUsageStatusNamingTheOption) {
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--timing", "interrupts", "--sim", "100n"}, "--timing: interrupts not in {count,edges,pps}"},
      {{"--timing", "edges", "--sim", "100n"}, "--timing edges needs a serial device (a /dev path) as COM1 or COM2"},
      // The port chosen at the prompt, when the other could be timed.
      {{"--timing", "pps", "--com1", "sim:100n", "--com2", "/dev/null"}, "sim:100n: --timing pps needs a serial device"},
      {{"--pps", "/dev/pps0", "--sim", "100n"}, "--pps"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"--headless", "--mute", "--keys", "1 n End"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::string dir = fresh_dir("timing-options");
    for (const char* kor : {"edges.kor", "pps.kor"}) std::ofstream(dir + "/" + kor) << "11.48545";
    const RunResult r = run_tovraks(args, dir);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}
