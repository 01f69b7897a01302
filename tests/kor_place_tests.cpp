// Where the factor file is read and saved: --kor FILE, and the user's state
// directory when the meter starts as its desktop entry starts it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/graphics/surface.h"
#include "tests/indicator_support.h"
#include "tests/test_support.h"
#include "tests/window_support.h"

namespace fs = std::filesystem;

namespace {

// The arguments of the desktop entry's Exec line, without the program.
std::vector<std::string> desktop_exec_args() {
  std::ifstream in(std::string(TOVRAKS_SOURCE_DIR) + "/docs/tovraks.desktop");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Exec=", 0) != 0) continue;
    std::istringstream words(line.substr(5));
    std::vector<std::string> args;
    std::string w;
    words >> w;  // the program
    while (words >> w) args.push_back(w);
    return args;
  }
  return {};
}

// A scripted run on top of the given arguments: no factor file yet, so the
// help page and the calibration come first, then End saves the default.
const std::vector<std::string> kFirstStart = {"--headless", "--virtual-time", "--mute", "--sim", "100n",
                                              "--keys", "1 Enter Enter +100ms End"};
// A factor file holding 12.5000: the question, n keeps it, End saves 12.5.
const std::vector<std::string> kKeepFactor = {"--headless", "--virtual-time", "--mute", "--sim", "100n",
                                              "--keys", "1 n +100ms End"};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST(KorPlace, DesktopEntrySavesTheFactorInTheStateDirectory) {
  const std::vector<std::string> exec = desktop_exec_args();
  ASSERT_FALSE(exec.empty()) << "no options on the Exec line: the factor would land in the launcher's directory";
  struct Case {
    const char* name;
    const char* state;  // XDG_STATE_HOME below the case's directory; nullptr: unset
    const char* saved;  // where the factor must be, below the case's directory
  };
  const Case cases[] = {
      {"xdg_state_home", "/state", "/state/tovraks/const.kor"},
      {"unset_falls_back_to_home", nullptr, "/home/.local/state/tovraks/const.kor"},
      {"empty_falls_back_to_home", "", "/home/.local/state/tovraks/const.kor"},
      {"nested_missing_directories", "/a/b/c", "/a/b/c/tovraks/const.kor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = fresh_dir(std::string("kor-place-") + c.name);
    fs::create_directories(dir + "/home");
    EnvVar home("HOME", dir + "/home");
    EnvVar state("XDG_STATE_HOME", c.state ? std::optional<std::string>(*c.state ? dir + c.state : "")
                                           : std::nullopt);
    RunResult r = run_tovraks(exec + kFirstStart, dir + "/launcher");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(whole_file(dir + c.saved), "11.48545");
    EXPECT_FALSE(fs::exists(dir + "/launcher/const.kor")) << "a stray factor file in the start directory";
    // The next start finds it there: the question, not the first-start help.
    std::ofstream(dir + c.saved, std::ios::binary) << "12.5000";
    r = run_tovraks(exec + kKeepFactor, dir + "/launcher");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(whole_file(dir + c.saved), "12.5");
    EXPECT_EQ(fs::status(dir + c.saved).type(), fs::file_type::regular);
  }
}

TEST(KorPlace, RelativeStateHomeIsIgnored) {
  const std::string dir = fresh_dir("kor-place-relative-state");
  fs::create_directories(dir + "/home");
  EnvVar home("HOME", dir + "/home");
  EnvVar state("XDG_STATE_HOME", std::string("rel"));
  RunResult r = run_tovraks(desktop_exec_args() + kFirstStart, dir + "/launcher");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(whole_file(dir + "/home/.local/state/tovraks/const.kor"), "11.48545");
  EXPECT_FALSE(fs::exists(dir + "/launcher/rel"));
}

TEST(KorPlace, StateDirectoryThatCannotBeMadeEndsWithItsName) {
  const std::string dir = fresh_dir("kor-place-blocked");
  std::ofstream(dir + "/file") << "x";
  EnvVar state("XDG_STATE_HOME", dir + "/file");
  RunResult r = run_tovraks({"--kor-state", "--headless", "--sim", "100n", "--keys", "1 End"}, dir);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find(dir + "/file/tovraks"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir + "/const.kor"));
}

