// The desktop's port chooser (--desktop): shown before the port prompt when
// a start from the menu has no ports to go by, worked with the keyboard and
// the mouse in a real window (a private Xvfb, xdotool), and remembered. The
// chooser's list is the test's own (TOVRAKS_CHOOSER_PORTS): simulated probes
// only, never this machine's ports.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/graphics/graph.h"
#include "platform/graphics/surface.h"
#include "tests/test_support.h"
#include "tests/window_support.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

unsigned rgb_of(int index) {
  const Rgb& p = kPalette[index];
  return unsigned(p.r) << 16 | unsigned(p.g) << 8 | p.b;
}

// The chooser's rows: 16 pixels each from y 88, the highlight cyan across
// x 24 to 615.
constexpr int kRowsTop = 88, kRowHeight = 16;
int row_middle(int row) { return kRowsTop + row * kRowHeight + kRowHeight / 2; }

struct Screen {
  std::vector<unsigned> pixels;
  int w = 0, h = 0;
  unsigned at(int x, int y) const { return pixels[size_t(y) * w + x]; }
  bool whole() const { return w == kScreenWidth && h == kScreenHeight; }
  // The row the highlight is on, or -1.
  int highlighted() const {
    for (int row = 0; row < 20; ++row)
      if (at(20, row_middle(row)) == rgb_of(kBlack) && at(26, row_middle(row)) == rgb_of(kCyan) &&
          at(610, row_middle(row)) == rgb_of(kCyan))
        return row;
    return -1;
  }
  // White text in the port prompt's line (y 275 to 282, x 140 to 499).
  bool prompt_shown() const {
    for (int y = 275; y < 283; ++y)
      for (int x = 140; x < 500; ++x)
        if (at(x, y) == rgb_of(kWhite)) return true;
    return false;
  }
};

// Rig: a private X server, the program in a fresh home with a factor on
// file, on a window at scale 1 (screen pixels are window pixels).
class Chooser : public testing::Test {
 protected:
  // remembered: the remembered ports' file before the start; empty: none.
  void start(const std::vector<std::string>& args, const std::string& offered = "sim:10n sim:47n",
             const std::string& remembered = "") {
    ASSERT_TRUE(x_.ok()) << x_.error();
    dir_ = fresh_dir("chooser");
    home_ = dir_ + "/home";
    fs::create_directories(home_ + "/.config/tovraks");
    if (!remembered.empty()) std::ofstream(home_ + "/.config/tovraks/tovraks.conf") << remembered;
    std::ofstream(dir_ + "/const.kor") << "11.48545";
    std::vector<std::string> all = {"--mute", "--scale", "1"};
    all.insert(all.end(), args.begin(), args.end());
    run_ = std::make_unique<Started>(
        start_tovraks(all, dir_,
                      {"DISPLAY=" + x_.display(), "SDL_VIDEODRIVER=", "HOME=" + home_,
                       "TOVRAKS_CHOOSER_PORTS=" + offered}));
    id_ = x_.find_window("tovraks", 30);
    ASSERT_FALSE(id_.empty()) << "no window: " << whole_file(dir_ + "/err.txt");
    x_.xdotool("windowfocus --sync " + id_);
  }

  std::string conf() const { return whole_file(home_ + "/.config/tovraks/tovraks.conf"); }

