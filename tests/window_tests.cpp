// The real window under a private X server: what it shows, the keys typed
// into it, its close, and a whole run of the program worked from xdotool.
#include <SDL.h>
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/bios/bios.h"
#include "platform/graphics/graph.h"
#include "platform/graphics/surface.h"
#include "platform/host/platform.h"
#include "platform/lifecycle/lifecycle.h"
#include "tests/indicator_support.h"
#include "tests/test_support.h"
#include "tests/window_support.h"

namespace {

// Big enough for the window at scale 2.
class Window : public testing::Test {
 protected:
  static void SetUpTestSuite() { x_ = new Xvfb("1600x1200"); }
  static void TearDownTestSuite() {
    delete x_;
    x_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(x_->ok()) << x_->error();
    setenv("DISPLAY", x_->display().c_str(), 1);
    unsetenv("SDL_VIDEODRIVER");
  }
  // Sets up for a window and opens it.
  void open_window(int scale, bool virtual_time = true) {
    PlatformConfig c;
    c.com1 = c.com2 = "sim:100n";
    c.mute = true;
    c.virtual_time = virtual_time;
    c.scale = scale;
    std::string err;
    ASSERT_TRUE(platform_setup(c, &err)) << err;
    int driver = 0, mode = 0;
    initgraph(&driver, &mode, "");
    ASSERT_EQ(graphresult(), grOk) << grapherrormsg(graphresult());
    id_ = x_->find_window("tovraks", 15, [] { delay(0); });
    ASSERT_FALSE(id_.empty()) << "no window titled tovraks";
  }
  // The next key typed into the window, or -1 after a few seconds.
  static int next_key() {
    auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
      if (bioskey(1)) return bioskey(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }
  static Xvfb* x_;
  std::string id_;
};
Xvfb* Window::x_ = nullptr;

std::string rgb_text(unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%06X", v);
  return buf;
}

// Empty when the window shows the screen at scale; else the first
// difference, seen against expected.
std::string window_difference(const Xvfb& xvfb, const std::string& id, int scale) {
  int w = 0, h = 0;
  std::vector<unsigned> shown = xvfb.capture(id, &w, &h);
  if (w != kScreenWidth * scale || h != kScreenHeight * scale)
    return "window is " + std::to_string(w) + "x" + std::to_string(h) + ", expected " +
           std::to_string(kScreenWidth * scale) + "x" + std::to_string(kScreenHeight * scale);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      Rgb p = kPalette[getpixel(x / scale, y / scale)];
      unsigned want = unsigned(p.r) << 16 | unsigned(p.g) << 8 | p.b;
      if (shown[size_t(y) * w + x] != want)
        return "first pixel difference at x=" + std::to_string(x) + ", y=" + std::to_string(y) + ": seen " +
               rgb_text(shown[size_t(y) * w + x]) + ", expected " + rgb_text(want);
    }
  return "";
}

// The frame trace's lines: CLOCK_REALTIME ns and the screen's generation.
struct TracedFrame {
  long long realtime_ns;
  unsigned long long generation;
};
std::vector<TracedFrame> read_trace(const std::string& path) {
  std::vector<TracedFrame> frames;
  std::ifstream in(path);
  TracedFrame f;
  while (in >> f.realtime_ns >> f.generation) frames.push_back(f);
  return frames;
}

long long realtime_ns() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

}  // namespace

TEST_F(Window, ShowsTheScreenScaledByWholePixelsInThePalettesColours) {
  open_window(0);  // 1600x1200 fits scale 2, the largest allowed
  // Every colour, one-pixel details at the corners and a line.
  for (int c = 0; c < 16; ++c)
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 20; ++x) putpixel(100 + 20 * c + x, 200 + y, c);
  putpixel(0, 0, 15);
  putpixel(639, 479, 14);
  putpixel(1, 0, 4);
  setcolor(12);
  line(10, 400, 600, 410);
  delay(0);  // a wait presents
  std::vector<unsigned> shown;
  int w = 0, h = 0;
  std::string diff;
  for (int attempt = 0; attempt < 50; ++attempt) {
    shown = x_->capture(id_, &w, &h);
    diff.clear();
    if (w != 1280 || h != 960) {
      diff = "window is " + std::to_string(w) + "x" + std::to_string(h) + ", expected 1280x960";
    } else {
      for (int y = 0; y < h && diff.empty(); ++y)
        for (int x = 0; x < w && diff.empty(); ++x) {
          Rgb p = kPalette[getpixel(x / 2, y / 2)];
          unsigned want = unsigned(p.r) << 16 | unsigned(p.g) << 8 | p.b;
          if (shown[size_t(y) * w + x] != want)
            diff = "first pixel difference at x=" + std::to_string(x) + ", y=" + std::to_string(y) +
                   ": seen " + rgb_text(shown[size_t(y) * w + x]) + ", expected " + rgb_text(want);
        }
    }
    if (diff.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    delay(0);
  }
  EXPECT_EQ(diff, "");
  closegraph();
}

