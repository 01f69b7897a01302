// The factor as each way of saving leaves it in const.kor, and the next
// start taking it back: End after a remote CAL:FACT, an end from outside
// (SIGTERM) after one, End after trims, End after a calibration. A factor
// whose shortest text has fewer than the 4 characters the reader needs
// (12, 0.5, 50) must not make the next start see no file.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <string>
#include <vector>

#include "calib/calib.h"
#include "tests/test_support.h"
#include "tests/window_support.h"

namespace {

// The factor the next start takes from dir's const.kor: it asks the
// question (answered n) and End writes it back. A file it threw away would
// show the help page and calibrate instead, and the End would not end the
// run (the calibration's last wait takes it).
std::optional<double> next_start_takes(const std::string& dir) {
  const std::string before = whole_file(dir + "/const.kor");
  RunResult r = run_tovraks(
      {"--headless", "--mute", "--virtual-time", "--sim", "100n", "--keys", "1 n End"}, dir);
  EXPECT_EQ(r.status, 0) << "the next start did not take \"" << before << "\": " << r.err;
  if (r.status != 0) return std::nullopt;
  return kor_parse(whole_file(dir + "/const.kor"));
}

// The factor the file's text gives a reader (its first 10 bytes).
std::optional<double> as_read(const std::string& text) { return kor_parse(text); }

const double kFactors[] = {0.001, 0.0015, 0.05, 0.5, 1,          5,   9.5,
                           12,    13,     50,   100, 123.456789, 999, 1000};

// Starts a meter with SCPI on loopback, sets the factor remotely, and ends
// it with end (a key End, or SIGTERM from outside).
void save_remotely(const std::string& dir, double factor, bool sigterm) {
  std::ofstream(dir + "/const.kor") << "11.48545";
  const pid_t pid = start_tovraks(
      {"--headless", "--mute", "--sim", "100n", "--keys", "1 n", "--scpi", "127.0.0.1:0"}, dir);
  const int port = listening_port(dir, "scpi");
  ASSERT_NE(port, 0) << whole_file(dir + "/err.txt");
  LoopbackLines scpi(port);
  ASSERT_TRUE(scpi.ok());
  ASSERT_EQ(scpi.ask("CAL:FACT " + general_notation(factor, 17) + ";*OPC?"), "1");
  if (sigterm)
    kill(pid, SIGTERM);
  else
    ASSERT_TRUE(scpi.send("SYST:KEY End"));
  ASSERT_EQ(wait_tovraks(pid, 20), 0) << whole_file(dir + "/err.txt");
}

}  // namespace

// CAL:FACT from 0.001 to 1000, saved by End and by an end from outside:
// the file holds the 13-digit text, blanks after a short one, no line end;
// the next start takes back what the text says.
TEST(KorSaving, ARemoteFactorIsTakenBackByTheNextStart) {
  for (bool sigterm : {false, true}) {
    for (double factor : kFactors) {
      const std::string name = general_notation(factor, 13);
      SCOPED_TRACE((sigterm ? "SIGTERM after CAL:FACT " : "End after CAL:FACT ") + name);
      const std::string dir = fresh_dir("kor-saving-remote");
      save_remotely(dir, factor, sigterm);
      std::string want = name;
      if (want.size() < 4) want.resize(4, ' ');
      EXPECT_EQ(whole_file(dir + "/const.kor"), want);
      EXPECT_EQ(next_start_takes(dir), as_read(want));
      EXPECT_EQ(as_read(want), factor) << "texts of up to 10 characters come back exactly";
    }
  }
}

// Trims by the keys from factors on file, and the calibration's factor:
// whatever End writes, the next start takes back as its text reads.
TEST(KorSaving, TrimmedAndCalibratedFactorsAreTakenBackByTheNextStart) {
  struct Case {
    const char* on_file;
    const char* keys;  // after the port's 1
    double saved;
  };
  const double f = 11.48545;
  const Case cases[] = {
      {"12  ", "n , End", 12 + 12.0 / 10000},
      {"100 ", "n . End", 100 - 100.0 / 10000},
      {"0.5 ", "n < > End", (0.5 + 0.5 / 1000) - (0.5 + 0.5 / 1000) / 1000},
      {"1000", "n > End", 1000 - 1000.0 / 1000},
      {"0.001", "n , , End", (0.001 + 0.001 / 10000) + (0.001 + 0.001 / 10000) / 10000},
      {"50", "n x End", f},  // a two-byte file from before counts as missing: calibrated
      {"50  ", "y +20s x End", f},
      {"11.48545", "y +20s x , End", f + f / 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.on_file + "\" then " + c.keys);
    const std::string dir = fresh_dir("kor-saving-keys");
    std::ofstream(dir + "/const.kor") << c.on_file;
    RunResult r = run_tovraks({"--headless", "--mute", "--virtual-time", "--sim", "100n", "--keys",
                               std::string("1 ") + c.keys},
                              dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(whole_file(dir + "/const.kor"), kor_text(c.saved));
    EXPECT_EQ(next_start_takes(dir), as_read(kor_text(c.saved)));
  }
}
