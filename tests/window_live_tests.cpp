// The program's window while the meter is busy: the automatic calibration
// seen as it runs, a close or a signal in the middle of a long count or of
// the calibration, and the picture on a large or full screen. Each run is
// the built program under a private Xvfb, worked with xdotool.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/graphics/graph.h"
#include "platform/graphics/surface.h"
#include "tests/test_support.h"
#include "tests/window_support.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

unsigned rgb_of(int index) {
  const Rgb& p = kPalette[index];
  return unsigned(p.r) << 16 | unsigned(p.g) << 8 | p.b;
}

// Green segments of the calibration's progress bar (x 178 to 463, rows 239
// to 241 of the screen) in a window at scale 1.
int bar_length(const Xvfb& x, const std::string& id) {
  int w = 0, h = 0;
  std::vector<unsigned> shown = x.capture(id, &w, &h);
  if (w != kScreenWidth || h != kScreenHeight) return -1;
  int lit = 0;
  for (int px = 178; px < 464; ++px) lit += shown[size_t(240) * w + px] == rgb_of(10);
  return lit;
}

// Waits for the program's end, polling finely: the time it took, or a
// negative number when it did not end within timeout_s.
double seconds_to_end(pid_t pid, double timeout_s, int* status) {
  auto start = Clock::now();
  int raw = 0;
  while (waitpid(pid, &raw, WNOHANG) == 0) {
    if (seconds_since(start) > timeout_s) {
      kill(pid, SIGKILL);
      waitpid(pid, &raw, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  double took = seconds_since(start);
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return took;
}

// The program's window, or why there is none: the program gone (its
// status and standard error) or still starting on a machine too loaded.
std::string window_of(const Xvfb& x, pid_t pid, const std::string& dir, std::string* why) {
  std::string id = x.find_window("tovraks", 30);
  if (!id.empty()) return id;
  int raw = 0;
  if (waitpid(pid, &raw, WNOHANG) == pid)
    *why = "the program ended with " + std::to_string(WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw)) +
           ": " + whole_file(dir + "/err.txt") + whole_file(dir + "/out.txt");
  else
    *why = "no window after 30 s, the program still running: " + whole_file(dir + "/err.txt");
  return id;
}

// A close is answered at once, not when the count or the calibration ends
// (seconds later): this bound separates the two with room for a loaded
// machine; bench/window_perf.sh measures the time itself.
constexpr double kPromptEndS = 1.0;

}  // namespace

// No factor on file: after the help page the calibration runs for about
// 15.5 s, and its bar grows in the window while it does. A close request in
// the middle ends the program at once and leaves no factor behind.
TEST(WindowLive, TheCalibrationIsSeenGrowingAndACloseEndsItWithoutAFactor) {
  Xvfb x("1024x768");
  ASSERT_TRUE(x.ok()) << x.error();
  std::string dir = fresh_dir("window-live-calibration");
  pid_t pid = start_tovraks({"--sim", "100n", "--mute", "--scale", "1"}, dir,
                            {"DISPLAY=" + x.display(), "SDL_VIDEODRIVER="});
  std::string why;
  std::string id = window_of(x, pid, dir, &why);
  ASSERT_FALSE(id.empty()) << why;
  x.xdotool("windowfocus --sync " + id);
  x.xdotool("key 1");  // COM1
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  x.xdotool("key Return");  // leaves the help page: the calibration starts
  std::vector<int> lengths;
  for (int n = 0; n < 5; ++n) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    lengths.push_back(bar_length(x, id));
  }
  std::string seen;
  for (int l : lengths) seen += std::to_string(l) + " ";
  for (size_t n = 1; n < lengths.size(); ++n)
    EXPECT_GT(lengths[n], lengths[n - 1]) << "bar lengths 2 s apart: " << seen;
  EXPECT_GT(lengths.front(), 0) << seen;
  EXPECT_LT(lengths.back(), 283) << "the calibration ended before the last picture: " << seen;

  ASSERT_TRUE(x.close_request(id));
  int status = -1;
  double took = seconds_to_end(pid, 10, &status);
  ASSERT_GE(took, 0) << "the close was not answered";
  EXPECT_LT(took, kPromptEndS) << "the close waited for the calibration";
  std::printf("closed in %.1f ms\n", took * 1000);
  EXPECT_EQ(status, 0) << whole_file(dir + "/err.txt");
  EXPECT_FALSE(std::filesystem::exists(dir + "/const.kor")) << "a half-made factor was written";
}

