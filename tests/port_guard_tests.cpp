// The test support's guard: a run of the program that does not say what both
// of its ports are could open this machine's serial devices, so it is not
// started at all.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/test_support.h"
#include "tests/window_support.h"

namespace fs = std::filesystem;

namespace {

// The rig's path in the build tree. Cases that start with it check that the judgement looks past
// the rig's own options, "--" and /usr/bin/env to the program behind them.
const std::string kRig = std::string(TOVRAKS_BINARY_DIR) + "/tests/ptyline/ptyrig";

}  // namespace

// Each case pairs a command line and an environment with the expected verdict. An empty answer
// from unsafe_ports_of_command lets the run go ahead; any text is the cause of a refusal.
TEST(PortGuard, JudgesEachWayARunNamesItsPorts) {
  // Remembered ports as a run with this configuration directory would read them.
  const std::string dir = fresh_dir("guard-remembered");
  fs::create_directories(dir + "/sim/tovraks");
  fs::create_directories(dir + "/usb/tovraks");
  std::ofstream(dir + "/sim/tovraks/tovraks.conf") << "com1=sim:10n\ncom2=sim:open\n";
  // Only COM1 is remembered here, as a device. So "--com2 sim:open" alone is still refused,
  // because COM1 falls back to /dev/tty, while "--sim 1n" overrides it and passes.
  std::ofstream(dir + "/usb/tovraks/tovraks.conf") << "com1=/dev/tty\n";
  // Each case sets XDG_CONFIG_HOME, so the verdicts do not hang on what the user running the tests
  // has remembered. The directory "none" is not created: nothing is remembered there.
  const std::string sim_config = "XDG_CONFIG_HOME=" + dir + "/sim", usb_config = "XDG_CONFIG_HOME=" + dir + "/usb",
                    no_config = "XDG_CONFIG_HOME=" + dir + "/none";
  struct Case {
    const char* name;
    std::vector<std::string> argv;  // the whole command line
    std::vector<std::string> env;
    bool safe;
  };
  const std::string bin = TOVRAKS_BIN;
  // /dev/tty stands for every device: a character device that is no /dev/null
  // (a serial port's own node may be covered by /dev/null where this runs).
  const Case cases[] = {
      {"no port named", {bin, "--headless", "--keys", "1 End"}, {no_config}, false},
      {"both simulated", {bin, "--headless", "--sim", "100n"}, {no_config}, true},
      {"joined value", {bin, "--sim=open"}, {no_config}, true},
      {"COM2 left to its default", {bin, "--com1", "sim:100n"}, {no_config}, false},
      {"a device", {bin, "--com1", "/dev/tty", "--com2", "sim:open"}, {no_config}, false},
      {"no device at that path",
       {bin, "--com1", dir + "/ttyQ", "--com2", "/dev/null"},
       {no_config},
       true},
      {"direct I/O", {bin, "--com1", "sim:1n", "--com2", "io:0x2F8"}, {no_config}, false},
      {"the command line over a remembered device", {bin, "--sim", "1n"}, {usb_config}, true},
      {"a remembered device", {bin, "--com2", "sim:open"}, {usb_config}, false},
      {"remembered simulated ports", {bin, "--kor-state"}, {sim_config}, true},
      {"help touches no port", {bin, "--help"}, {no_config}, true},
      {"version touches no port", {bin, "-V"}, {no_config}, true},
      {"the listing opens ports", {bin, "--list-ports"}, {no_config}, false},
      {"a device's wiring check", {bin, "--check-port", "/dev/tty"}, {no_config}, false},
      {"a simulated wiring check", {bin, "--check-port", "sim:100n"}, {no_config}, true},
      {"an empty wiring check on simulated ports",
       {bin, "--check-port", "", "--sim", "1n"},
       {no_config},
       true},
      {"an empty wiring check on the default ports", {bin, "--check-port", ""}, {no_config}, false},
      {"a value missing", {bin, "--com1"}, {no_config}, false},
      {"the chooser on the machine's ports", {bin, "--desktop"}, {no_config}, false},
      {"the chooser on simulated ports",
       {bin, "--desktop"},
       {no_config, "TOVRAKS_CHOOSER_PORTS=sim:1n sim:open"},
       true},
      {"the chooser offering a device",
       {bin, "--desktop"},
       {no_config, "TOVRAKS_CHOOSER_PORTS=sim:1n /dev/tty"},
       false},
      {"the rig's named node in the chooser",
       {kRig, "--node", "/dev/tty9", "--", "/usr/bin/env", "TOVRAKS_CHOOSER_PORTS=/dev/tty9 sim:1n",
        bin, "--desktop"},
       {no_config},
       true},
      {"the chooser passed over by the command line",
       {bin, "--desktop", "--sim", "1n"},
       {no_config},
       true},
      {"the chooser passed over by remembered probes", {bin, "--desktop"}, {sim_config}, true},
      {"the chooser passed over by a remembered device",
       {bin, "--desktop"},
       {usb_config, "TOVRAKS_CHOOSER_PORTS=sim:1n"},
       false},
      {"the rig's node",
       {kRig, "--", bin, "--com1", "{}", "--com2", "sim:open"},
       {no_config},
       true},
      {"the rig's named node",
       {kRig, "--node", "/dev/tty9", "--", "/usr/bin/env", "A=1", bin, "--com1", "/dev/tty9",
        "--com2", "sim:open"},
       {no_config},
       true},
      {"another node on the rig",
       {kRig, "--", bin, "--com1", "/dev/tty", "--com2", "sim:open"},
       {no_config},
       false},
      {"remembered by env on the rig",
       {kRig, "--", "/usr/bin/env", usb_config, bin, "--com2", "sim:open"},
       {sim_config},
       false},
      {"other programs are not judged", {"/bin/true", "--com1", "/dev/tty"}, {no_config}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string why = unsafe_ports_of_command(c.argv, c.env);
    // Only the presence of a cause is compared, not its wording. On a mismatch the text explains a
    // run refused wrongly and is blank for one let through.
    EXPECT_EQ(why.empty(), c.safe) << why;
  }
  PortGuard guard;
  // unsafe_ports takes the arguments without the program's name. COM1 is simulated and nothing is
  // remembered, so COM2 is the one port left to complain about.
  guard.env = {no_config};
  EXPECT_NE(unsafe_ports({"--com1", "sim:1n"}, guard).find("COM2"), std::string::npos)
      << "the cause names the port";
}

// A refused run starts nothing: the factor file a run would rewrite stays.
TEST(PortGuard, RefusedRunsStartNoProgram) {
  const std::string dir = fresh_dir("guard-refused");
  // The trailing zeros are the telltale: a run that reads this factor and ends with End writes it
  // back as 12.5, so 12.5000 still in the file shows that no run took place.
  std::ofstream(dir + "/const.kor") << "12.5000";
  RunResult r;
  // The refusal is itself a test failure, so it is caught here: the macro passes only when the
  // statement raises exactly one non-fatal failure containing this text.
  EXPECT_NONFATAL_FAILURE(r = run_tovraks({"--headless", "--mute", "--keys", "1 n End"}, dir),
                          "could reach a real serial port");
  EXPECT_EQ(r.status, kRunRefused);
  int status = 0;
  // start_tovraks refuses as well, and what it returns must still be fit to hand to wait_tovraks,
  // which then gives 125.
  EXPECT_NONFATAL_FAILURE(status = wait_tovraks(start_tovraks({"--headless", "--mute", "--keys", "2 n End"}, dir), 20),
                          "COM1 is not named");
  EXPECT_EQ(status, 125);
  EXPECT_EQ(whole_file(dir + "/const.kor"), "12.5000");
  // The same run with its ports named does run: End saves the factor read.
  r = run_tovraks({"--headless", "--mute", "--sim", "100n", "--keys", "1 n End"}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  // The rewritten text proves that the file stayed as it was above because of the refusal, not
  // because such a run leaves it alone.
  EXPECT_EQ(whole_file(dir + "/const.kor"), "12.5");
}
