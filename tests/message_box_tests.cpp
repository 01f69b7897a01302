// An error that ends the program after its window opened is also shown in a
// message box over the window; the program ends with the error's status once
// the box is closed, or at once on a signal. With --headless no box.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_support.h"
#include "tests/window_support.h"

namespace {

std::string run_text(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string text;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  pclose(p);
  return text;
}

// The id of the top-level window titled title ("0x600002"), polled for up to
// timeout_s; empty when none appeared. (xdotool does not match a UTF-8 name.)
std::string find_by_title(const Xvfb& x, const std::string& title, double timeout_s = 15) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  const std::string quoted = " \"" + title + "\": ";
  while (std::chrono::steady_clock::now() < until) {
    const std::string tree = run_text("DISPLAY=" + x.display() + " timeout 10 xwininfo -root -children");
    const size_t at = tree.find(quoted);
    if (at != std::string::npos) {
      const size_t start = tree.rfind("0x", at);
      return tree.substr(start, at - start);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

enum class End { user_closes, sigterm, sigint };

struct Case {
  const char* name;
  const char* port;      // COM1
  bool kor_unreadable;   // const.kor a directory
  End end;
  int status;
  const char* says;      // on standard error
};

const Case kCases[] = {
    {"port missing, box closed", "/nonexistent/ttyQ", false, End::user_closes, 4,
     "cannot open serial port"},
    {"port missing, SIGTERM", "/nonexistent/ttyQ", false, End::sigterm, 4,
     "cannot open serial port"},
    {"port missing, SIGINT", "/nonexistent/ttyQ", false, End::sigint, 4, "cannot open serial port"},
    {"factor file unreadable, box closed", "sim:100n", true, End::user_closes, 5,
     "cannot read the calibration factor file"},
};

TEST(MessageBox, AFatalErrorIsShownOverTheWindowUntilClosedOrASignal) {
  Xvfb x("1024x768");
  ASSERT_TRUE(x.ok()) << x.error();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string dir = fresh_dir("message-box");
    if (c.kor_unreadable)
      mkdir((dir + "/const.kor").c_str(), 0755);
    else
      std::ofstream(dir + "/const.kor") << "11.48545";
    pid_t pid = start_tovraks({"--com1", c.port, "--com2", "sim:open", "--virtual-time", "--mute", "--keys", "1 n"}, dir,
                              {"DISPLAY=" + x.display(), "SDL_VIDEODRIVER="});
    const std::string main_id = find_by_title(x, "tovraks");
    const std::string box = find_by_title(x, "tovraks: error");
    if (box.empty()) {
      kill(pid, SIGKILL);
      wait_tovraks(pid, 5);
      FAIL() << "no message box; standard error: " << whole_file(dir + "/err.txt");
    }
    // Over the program's own window, and the program waits for it.
    const std::string transient =
        run_text("DISPLAY=" + x.display() + " timeout 10 xprop -id " + box + " WM_TRANSIENT_FOR");
    EXPECT_NE(transient.find("# " + main_id), std::string::npos) << transient << "main window " << main_id;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int early = 0;
    EXPECT_EQ(waitpid(pid, &early, WNOHANG), 0) << "ended before the box was closed";
    switch (c.end) {
      case End::user_closes: x.xdotool("key --window " + box + " Return"); break;
      case End::sigterm: kill(pid, SIGTERM); break;
      case End::sigint: kill(pid, SIGINT); break;
    }
    EXPECT_EQ(wait_tovraks(pid, 20), c.status) << whole_file(dir + "/err.txt");
    EXPECT_EQ(find_by_title(x, "tovraks: error", 0.3), "") << "the box outlived the program";
    const std::string err = whole_file(dir + "/err.txt");
    EXPECT_NE(err.find(std::string("tovraks: ") + c.says), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
  }
}

int lines_with(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The display goes away while the box is up: the end is the error's, with its
// status, and each thing is said once.
TEST(MessageBox, TheDisplayLostUnderTheBoxKeepsTheErrorsStatusAndEachLineOnce) {
  struct LostCase {
    const char* name;
    const char* port;  // COM1
    const char* kor;   // "dir": const.kor a directory; "ro": read-only; else writable
    const char* keys;
    int status;
    const char* says;
  } cases[] = {
      {"port missing", "/nonexistent/ttyQ", "", "1 n", 4, "cannot open serial port"},
      {"factor file a directory", "sim:100n", "dir", "1 n", 5, "cannot read the calibration factor file"},
      {"factor file read-only", "sim:100n", "ro", "1 n End", 6, "could not save the calibration factor"},
  };
  for (const LostCase& c : cases) {
    SCOPED_TRACE(c.name);
    Xvfb x("1024x768");
    ASSERT_TRUE(x.ok()) << x.error();
    const std::string dir = fresh_dir("message-box-lost");
    if (std::string(c.kor) == "dir") {
      mkdir((dir + "/const.kor").c_str(), 0755);
    } else {
      std::ofstream(dir + "/const.kor") << "11.48545";
      if (std::string(c.kor) == "ro") chmod((dir + "/const.kor").c_str(), 0444);
    }
    pid_t pid = start_tovraks({"--com1", c.port, "--com2", "sim:open", "--virtual-time", "--mute", "--keys", c.keys},
                              dir, {"DISPLAY=" + x.display(), "SDL_VIDEODRIVER="});
    if (find_by_title(x, "tovraks: error").empty()) {
      kill(pid, SIGKILL);
      wait_tovraks(pid, 5);
      FAIL() << "no message box; standard error: " << whole_file(dir + "/err.txt");
    }
    x.kill_now();
    EXPECT_EQ(wait_tovraks(pid, 20), c.status) << whole_file(dir + "/err.txt");
    const std::string err = whole_file(dir + "/err.txt");
    EXPECT_EQ(lines_with(err, std::string("tovraks: ") + c.says), 1) << err;
    EXPECT_LE(lines_with(err, "the display went away"), 1) << err;
  }
}

TEST(MessageBox, NoneWhenHeadless) {
  Xvfb x("1024x768");
  ASSERT_TRUE(x.ok()) << x.error();
  const std::string dir = fresh_dir("message-box-headless");
  std::ofstream(dir + "/const.kor") << "11.48545";
  pid_t pid = start_tovraks({"--headless", "--com1", "/nonexistent/ttyQ", "--com2", "sim:open", "--virtual-time", "--mute", "--keys", "1 n"},
                            dir, {"DISPLAY=" + x.display(), "SDL_VIDEODRIVER="});
  // A box would keep it waiting.
  EXPECT_EQ(wait_tovraks(pid, 20), 4) << whole_file(dir + "/err.txt");
  EXPECT_NE(whole_file(dir + "/err.txt").find("tovraks: cannot open serial port /nonexistent/ttyQ"),
            std::string::npos);
}

// Started from the menu (--desktop) nobody reads standard error: an error
// that ends the start before the window opens is shown in a box as well, and
// the program ends with its status once the box is closed. From a terminal
// (no --desktop) standard error is all.
TEST(MessageBox, AStartFromTheMenuShowsAnErrorBeforeTheWindowInABox) {
  Xvfb x("1024x768");
  ASSERT_TRUE(x.ok()) << x.error();
  struct StartCase {
    const char* name;
    std::vector<std::string> args;
    const char* conf;  // the remembered ports' file; nullptr: none
    int status;
    const char* says;
  } cases[] = {
      {"a wrong option", {"--desktop", "--sim", "100n", "--scale", "9"}, nullptr, 2, "--scale"},
      {"a remembered ports' file that cannot be read",
       {"--desktop"},
       "com1=sim:1n\ncom2=sim:open\nbaud=9600\n",
       2,
       "tovraks.conf:3: not com1=PORT or com2=PORT"},
      {"a key script that cannot be",
       {"--desktop", "--sim", "1n", "--keys", "1 F99"},
       nullptr,
       2,
       "F99"},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = fresh_dir("start-box"), home = dir + "/home";
    std::filesystem::create_directories(home + "/.config/tovraks");
    if (c.conf) std::ofstream(home + "/.config/tovraks/tovraks.conf") << c.conf;
    const std::vector<std::string> env = {"DISPLAY=" + x.display(),
                                          "SDL_VIDEODRIVER=", "HOME=" + home,
                                          "TOVRAKS_CHOOSER_PORTS=sim:1n"};
    Started run(start_tovraks(c.args, dir, env));
    const std::string box = find_by_title(x, "tovraks: error");
    ASSERT_FALSE(box.empty()) << "no message box; standard error: " << whole_file(dir + "/err.txt");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int early = 0;
    EXPECT_EQ(waitpid(run.pid(), &early, WNOHANG), 0) << "ended before the box was closed";
    x.xdotool("key --window " + box + " Return");
    EXPECT_EQ(run.wait(20), c.status);
    const std::string err = whole_file(dir + "/err.txt");
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;

    // The same start from a terminal: the line, no box.
    std::vector<std::string> args(c.args.begin() + 1, c.args.end());
    if (args.empty()) args = {"--com2", "sim:open"};  // COM1 from the file
    Started plain(start_tovraks(args, dir, env));
    EXPECT_EQ(plain.wait(20), c.status);
    EXPECT_EQ(whole_file(dir + "/err.txt"), err);
  }
  EXPECT_EQ(find_by_title(x, "tovraks: error", 0.3), "");
}

}  // namespace