TEST_F(Window, KeysTypedIntoItArriveAsTheLayoutTypesThem) {
  open_window(1);
  x_->xdotool("windowfocus --sync " + id_);
  struct Case {
    const char* xkey;
    int code;
  };
  auto type_all = [this](const char* layout, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      x_->xdotool(std::string("key ") + c.xkey);
      int code = next_key();
      char seen[16];
      std::snprintf(seen, sizeof seen, "0x%04X", code);
      char want[16];
      std::snprintf(want, sizeof want, "0x%04X", c.code);
      EXPECT_STREQ(seen, want) << layout << ": " << c.xkey;
    }
  };
  type_all("us", {{"1", 0x0231},          {"2", 0x0332},       {"shift+comma", 0x333C}, {"period", 0x342E},
                  {"shift+period", 0x343E}, {"Return", 0x1C0D}, {"KP_Enter", 0x1C0D},   {"F1", 0x3B00},
                  {"F5", 0x3F00},         {"ctrl+F1", 0x5E00},  {"alt+n", 0x3100},      {"End", 0x4F00},
                  {"y", 0x1579},          {"shift+y", 0x1559},  {"Escape", 0x011B}});
  // A German layout puts y where a US keyboard has z, and < and > on a key of
  // their own beside left Shift: the characters count, as a German DOS
  // keyboard driver gave them; function keys, Enter and End stay by position.
  ASSERT_EQ(std::system(("setxkbmap -display " + x_->display() + " de").c_str()), 0) << "setxkbmap de";
  type_all("de", {{"y", 0x1579},       {"Y", 0x1559},      {"z", 0x2C7A},      {"n", 0x316E},
                  {"1", 0x0231},       {"2", 0x0332},      {"comma", 0x332C},  {"period", 0x342E},
                  {"less", 0x333C},    {"greater", 0x343E}, {"semicolon", 0x273B},
                  {"Return", 0x1C0D},  {"F1", 0x3B00},     {"ctrl+F1", 0x5E00}, {"End", 0x4F00}});
  // A layout of other letters (Russian): the Latin-less keys by position.
  ASSERT_EQ(std::system(("setxkbmap -display " + x_->display() + " ru").c_str()), 0) << "setxkbmap ru";
  type_all("ru", {{"Cyrillic_en", 0x1579}, {"1", 0x0231}, {"F2", 0x3C00}});
  std::system(("setxkbmap -display " + x_->display() + " us").c_str());
  closegraph();
}

TEST_F(Window, ClosingItRunsTheQuitHandler) {
  for (bool whole_program : {false, true}) {
    EXPECT_EXIT(
        {
          open_window(1);
          set_quit_handler([] {
            std::fprintf(stderr, "quit");
            exit_program(7);
          });
          SDL_Event e{};
          if (whole_program) {
            e.type = SDL_QUIT;
          } else {
            e.type = SDL_WINDOWEVENT;
            e.window.event = SDL_WINDOWEVENT_CLOSE;
          }
          SDL_PushEvent(&e);
          delay(0);
          std::exit(1);
        },
        testing::ExitedWithCode(7), "quit")
        << (whole_program ? "SDL_QUIT" : "window close");
  }
}