TEST(KorPlace, KorOptionNamesTheFileRelativeOrAbsolute) {
  const std::string dir = fresh_dir("kor-option");
  struct Case {
    const char* name;
    std::string arg;    // the --kor argument, run in dir/cwd
    std::string where;  // the file it names
  };
  const Case cases[] = {
      {"relative", "sub/meter.kor", dir + "/cwd/sub/meter.kor"},
      {"absolute", dir + "/elsewhere/meter.kor", dir + "/elsewhere/meter.kor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(fs::path(c.where).parent_path());
    fs::create_directories(dir + "/cwd");
    std::ofstream(c.where, std::ios::binary) << "12.5000";
    std::ofstream(dir + "/cwd/const.kor", std::ios::binary) << "99.000";
    RunResult r = run_tovraks(std::vector<std::string>{"--kor", c.arg} + kKeepFactor, dir + "/cwd");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(whole_file(c.where), "12.5") << "the factor read from and saved to --kor's file";
    EXPECT_EQ(whole_file(dir + "/cwd/const.kor"), "99.000") << "const.kor of the current directory untouched";
    // Nothing left beside the file after the replacing save.
    int names = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(fs::path(c.where).parent_path())) ++names;
    EXPECT_EQ(names, 1);
  }
}

TEST(KorPlace, KorAndKorStateExcludeEachOther) {
  RunResult r = run_tovraks({"--kor", "a.kor", "--kor-state", "--headless", "--sim", "100n"}, fresh_dir("kor-both"));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--kor"), std::string::npos) << r.err;
}

// The Exec line exactly as the menu runs it, in a window on a private X
// server, worked from the keyboard: first start, then End. The ports are
// simulated ones, remembered.
TEST(KorPlace, DesktopEntryInAWindowSavesTheFactorInTheStateDirectory) {
  Xvfb x("1024x768");
  ASSERT_TRUE(x.ok()) << x.error();
  const std::string dir = fresh_dir("kor-place-window");
  fs::create_directories(dir + "/home/.config/tovraks");
  fs::create_directories(dir + "/launcher");
  std::ofstream(dir + "/home/.config/tovraks/tovraks.conf") << "com1=sim:100n\ncom2=sim:open\n";
  pid_t pid = start_tovraks(desktop_exec_args(), dir + "/launcher",
                            {"DISPLAY=" + x.display(), "SDL_VIDEODRIVER=", "HOME=" + dir + "/home",
                             "XDG_STATE_HOME=" + dir + "/state", "XDG_CONFIG_HOME="});
  std::string id = x.find_window("tovraks");
  ASSERT_FALSE(id.empty()) << whole_file(dir + "/launcher/err.txt");
  x.xdotool("windowfocus --sync " + id);
  // The port, the help page's key, the calibration window's key, End.
  for (const char* key : {"1", "Return", "Return", "End"}) x.xdotool(std::string("key ") + key);
  EXPECT_EQ(wait_tovraks(pid, 60), 0) << whole_file(dir + "/launcher/err.txt");
  EXPECT_EQ(whole_file(dir + "/state/tovraks/const.kor"), "11.48545");
  EXPECT_FALSE(fs::exists(dir + "/launcher/const.kor"));
}

// ---- Remembered ports -----------------------------------------------------------

namespace {

// The reading of a readings log's last line in nanofarads; -1 without one.
double last_nanofarads(const std::string& log) {
  std::istringstream in(log);
  std::string line, last;
  while (std::getline(in, line))
    if (!line.empty()) last = line;
  std::vector<std::string> fields;
  std::istringstream cells(last);
  for (std::string f; std::getline(cells, f, ',');) fields.push_back(f);
  if (fields.size() < 7 || fields[5].empty()) return -1;
  const double scale = fields[6] == "pF" ? 1e-3 : fields[6] == "uF" ? 1e3 : 1;
  return std::stod(fields[5]) * scale;
}

const std::vector<std::string> kMeasure = {"--headless", "--virtual-time", "--mute", "--log", "log.csv",
                                           "--keys", "1 n +300ms End"};

}  // namespace

