// Where the factor file is read and saved: --kor FILE, and the user's state
// directory when the meter starts as its desktop entry starts it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/test_support.h"
#include "tests/window_support.h"

namespace fs = std::filesystem;

namespace {

// Sets or clears an environment variable for one scope.
class EnvVar {
 public:
  EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~EnvVar() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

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
// server, worked from the keyboard: first start, then End.
TEST(KorPlace, DesktopEntryInAWindowSavesTheFactorInTheStateDirectory) {
  Xvfb x("1024x768");
  ASSERT_TRUE(x.ok()) << x.error();
  const std::string dir = fresh_dir("kor-place-window");
  fs::create_directories(dir + "/home");
  fs::create_directories(dir + "/launcher");
  pid_t pid = start_tovraks(desktop_exec_args() + std::vector<std::string>{"--sim", "100n"}, dir + "/launcher",
                            {"DISPLAY=" + x.display(), "SDL_VIDEODRIVER=", "HOME=" + dir + "/home",
                             "XDG_STATE_HOME=" + dir + "/state"});
  std::string id = x.find_window("tovraks");
  ASSERT_FALSE(id.empty()) << whole_file(dir + "/launcher/err.txt");
  x.xdotool("windowfocus --sync " + id);
  // The port, the help page's key, the calibration window's key, End.
  for (const char* key : {"1", "Return", "Return", "End"}) x.xdotool(std::string("key ") + key);
  EXPECT_EQ(wait_tovraks(pid, 60), 0) << whole_file(dir + "/launcher/err.txt");
  EXPECT_EQ(whole_file(dir + "/state/tovraks/const.kor"), "11.48545");
  EXPECT_FALSE(fs::exists(dir + "/launcher/const.kor"));
}