  // Polls the window (the picture is presented on a timer, not at each
  // key) until ok holds; the last picture seen either way.
  Screen seen(const std::function<bool(const Screen&)>& ok, double timeout_s = 10) const {
    const auto until = Clock::now() + std::chrono::duration<double>(timeout_s);
    Screen s;
    do {
      s = Screen{};
      s.pixels = x_.capture(id_, &s.w, &s.h);
      if (s.whole() && ok(s)) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (Clock::now() < until);
    return s;
  }

  void click_row(int row) {
    x_.xdotool("mousemove --window " + id_ + " 300 " + std::to_string(row_middle(row)) +
               " click 1");
  }

  // The prompt answered, the factor kept, the run ended with End.
  int finish() {
    x_.xdotool("key 1");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    x_.xdotool("key n");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    x_.xdotool("key End");
    return run_->wait(20);
  }

  Xvfb x_{"800x600"};
  std::string dir_, home_, id_;
  std::unique_ptr<Started> run_;
};

TEST_F(Chooser, KeysChooseCom1ThenCom2ThenThePromptAsEverAndTheyAreRemembered) {
  start({"--desktop"});
  // COM1 first: the highlight on the first row, no prompt yet.
  Screen s = seen([](const Screen& p) { return p.highlighted() == 0; });
  ASSERT_EQ(s.highlighted(), 0) << "no chooser: " << whole_file(dir_ + "/err.txt");
  EXPECT_FALSE(s.prompt_shown());
  x_.xdotool("key Down");
  s = seen([](const Screen& p) { return p.highlighted() == 1; });
  EXPECT_EQ(s.highlighted(), 1);
  x_.xdotool("key Return");  // COM1: sim:47n
  // COM2 next, from the row after COM1's.
  s = seen([](const Screen& p) { return p.highlighted() == 2; });
  EXPECT_EQ(s.highlighted(), 2);
  x_.xdotool("key Up Up");
  s = seen([](const Screen& p) { return p.highlighted() == 0; });
  EXPECT_EQ(s.highlighted(), 0);
  x_.xdotool("key Return");  // COM2: sim:10n
  // Then the port prompt as it always is, on a black screen.
  s = seen([](const Screen& p) { return p.prompt_shown(); });
  EXPECT_TRUE(s.prompt_shown());
  EXPECT_EQ(s.highlighted(), -1);
  EXPECT_EQ(s.at(300, row_middle(0)), rgb_of(kBlack)) << "the chooser is cleared away";
  EXPECT_EQ(conf(),
            "# The ports tovraks starts with; written by --remember, the command line wins.\n"
            "com1=sim:47n\ncom2=sim:10n\n");
  x_.xdotool("key 1");
  // The title names the port measured on.
  EXPECT_FALSE(x_.find_window("tovraks .*COM1 sim:47n", 10).empty())
      << x_.xdotool("getwindowname " + id_);
  x_.xdotool("key n");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  x_.xdotool("key End");
  EXPECT_EQ(run_->wait(20), 0) << whole_file(dir_ + "/err.txt");
  EXPECT_NE(whole_file(dir_ + "/err.txt").find("remembered COM1 sim:47n and COM2 sim:10n"),
            std::string::npos);
}

TEST_F(Chooser, AClickOnARowChoosesIt) {
  start({"--desktop"}, "sim:10n sim:22n sim:47n");
  ASSERT_EQ(seen([](const Screen& p) { return p.highlighted() == 0; }).highlighted(), 0);
  click_row(2);  // COM1: sim:47n, at once
  // COM2's turn: the highlight moves on past COM1's row (the last but two).
  ASSERT_EQ(seen([](const Screen& p) { return p.highlighted() == 3; }).highlighted(), 3);
  click_row(20);  // below the rows: nothing
  click_row(1);   // COM2: sim:22n
  EXPECT_TRUE(seen([](const Screen& p) { return p.prompt_shown(); }).prompt_shown());
  EXPECT_NE(conf().find("com1=sim:47n\ncom2=sim:22n\n"), std::string::npos) << conf();
  EXPECT_EQ(finish(), 0) << whole_file(dir_ + "/err.txt");
}

// Esc leaves the chooser with nothing chosen: the prompt on the ports as
// they were, the remembered ones untouched.
TEST_F(Chooser, EscLeavesThePortsAsTheyWere) {
  const std::string remembered =
      "com1=" + fresh_dir("chooser-gone") + "/usb-unplugged-if00-port0\ncom2=sim:open\n";
  start({"--desktop"}, "sim:10n", remembered);
  ASSERT_EQ(seen([](const Screen& p) { return p.highlighted() == 0; }).highlighted(), 0)
      << "a remembered device gone: the chooser";
  x_.xdotool("key Escape");
  EXPECT_TRUE(seen([](const Screen& p) { return p.prompt_shown(); }).prompt_shown());
  EXPECT_EQ(conf(), remembered);
  // COM2 as remembered: the prompt goes on to it.
  x_.xdotool("key 2");
  EXPECT_FALSE(x_.find_window("tovraks .*COM2 sim:open", 10).empty())
      << x_.xdotool("getwindowname " + id_);
  x_.xdotool("key n");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  x_.xdotool("key End");
  EXPECT_EQ(run_->wait(20), 0) << whole_file(dir_ + "/err.txt");
}

// Which starts show the chooser: from the menu only, and only when nothing
// is remembered or a remembered device is gone.
TEST(ChooserShown, OnlyFromTheMenuWithNothingToGoBy) {
  Xvfb x("800x600");
  ASSERT_TRUE(x.ok()) << x.error();
  const std::string gone = fresh_dir("chooser-cases") + "/usb-unplugged-if00-port0";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* remembered;  // the file's text; nullptr: none
    bool chooser;
  } cases[] = {
      {"the menu, nothing remembered", {"--desktop"}, nullptr, true},
      {"the menu, a remembered device gone", {"--desktop"}, "com1=GONE\ncom2=sim:open\n", true},
      {"the menu, remembered ports there", {"--desktop"}, "com1=sim:1n\ncom2=sim:open\n", false},
      {"a terminal's start, nothing remembered", {"--sim", "1n"}, nullptr, false},
      {"the menu, the command line's ports", {"--desktop", "--sim", "1n"}, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = fresh_dir("chooser-shown"), home = dir + "/home";
    fs::create_directories(home + "/.config/tovraks");
    if (c.remembered) {
      std::string text = c.remembered;
      if (const auto at = text.find("GONE"); at != std::string::npos) text.replace(at, 4, gone);
      std::ofstream(home + "/.config/tovraks/tovraks.conf") << text;
    }
    std::vector<std::string> args = {"--mute", "--scale", "1", "--keys", "+300ms shot:first.png"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Started run(start_tovraks(args, dir,
                              {"DISPLAY=" + x.display(), "SDL_VIDEODRIVER=", "HOME=" + home,
                               "TOVRAKS_CHOOSER_PORTS=sim:10n"}));
    // The screenshot is written at the end: a close request ends the run.
    const std::string id = x.find_window("tovraks", 30);
    ASSERT_FALSE(id.empty()) << whole_file(dir + "/err.txt");
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (!fs::exists(dir + "/first.png") && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(dir + "/first.png")) << whole_file(dir + "/err.txt");
    x.close_request(id);
    run.wait(20);
    const std::vector<int> shot = read_screenshot(dir + "/first.png");
    ASSERT_EQ(shot.size(), size_t(kScreenWidth) * kScreenHeight);
    EXPECT_EQ(shot[size_t(row_middle(0)) * kScreenWidth + 300] == kCyan, c.chooser);
  }
}

}  // namespace