TEST(RememberedPorts, RememberedPortsAreTheNextStartsAndTheCommandLineWins) {
  const std::string dir = fresh_dir("remember");
  EnvVar config("XDG_CONFIG_HOME", dir + "/config");
  std::ofstream(dir + "/const.kor") << "11.48545";
  const std::string file = dir + "/config/tovraks/tovraks.conf";
  RunResult r = run_tovraks(std::vector<std::string>{"--com1", "sim:10n", "--com2", "sim:47n", "--remember"} + kMeasure,
                            dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("remembered COM1 sim:10n and COM2 sim:47n in " + file), std::string::npos) << r.err;
  EXPECT_NEAR(last_nanofarads(whole_file(dir + "/log.csv")), 10, 0.5) << "this start measured on its own ports";
  const std::string text = whole_file(file);
  EXPECT_NE(text.find("\ncom1=sim:10n\ncom2=sim:47n\n"), std::string::npos) << text;
  EXPECT_EQ((fs::status(file).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string keys;
    double nanofarads;
  };
  const Case cases[] = {
      {"COM1 remembered", {}, "1 n +300ms End", 10},
      {"COM2 remembered", {}, "2 n +300ms End", 47},
      {"COM1 named wins", {"--com1", "sim:100n"}, "1 n +300ms End", 100},
      {"COM1 named, COM2 still remembered", {"--com1", "sim:100n"}, "2 n +300ms End", 47},
      {"--sim wins over both", {"--sim", "22n"}, "2 n +300ms End", 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args + std::vector<std::string>{"--headless", "--virtual-time", "--mute",
                                                                      "--log", "log.csv", "--keys", c.keys};
    r = run_tovraks(args, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NEAR(last_nanofarads(whole_file(dir + "/log.csv")), c.nanofarads, c.nanofarads / 20);
  }
  // --help shows what a start without port options would take.
  r = run_tovraks({"--help"}, dir);
  EXPECT_NE(r.out.find("--com1 PORT=sim:10n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("--com2 PORT=sim:47n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(remembered)"), std::string::npos) << r.out;
  // A long path is broken across the help's lines after a slash.
  const std::string unwrapped = std::regex_replace(r.out, std::regex("/\n +"), "/");
  EXPECT_NE(unwrapped.find(file), std::string::npos) << "--remember names its file: " << r.out;
}

// --forget is --remember's way back: the file goes, whatever it held, and
// the next start is on the built-in ports again.
TEST(RememberedPorts, ForgetRemovesThemAndSaysSo) {
  struct Case {
    const char* name;
    const char* held;  // the file before; nullptr: none
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {"remembered ports",
       "com1=sim:10n\ncom2=sim:47n\n",
       {"--forget"},
       0,
       "no ports remembered now"},
      {"a file that cannot be read",
       "com1=sim:10n\nbaud=9600\n",
       {"--forget"},
       0,
       "no ports remembered now"},
      {"nothing remembered", nullptr, {"--forget"}, 0, "no ports remembered now"},
      {"with --remember",
       "com1=sim:10n\ncom2=sim:47n\n",
       {"--forget", "--remember", "--sim", "1n"},
       2,
       "--remember"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = fresh_dir("forget");
    EnvVar config("XDG_CONFIG_HOME", dir + "/config");
    const std::string file = dir + "/config/tovraks/tovraks.conf";
    std::filesystem::create_directories(dir + "/config/tovraks");
    if (c.held) std::ofstream(file) << c.held;
    RunResult r = run_tovraks(c.args, dir);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(std::filesystem::exists(file), c.status != 0 && c.held)
        << "the file stays only when refused";
  }
}

TEST(RememberedPorts, WhatCannotBeRememberedOrReadIsToldAndChangesNothing) {
  struct Case {
    const char* name;
    const char* file;  // the settings file before the run; nullptr: none
    std::vector<std::string> args;
    int status;
    const char* says;   // in standard error
    const char* after;  // the file's text after the run; nullptr: still none
  };
  const char* kGood = "com1=sim:10n\ncom2=sim:open\n";
  const Case cases[] = {
      {"a port that cannot be", nullptr, {"--com1", "sim:lots", "--com2", "sim:open", "--remember"}, 2,
       "sim:lots: not a capacitance", nullptr},
      {"a port that cannot be keeps the old ones", kGood, {"--com1", "sim:1n,read=forever", "--com2", "sim:1n", "--remember"},
       2, "not a read time setting", kGood},
      {"a line that is no setting", "com1=sim:10n\ncom2=sim:open\nport=/dev/ttyUSB0\n", {}, 2,
       "tovraks.conf:3: not com1=PORT or com2=PORT: port=/dev/ttyUSB0", "com1=sim:10n\ncom2=sim:open\nport=/dev/ttyUSB0\n"},
      {"a bad file does not matter when both ports are named", "com1=sim:10n\ncom2=sim:1n\nrubbish\n",
       {"--sim", "100n"}, 0, "", "com1=sim:10n\ncom2=sim:1n\nrubbish\n"},
      {"comments and empty lines", "# mine\n\ncom1=sim:10n\n#com1=/dev/ttyS0\ncom2=sim:open\n", {}, 0, "",
       "# mine\n\ncom1=sim:10n\n#com1=/dev/ttyS0\ncom2=sim:open\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = fresh_dir(std::string("remember-bad-") + std::to_string(&c - cases));
    EnvVar config("XDG_CONFIG_HOME", dir + "/config");
    std::ofstream(dir + "/const.kor") << "11.48545";
    const std::string file = dir + "/config/tovraks/tovraks.conf";
    if (c.file) {
      fs::create_directories(dir + "/config/tovraks");
      std::ofstream(file) << c.file;
    }
    RunResult r = run_tovraks(c.args + std::vector<std::string>{"--headless", "--virtual-time", "--mute", "--keys",
                                                               "1 n End"},
                              dir);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (*c.says) {
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    if (c.after) {
      EXPECT_EQ(whole_file(file), c.after);
    } else {
      EXPECT_FALSE(fs::exists(file));
    }
    if (fs::exists(dir + "/config/tovraks")) {
      for (const auto& e : fs::directory_iterator(dir + "/config/tovraks"))
        EXPECT_EQ(e.path().filename(), "tovraks.conf") << "nothing left beside the file";
    }
  }
}

// A remembered adapter that is gone is told right after the port prompt,
// not after the first start's help page and 15 s calibration.
TEST(RememberedPorts, APortThatCannotBeOpenedIsToldRightAfterThePrompt) {
  const std::string dir = fresh_dir("remember-gone");
  EnvVar config("XDG_CONFIG_HOME", dir + "/config");
  fs::create_directories(dir + "/config/tovraks");
  std::ofstream(dir + "/config/tovraks/tovraks.conf") << "com1=" << dir << "/ttyUSB9\ncom2=sim:open\n";
  // No factor file: the help page and the calibration would come next.
  RunResult r = run_tovraks({"--headless", "--mute", "--tone-log", "tones.txt", "--keys", "1 Enter Enter End"}, dir,
                            10);
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_NE(r.err.find("cannot open serial port " + dir + "/ttyUSB9"), std::string::npos) << r.err;
  EXPECT_EQ(whole_file(dir + "/tones.txt"), "") << "the calibration's tones were heard";
  EXPECT_FALSE(fs::exists(dir + "/const.kor"));
}

// ---- The desktop entry on a remembered serial device -----------------------------

namespace {

const std::string kRig = std::string(TOVRAKS_BINARY_DIR) + "/tests/ptyline/ptyrig";

// A window's capture at scale 1 as palette indices; empty when it is not that.
std::vector<int> picture_of(const std::vector<unsigned>& shown, int w, int h) {
  if (w != 640 || h != 480) return {};
  std::vector<int> out(shown.size(), -1);
  for (size_t p = 0; p < shown.size(); ++p)
    for (int c = 0; c < 16; ++c)
      if ((unsigned(kPalette[c].r) << 16 | unsigned(kPalette[c].g) << 8 | kPalette[c].b) == shown[p]) out[p] = c;
  return out;
}

}  // namespace

// A user remembers an adapter once from a terminal; the menu's entry then
// measures on it. The adapter is a pty in the rig, under a virtual
// console's name in a private mount namespace, the modem lines a modelled
// capacitor; the window is a real one on a private X server.
TEST(RememberedPorts, DesktopEntryMeasuresOnTheRememberedPortInAWindow) {
  const std::string dir = fresh_dir("remember-desktop");
  const std::string home = dir + "/home", config = dir + "/config", state = dir + "/state";
  fs::create_directories(home);
  const std::vector<std::string> rig_env = {"/usr/bin/env", "ASAN_OPTIONS=verify_asan_link_order=0",
                                            "PTYLINE_PROBE=100n", "PTYLINE_LOG=" + dir + "/calls.txt",
                                            "XDG_CONFIG_HOME=" + config};
  // From a terminal: the rig's node as COM1, remembered.
  std::vector<std::string> remember = {kRig, "--preload", TOVRAKS_PTYLINE, "--"};
  remember = remember + rig_env +
             std::vector<std::string>{TOVRAKS_BIN, "--headless",       "--mute",   "--com1",
                                      "{}",        "--com2",           "sim:open", "--remember",
                                      "--keys",    "1 Enter Enter End"};
  RunResult r = run_program(remember, dir + "/terminal");
  if (r.status == 77 && r.err.find("ptyrig: skipped") != std::string::npos) GTEST_SKIP() << r.err;
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string remembered = whole_file(config + "/tovraks/tovraks.conf");
  const std::size_t at = remembered.find("com1=/dev/tty");
  ASSERT_NE(at, std::string::npos) << remembered;
  const std::string node = remembered.substr(at + 5, remembered.find('\n', at) - at - 5);
  fs::remove(dir + "/calls.txt");

  // From the menu: the Exec line alone, the factor on file in the state
  // directory, on the same node.
  fs::create_directories(state + "/tovraks");
  std::ofstream(state + "/tovraks/const.kor") << "11.48545";
  Xvfb x("1024x768");
  ASSERT_TRUE(x.ok()) << x.error();
  std::vector<std::string> menu = {kRig, "--preload", TOVRAKS_PTYLINE, "--node", node, "--"};
  menu = menu + rig_env + std::vector<std::string>{TOVRAKS_BIN} + desktop_exec_args();
  const std::string run_dir = dir + "/launcher";
  pid_t pid = start_command(menu, run_dir,
                            {"DISPLAY=" + x.display(), "SDL_VIDEODRIVER=", "HOME=" + home, "XDG_STATE_HOME=" + state,
                             "XDG_CONFIG_HOME=" + config});
  const std::string id = x.find_window("tovraks", 30);
  ASSERT_FALSE(id.empty()) << whole_file(run_dir + "/err.txt");
  x.xdotool("windowfocus --sync " + id);
  x.xdotool("key 1");
  x.xdotool("key n");
  // Measuring on the pty: the indicator shows a value, not the open look.
  std::string shows;
  int w = 0, h = 0;
  for (int tries = 0; tries < 100; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::vector<int> picture = picture_of(x.capture(id, &w, &h), w, h);
    if (picture.empty()) continue;
    shows = indicator_text(picture);
    if (shows.find_first_not_of("0.X") != std::string::npos) break;
  }
  EXPECT_NE(shows.find_first_not_of("0.X"), std::string::npos)
      << "the indicator shows " << shows << " (window " << w << "x" << h << ")";
  x.xdotool("key End");
  EXPECT_EQ(wait_tovraks(pid, 30), 0) << whole_file(run_dir + "/err.txt");
  const std::string calls = whole_file(dir + "/calls.txt");
  EXPECT_NE(calls.find("TIOCMBIS RTS"), std::string::npos) << "RTS never raised on the remembered port: " << calls;
  EXPECT_EQ(whole_file(state + "/tovraks/const.kor"), "11.48545");
  EXPECT_FALSE(fs::exists(run_dir + "/const.kor"));
}