// A whole run: the port prompt answered, measuring, End, all typed into the
// window; on the screen size the description of the window names.
TEST(WindowRun, ThePortPromptMeasuringAndEndFromTheKeyboard) {
  Xvfb x("1024x768");
  ASSERT_TRUE(x.ok()) << x.error();
  std::string dir = fresh_dir("window-run");
  std::ofstream(dir + "/const.kor") << "11.48545";
  pid_t pid = start_tovraks({"--sim", "100n", "--virtual-time", "--mute", "--screenshot", "s.png"}, dir,
                            {"DISPLAY=" + x.display(), "SDL_VIDEODRIVER="});
  std::string id = x.find_window("tovraks");
  ASSERT_FALSE(id.empty()) << whole_file(dir + "/err.txt");
  std::string geometry = x.xdotool("getwindowgeometry " + id);
  EXPECT_NE(geometry.find("640x480"), std::string::npos) << "1024x768 fits only scale 1: " << geometry;

  // Waiting at the port prompt it sleeps on the window's events.
  auto cpu = [pid] {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::istringstream rest(s.substr(s.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
      if (i == 14 || i == 15) ticks += std::stol(field);
    return static_cast<double>(ticks) / sysconf(_SC_CLK_TCK);
  };
  double before = cpu();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT(cpu() - before, 0.3) << "a meter waiting for a key must not spin";

  x.xdotool("windowfocus --sync " + id);
  x.xdotool("key 1");  // COM1
  x.xdotool("key n");  // no calibration
  std::this_thread::sleep_for(std::chrono::milliseconds(800));  // measuring
  x.xdotool("key End");
  EXPECT_EQ(wait_tovraks(pid, 30), 0) << whole_file(dir + "/err.txt");
  std::vector<int> picture = read_screenshot(dir + "/s.png");
  ASSERT_EQ(picture.size(), 640u * 480u);
  EXPECT_EQ(indicator_text(picture), "0.100") << "100 nF in microfarads";
  EXPECT_EQ(whole_file(dir + "/const.kor"), "11.48545");
}

// After the first frame only changed rows are converted and sent: changes at
// the top, in the middle and in the last row all reach the window, at scale 2
// and at 1, and nothing else moves.
// Each scale in a process of its own: the program opens its window once.
class WindowAtScale : public Window, public testing::WithParamInterface<int> {};

TEST_P(WindowAtScale, LaterChangesReachTheWindowWhereverTheyAre) {
  const int scale = GetParam();
  open_window(scale);
  for (int y = 0; y < kScreenHeight; ++y)
    for (int x = 0; x < kScreenWidth; ++x) putpixel(x, y, (x / 32 + y / 24) & 15);
  delay(0);
  putpixel(0, 0, 15);
  for (int y = 194; y < 244; ++y)
    for (int x = 173; x < 278; ++x) putpixel(x, y, 14);
  putpixel(639, 479, 4);
  putpixel(320, 479, 1);
  delay(0);
  std::string diff;
  for (int attempt = 0; attempt < 50; ++attempt) {
    diff = window_difference(*x_, id_, scale);
    if (diff.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    delay(0);
  }
  EXPECT_EQ(diff, "");
  closegraph();
}

INSTANTIATE_TEST_SUITE_P(Scales, WindowAtScale, testing::Values(2, 1));

// TOVRAKS_FRAME_TRACE gets one line per presented frame: when (CLOCK_REALTIME
// ns) and which screen generation; an unchanged screen presents nothing.
TEST_F(Window, FrameTraceNamesEachPresentedFrame) {
  std::string path = fresh_dir("frame-trace") + "/frames.txt";
  setenv("TOVRAKS_FRAME_TRACE", path.c_str(), 1);
  long long before = realtime_ns();
  open_window(1);
  unsetenv("TOVRAKS_FRAME_TRACE");
  putpixel(5, 5, 12);
  delay(0);
  delay(0);  // nothing changed: no frame
  std::uint64_t drawn = surface_generation();
  closegraph();
  long long after = realtime_ns();
  std::vector<TracedFrame> frames = read_trace(path);
  ASSERT_EQ(frames.size(), 2u) << "the first frame and the one after the change, in " << whole_file(path);
  EXPECT_EQ(frames[1].generation, drawn);
  EXPECT_LT(frames[0].generation, frames[1].generation);
  for (const TracedFrame& f : frames) {
    EXPECT_GE(f.realtime_ns, before);
    EXPECT_LE(f.realtime_ns, after);
  }
}

// A wait on the real clock longer than a frame keeps the window alive: what
// was drawn before it is presented during it and it still ends no earlier
// than asked. A short wait leaves events alone.
TEST_F(Window, LongWaitsPresentAndAnswerTheWindowShortOnesDoNot) {
  std::string path = fresh_dir("long-wait") + "/frames.txt";
  setenv("TOVRAKS_FRAME_TRACE", path.c_str(), 1);
  open_window(1, false);
  unsetenv("TOVRAKS_FRAME_TRACE");

  SDL_Event quit{};
  quit.type = SDL_QUIT;
  SDL_PushEvent(&quit);
  wait_until_ns(clock_ns() + 5000000);  // 5 ms: less than a frame
  EXPECT_EQ(SDL_PeepEvents(&quit, 1, SDL_PEEKEVENT, SDL_QUIT, SDL_QUIT), 1)
      << "a short wait must not handle window events";
  SDL_FlushEvent(SDL_QUIT);

  putpixel(7, 7, 9);
  std::uint64_t drawn = surface_generation();
  std::uint64_t deadline = clock_ns() + 300000000;  // 300 ms
  wait_until_ns(deadline);
  EXPECT_GE(clock_ns(), deadline);
  bool presented = false;
  for (const TracedFrame& f : read_trace(path)) presented |= f.generation == drawn;
  EXPECT_TRUE(presented) << "the change drawn before the wait was not presented during it";
  closegraph();
}

// The close during a long wait, in a process that opens its window once.
TEST_F(Window, ACloseDuringALongWaitRunsTheQuitHandler) {
  EXPECT_EXIT(
      {
        open_window(1, false);
        set_quit_handler([] {
          std::fprintf(stderr, "quit");
          exit_program(7);
        });
        SDL_Event e{};
        e.type = SDL_QUIT;
        SDL_PushEvent(&e);
        wait_until_ns(clock_ns() + 20000000000ULL);  // 20 s, as after an over-range count
        std::exit(1);
      },
      testing::ExitedWithCode(7), "quit")
      << "a close during a long wait must run the quit handler";
}

// Any size the window is given, the picture is the largest whole scale that
// fits, centred on black, and a window smaller than the screen shows its
// middle without a write outside the window. The sizes have no window
// manager to enforce the minimum, as a user's tiling desktop may not.
TEST(WindowResize, EverySizeShowsTheLargestWholeScaleCentred) {
  Xvfb x("3840x2160");
  ASSERT_TRUE(x.ok()) << x.error();
  setenv("DISPLAY", x.display().c_str(), 1);
  unsetenv("SDL_VIDEODRIVER");
  PlatformConfig c;
  c.com1 = c.com2 = "sim:100n";
  c.mute = c.virtual_time = true;
  c.scale = 1;
  std::string err;
  ASSERT_TRUE(platform_setup(c, &err)) << err;
  int driver = 0, mode = 0;
  initgraph(&driver, &mode, "");
  ASSERT_EQ(graphresult(), grOk) << grapherrormsg(graphresult());
  std::string id = x.find_window("tovraks", 15, [] { delay(0); });
  ASSERT_FALSE(id.empty());
  // Edges and corners in colours of their own, so a misplaced or cut
  // picture shows.
  for (int y = 0; y < kScreenHeight; ++y)
    for (int xx = 0; xx < kScreenWidth; ++xx) putpixel(xx, y, 1 + (xx / 40 + y / 40) % 7);
  for (int xx = 0; xx < kScreenWidth; ++xx) putpixel(xx, 0, 15), putpixel(xx, kScreenHeight - 1, 14);
  for (int y = 0; y < kScreenHeight; ++y) putpixel(0, y, 12), putpixel(kScreenWidth - 1, y, 10);
  struct Case {
    int w, h, scale, x, y;
  } cases[] = {{64, 64, 1, -288, -208}, {300, 200, 1, -170, -140}, {1000, 700, 1, 180, 110},
               {3840, 2160, 4, 640, 120}, {640, 480, 1, 0, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.w) + "x" + std::to_string(k.h));
    x.xdotool("windowmove " + id + " 0 0");
    x.xdotool("windowsize " + id + " " + std::to_string(k.w) + " " + std::to_string(k.h));
    std::string diff = "never captured";
    for (int attempt = 0; attempt < 100 && !diff.empty(); ++attempt) {
      delay(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      delay(0);
      int w = 0, h = 0;
      std::vector<unsigned> shown = x.capture(id, &w, &h);
      if (w != k.w || h != k.h) {
        diff = "window is " + std::to_string(w) + "x" + std::to_string(h);
        continue;
      }
      diff.clear();
      for (int wy = 0; wy < h && diff.empty(); ++wy)
        for (int wx = 0; wx < w && diff.empty(); ++wx) {
          int sx = wx - k.x, sy = wy - k.y;
          int index = sx >= 0 && sy >= 0 ? getpixel(sx / k.scale, sy / k.scale) : -1;
          Rgb p = kPalette[index < 0 ? 0 : index];
          unsigned want = unsigned(p.r) << 16 | unsigned(p.g) << 8 | p.b;
          if (shown[size_t(wy) * w + wx] != want)
            diff = "first pixel difference at x=" + std::to_string(wx) + ", y=" + std::to_string(wy) + ": seen " +
                   rgb_text(shown[size_t(wy) * w + wx]) + ", expected " + rgb_text(want);
        }
    }
    EXPECT_EQ(diff, "");
  }
  closegraph();
}