// A count of about 14 s on the real clock (1 mF, or DCD stuck active; the
// count loop cannot look at a flag): a close request, SIGTERM or SIGINT
// ends the program at once, with the factor saved, while the count runs.
TEST(WindowLive, ACloseOrSignalDuringALongCountEndsAtOnceWithTheFactorSaved) {
  struct Case {
    const char* name;
    bool headless;
    int signal;  // 0: the window's close request
    const char* probe;
  } cases[] = {{"close request", false, 0, "1m"},
               {"SIGTERM", false, SIGTERM, "stuck"},
               {"SIGINT headless", true, SIGINT, "stuck"}};
  Xvfb x("1024x768");
  ASSERT_TRUE(x.ok()) << x.error();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = fresh_dir("window-live-count");
    // Written back in the factor file's own form: a save shows.
    std::ofstream(dir + "/const.kor") << "11.4854500";
    std::vector<std::string> args = {"--sim", c.probe, "--mute", "--log", "log.csv"};
    if (c.headless) {
      args.push_back("--headless");
      args.push_back("--keys");
      args.push_back("1 n +60s End");
    }
    pid_t pid = start_tovraks(args, dir, {"DISPLAY=" + x.display(), "SDL_VIDEODRIVER="});
    std::string id;
    if (!c.headless) {
      std::string why;
      id = window_of(x, pid, dir, &why);
      ASSERT_FALSE(id.empty()) << why;
      x.xdotool("windowfocus --sync " + id);
      x.xdotool("key 1");
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      x.xdotool("key n");  // no calibration: the first count starts
    }
    ASSERT_TRUE(wait_until_signals_caught(pid)) << whole_file(dir + "/err.txt");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::string log = whole_file(dir + "/log.csv");
    ASSERT_EQ(log.find('\n'), log.size() - 1) << "not inside the first count: " << log;
    if (c.signal) kill(pid, c.signal);
    else ASSERT_TRUE(x.close_request(id));
    int status = -1;
    double took = seconds_to_end(pid, 20, &status);
    ASSERT_GE(took, 0) << "not answered";
    EXPECT_LT(took, kPromptEndS) << "the end waited for the count";
    std::printf("%s: ended in %.1f ms\n", c.name, took * 1000);
    EXPECT_EQ(status, 0) << whole_file(dir + "/err.txt");
    EXPECT_EQ(whole_file(dir + "/const.kor"), "11.48545") << "the factor was not saved";
  }
}

// A command taken right before a long count (1000 uF: seconds): the window
// shows what the command drew while the count runs, pixel for pixel the
// screen a shot takes where the count begins.
TEST(WindowLive, TheWindowShowsWhatACommandDrewWhileTheCountAfterItRuns) {
  Xvfb x("1024x768");
  ASSERT_TRUE(x.ok()) << x.error();
  for (const char* keys : {"1 n F2", "1 n C-F1 x", "1 n Enter Enter"}) {
    SCOPED_TRACE(keys);
    std::string dir = fresh_dir("window-live-before-count");
    std::ofstream(dir + "/const.kor") << "11.48545";
    RunResult ref = run_tovraks({"--headless", "--virtual-time", "--mute", "--sim", "1000u", "--keys",
                                 std::string(keys) + " shot:ref.png"},
                                dir);
    ASSERT_EQ(ref.status, 3) << ref.err;
    const std::vector<int> want = read_screenshot(dir + "/ref.png");
    ASSERT_EQ(want.size(), size_t(kScreenWidth) * kScreenHeight);
    pid_t pid = start_tovraks({"--sim", "1000u", "--mute", "--scale", "1", "--keys", std::string(keys) + " +60s"}, dir,
                              {"DISPLAY=" + x.display(), "SDL_VIDEODRIVER="});
    std::string why;
    const std::string id = window_of(x, pid, dir, &why);
    ASSERT_FALSE(id.empty()) << why;
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // well inside the count
    int w = 0, h = 0;
    std::vector<unsigned> shown = x.capture(id, &w, &h);
    kill(pid, SIGTERM);
    int status = -1;
    EXPECT_GE(seconds_to_end(pid, 20, &status), 0);
    ASSERT_EQ(w, kScreenWidth);
    ASSERT_EQ(h, kScreenHeight);
    size_t differ = 0, first = 0;
    for (size_t k = 0; k < want.size(); ++k)
      if (want[k] < 0 || shown[k] != rgb_of(want[k])) {
        if (differ++ == 0) first = k;
      }
    EXPECT_EQ(differ, 0u) << "the window is stale, first at x=" << first % kScreenWidth
                          << " y=" << first / kScreenWidth;
  }
}

// --fullscreen on a large screen: the window covers it and the picture is
// the largest whole scale that fits, centred on black, pixel for pixel the
// screen the program saves at its end. --scale larger than the screen is
// cut to what fits, with one line saying so.
TEST(WindowLive, FullscreenAndAnOversizedScaleShowTheLargestWholeScaleThatFits) {
  struct Case {
    const char* screen;
    std::vector<std::string> args;
    int w, h, scale, x, y;
    const char* warning;
  } cases[] = {
      {"2560x1600", {"--fullscreen"}, 2560, 1600, 3, 320, 80, ""},
      {"1024x768", {"--scale", "8"}, 640, 480, 1, 0, 0, "tovraks: --scale 8 does not fit the screen's 1024x768; using 1\n"},
      {"3840x2160", {}, 2560, 1920, 4, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.screen) + (c.args.empty() ? "" : " " + c.args[0]));
    Xvfb x(c.screen);
    ASSERT_TRUE(x.ok()) << x.error();
    std::string dir = fresh_dir("window-live-fullscreen");
    std::ofstream(dir + "/const.kor") << "11.48545";
    std::vector<std::string> args = {"--sim", "100n", "--mute", "--virtual-time", "--screenshot", "s.png"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    pid_t pid = start_tovraks(args, dir, {"DISPLAY=" + x.display(), "SDL_VIDEODRIVER="});
    std::string why;
    std::string id = window_of(x, pid, dir, &why);
    ASSERT_FALSE(id.empty()) << why;
    x.xdotool("windowfocus --sync " + id);
    x.xdotool("key 1");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    x.xdotool("key n");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    x.xdotool("key Return");  // stopped: the screen stays as it is
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int w = 0, h = 0;
    std::vector<unsigned> shown = x.capture(id, &w, &h);
    x.xdotool("key End");
    EXPECT_EQ(wait_tovraks(pid, 30), 0) << whole_file(dir + "/err.txt");
    EXPECT_EQ(whole_file(dir + "/err.txt"), c.warning);
    ASSERT_EQ(w, c.w);
    ASSERT_EQ(h, c.h);
    std::vector<int> screen = read_screenshot(dir + "/s.png");
    ASSERT_EQ(screen.size(), size_t(kScreenWidth) * kScreenHeight);
    std::string diff;
    for (int wy = 0; wy < h && diff.empty(); ++wy)
      for (int wx = 0; wx < w && diff.empty(); ++wx) {
        int sx = (wx - c.x) / c.scale, sy = (wy - c.y) / c.scale;
        bool inside = wx >= c.x && wy >= c.y && sx < kScreenWidth && sy < kScreenHeight;
        unsigned want = rgb_of(inside ? screen[size_t(sy) * kScreenWidth + sx] : 0);
        if (shown[size_t(wy) * w + wx] != want)
          diff = "first pixel difference at x=" + std::to_string(wx) + ", y=" + std::to_string(wy);
      }
    EXPECT_EQ(diff, "");
  }
}

// With a modelled clock the key script's pauses are jumps, here taken at
// the stopped meter's key wait; meanwhile the window's events are still its
// own thread's to handle. The test build
// stops the program at any SDL call off that thread, so a run that ends
// with End typed in the window, status 0 and nothing on standard error had
// every SDL call on the main thread.
TEST(WindowLive, VirtualTimeWithAScriptAndTypedKeysKeepsSdlOnTheWindowsThread) {
  Xvfb x;
  ASSERT_TRUE(x.ok()) << x.error();
  std::string dir = fresh_dir("window-live-virtual");
  std::ofstream(dir + "/const.kor") << "11.48545";
  pid_t pid = start_tovraks({"--sim", "100n", "--mute", "--virtual-time", "--keys", "1 n Enter +1s F2 +1s F5 +1s F1"},
                            dir, {"DISPLAY=" + x.display(), "SDL_VIDEODRIVER="});
  std::string why;
  std::string id = window_of(x, pid, dir, &why);
  ASSERT_FALSE(id.empty()) << why;
  x.xdotool("windowfocus --sync " + id);
  for (const char* key : {"F1", "F2", "F5"}) {
    x.xdotool(std::string("key ") + key);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  x.xdotool("key End");
  EXPECT_EQ(wait_tovraks(pid, 30), 0) << whole_file(dir + "/err.txt");
  EXPECT_EQ(whole_file(dir + "/err.txt"), "");
}
