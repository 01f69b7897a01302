// Every look the program shows reaches the window and the web page, for as
// long as it was drawn for, whatever the measuring cycle's length: the
// pressed calibration button's 10 ms, the calibration's bar step by step,
// a command's look right after it. The window is read on a timer (a small
// rectangle every 2 ms), the page as a plain event-stream client that
// decodes every frame it is sent. Each run is the built program on a
// simulated probe, under a private Xvfb when it has a window.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "calib/calib.h"
#include "platform/graphics/graph.h"
#include "platform/graphics/surface.h"
#include "tests/test_support.h"
#include "tests/window_support.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

unsigned rgb_of(int index) {
  const Rgb& p = kPalette[index];
  return unsigned(p.r) << 16 | unsigned(p.g) << 8 | p.b;
}

// A rectangle of the screen, and the look sought in it: some pixel of
// colour `colour` (the pressed button's light red label).
struct Area {
  int x, y, w, h;
};
constexpr Area kCalibLabel{174, 314, 48, 8};  // "Калибр", light red while pressed
constexpr Area kF2Label{349, 214, 16, 8};     // "F2", light red while engaged

bool has_colour(const std::vector<unsigned>& rgb, unsigned colour) {
  for (unsigned p : rgb)
    if (p == colour) return true;
  return false;
}

bool screen_has(const std::vector<int>& screen, const Area& a, int colour) {
  if (screen.size() != size_t(kScreenWidth) * kScreenHeight) return false;
  for (int y = a.y; y < a.y + a.h; ++y)
    for (int x = a.x; x < a.x + a.w; ++x)
      if (screen[size_t(y) * kScreenWidth + x] == colour) return true;
  return false;
}

// Green blocks of the calibration's bar (row 240, x 178 to 463); -1 when
// the calibration's window is not on the screen (its light grey frame).
int bar_length(const std::vector<int>& screen) {
  if (screen.size() != size_t(kScreenWidth) * kScreenHeight) return -1;
  if (screen[size_t(230) * kScreenWidth + 170] != kLightGrey) return -1;
  int lit = 0;
  for (int x = 178; x < 464; ++x) lit += screen[size_t(240) * kScreenWidth + x] == kLightGreen;
  return lit;
}

// Times a look was seen to begin (rising edges of a true/false series).
struct Episodes {
  bool on = false;
  std::vector<double> starts;  // seconds on the test's clock
  void see(bool now, double at) {
    if (now && !on) starts.push_back(at);
    on = now;
  }
};

std::string base64_decode(const std::string& in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned bits = 0;
  int have = 0;
  for (char c : in) {
    const int v = value(c);
    if (v < 0) continue;
    bits = bits << 6 | unsigned(v);
    have += 6;
    if (have >= 8) {
      have -= 8;
      out.push_back(static_cast<char>((bits >> have) & 0xFF));
    }
  }
  return out;
}

// A plain client of the page's event stream on loopback: every frame it is
// sent, decoded to palette indices, and every status event's state word,
// each with its arrival time. Reads on a thread of its own until stopped
// or timeout_s has passed.
class PageWatch {
 public:
  using OnFrame = std::function<void(const std::vector<int>& screen, double at)>;
  PageWatch(int port, const std::string& dir, Clock::time_point origin, OnFrame on_frame,
            double timeout_s = 90)
      : dir_(dir), origin_(origin), on_frame_(std::move(on_frame)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      error_ = "cannot connect to the page on port " + std::to_string(port);
      return;
    }
    const std::string request =
        "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
    if (write(fd_, request.data(), request.size()) != ssize_t(request.size()))
      error_ = "cannot send the request";
    reader_ = std::thread([this, timeout_s] { read_events(timeout_s); });
  }
  ~PageWatch() { stop(); }
  void stop() {
    stopping_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  const std::string& error() const { return error_; }
  int frames() const { return frames_; }
  // State words in the order the status events gave them, with their times.
  std::vector<std::pair<double, std::string>> states() {
    std::lock_guard<std::mutex> hold(lock_);
    return states_;
  }

 private:
  void read_events(double timeout_s) {
    std::string buf, event;
    const auto start = Clock::now();
    char chunk[65536];
    while (!stopping_ && seconds_since(start) < timeout_s) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) return;
      buf.append(chunk, size_t(n));
      for (size_t eol; (eol = buf.find('\n')) != std::string::npos;) {
        std::string line = buf.substr(0, eol);
        buf.erase(0, eol + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("event: ", 0) == 0) event = line.substr(7);
        if (line.rfind("data: ", 0) != 0) continue;
        const double at = std::chrono::duration<double>(Clock::now() - origin_).count();
        if (event == "frame") frame(line.substr(6), at);
        if (event == "status") status(line.substr(6), at);
      }
    }
  }
  void frame(const std::string& data, double at) {
    // "SEQ DRAWN_MS BASE64"
    const size_t second = data.find(' ', data.find(' ') + 1);
    if (second == std::string::npos) return;
    const std::string path = dir_ + "/page-frame.png";
    std::ofstream(path, std::ios::binary) << base64_decode(data.substr(second + 1));
    const std::vector<int> screen = read_screenshot(path);
    ++frames_;
    on_frame_(screen, at);
  }
  void status(const std::string& json, double at) {
    std::smatch m;
    static const std::regex state("\"state\":\"([A-Z]*)\"");
    if (!std::regex_search(json, m, state)) return;
    std::lock_guard<std::mutex> hold(lock_);
    if (states_.empty() || states_.back().second != m[1]) states_.push_back({at, m[1]});
  }

  std::string dir_;
  Clock::time_point origin_;
  OnFrame on_frame_;
  int fd_ = -1;
  std::string error_;
  std::thread reader_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> frames_{0};
  std::mutex lock_;
  std::vector<std::pair<double, std::string>> states_;
};

std::string joined(const std::vector<double>& v) {
  std::string s;
  char b[32];
  for (double x : v) {
    std::snprintf(b, sizeof b, "%.3f ", x);
    s += b;
  }
  return s;
}

}  // namespace

// ',' typed while measuring gives the left calibration button and "Калибр"
// their pressed look for 10 ms. Each comes right after a range key that
// changed the picture (a frame shown a moment before the press). At 100 nF
// the cycles are short; at 220 uF a count lasts seconds and both keys wait
// for its end. Either way each press is seen in the window and on the
// page, once each, and the factor has every trim.
TEST(LooksLive, EveryPressOfACalibrationKeyIsSeenInTheWindowAndOnThePage) {
  struct Case {
    const char* probe;
    std::vector<const char*> ranges;  // typed before each press
    const char* every;                // between presses: a cycle or more
  } cases[] = {{"100n", {"F2", "F4", "F5", "F4", "F3"}, "+400ms"},
               {"220u", {"F2", "F4", "F3"}, "+6500ms"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.probe);
    Xvfb x("1024x768");
    ASSERT_TRUE(x.ok()) << x.error();
    const std::string dir = fresh_dir(std::string("looks-live-press-") + c.probe);
    std::ofstream(dir + "/const.kor") << "11.48545";
    const int presses = static_cast<int>(c.ranges.size());
    std::string keys = "1 n +1500ms";
    for (const char* range : c.ranges) keys += std::string(" ") + range + " , " + c.every;
    keys += " End";
    const pid_t pid = start_tovraks(
        {"--sim", c.probe, "--mute", "--scale", "1", "--web", "127.0.0.1:0", "--keys", keys}, dir,
        {"DISPLAY=" + x.display(), "SDL_VIDEODRIVER="});
    const std::string id = x.find_window("tovraks", 30);
    ASSERT_FALSE(id.empty()) << "no window: " << whole_file(dir + "/err.txt");
    const int port = listening_port(dir, "web");
    ASSERT_NE(port, 0) << whole_file(dir + "/err.txt");
    const auto origin = Clock::now();
    std::mutex page_lock;
    Episodes page;
    PageWatch watch(port, dir, origin, [&](const std::vector<int>& screen, double at) {
      std::lock_guard<std::mutex> hold(page_lock);
      page.see(screen_has(screen, kCalibLabel, kLightRed), at);
    });
    ASSERT_EQ(watch.error(), "");
    AreaWatch label(x, id, kCalibLabel.x, kCalibLabel.y, kCalibLabel.w, kCalibLabel.h);
    ASSERT_TRUE(label.ok());
    Episodes window;
    int looks = 0;
    int raw = 0;
    while (waitpid(pid, &raw, WNOHANG) == 0 && seconds_since(origin) < 90) {
      const std::vector<unsigned> shown = label.look();
      if (!shown.empty()) {
        ++looks;
        window.see(has_colour(shown, rgb_of(kLightRed)), seconds_since(origin));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    watch.stop();
    ASSERT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << whole_file(dir + "/err.txt");
    EXPECT_EQ(static_cast<int>(window.starts.size()), presses)
        << "pressed looks seen in the window at " << joined(window.starts) << "(" << looks
        << " looks)";
    EXPECT_EQ(static_cast<int>(page.starts.size()), presses)
        << "pressed looks seen on the page at " << joined(page.starts) << "(" << watch.frames()
        << " frames)";
    std::printf(
        "%s: pressed look seen %zu of %d in the window (%d looks), %zu of %d on the page (%d frames)\n",
        c.probe, window.starts.size(), presses, looks, page.starts.size(), presses, watch.frames());
    double factor = 11.48545;
    for (int n = 0; n < presses; ++n) factor = factor + factor / 10000;
    EXPECT_EQ(kor_parse(whole_file(dir + "/const.kor")), kor_parse(general_notation(factor, 13)))
        << "the factor file: " << whole_file(dir + "/const.kor");
  }
}

// No factor on file: the help page, then, once a key closes it, the
// calibration's 283 steps. The page is shown them as the window would be:
// the help page, its close, the bar growing a step at a time; and from the
// calibration's first frame the state word (the page's and SCPI's) says
// CALIBRATING, not HELP.
TEST(LooksLive, ThePageSeesTheCalibrationStepByStepAndItsStateFromTheStart) {
  const std::string dir = fresh_dir("looks-live-calibration");
  const pid_t pid =
      start_tovraks({"--sim", "100n", "--mute", "--headless", "--web", "127.0.0.1:0", "--scpi",
                     "127.0.0.1:0", "--keys", "1 +1500ms Enter +17s Enter +500ms End"},
                    dir);
  const int port = listening_port(dir, "web");
  ASSERT_NE(port, 0) << whole_file(dir + "/err.txt");
  const int scpi = listening_port(dir, "scpi");
  ASSERT_NE(scpi, 0) << whole_file(dir + "/err.txt");
  const auto origin = Clock::now();
  std::mutex lock;
  std::vector<int> lengths;  // of each frame: -1 without the calibration's window
  double first_calibration_at = -1;
  PageWatch watch(port, dir, origin, [&](const std::vector<int>& screen, double at) {
    std::lock_guard<std::mutex> hold(lock);
    lengths.push_back(bar_length(screen));
    if (lengths.back() >= 0 && first_calibration_at < 0) first_calibration_at = at;
  });
  ASSERT_EQ(watch.error(), "");
  // Asked as soon as the calibration's first frame is seen.
  std::string asked;
  while (asked.empty() && seconds_since(origin) < 30) {
    bool seen;
    {
      std::lock_guard<std::mutex> hold(lock);
      seen = first_calibration_at >= 0 && lengths.back() < 20;
    }
    if (seen) asked = LoopbackLines(scpi).ask("SYST:STAT?");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(wait_tovraks(pid, 60), 0) << whole_file(dir + "/err.txt");
  watch.stop();
  EXPECT_EQ(asked, "CALIBRATING") << "SYST:STAT? early in the calibration";

  std::lock_guard<std::mutex> hold(lock);
  // The help page came first, then the calibration's window, empty or with
  // its first step; the bar never shrank, and reached its 283 positions'
  // last block (2 pixels each step, 284 lit pixels at the end).
  ASSERT_FALSE(lengths.empty());
  EXPECT_EQ(lengths.front(), -1) << "the first frames are the help page's";
  int steps_seen = 0, last = -1;
  bool shrank = false;
  for (int l : lengths) {
    if (l < 0) {
      if (last >= 0) break;  // the panel after the calibration
      continue;
    }
    if (l < last) shrank = true;
    if (l > last) ++steps_seen;
    last = l;
  }
  EXPECT_FALSE(shrank);
  EXPECT_EQ(last, 284) << "the bar's end was not seen";
  // Every one of the 283 steps is handed to the page; a client that falls
  // behind for a moment (a loaded machine) is sent the newest, so a few may
  // be missed, never most (before, the page saw the bar once, at the end).
  EXPECT_GE(steps_seen, 200) << "distinct bar lengths seen";
  std::printf("calibration: %d of 284 bar lengths seen on the page in %zu frames\n", steps_seen,
              lengths.size());
  // The page's state word, in order: the help page, then the calibration
  // from the calibration's first frame on.
  const auto states = watch.states();
  std::string said;
  for (const auto& [at, s] : states) said += s + " ";
  double calibrating_at = -1;
  for (const auto& [at, s] : states)
    if (s == "CALIBRATING") calibrating_at = at;
  ASSERT_GE(calibrating_at, 0) << "states: " << said;
  EXPECT_NE(said.find("HELP CALIBRATING"), std::string::npos) << said;
  // Within a second of the first frame: the calibration lasts 15 s, and
  // before, the word came at its end.
  EXPECT_LT(calibrating_at - first_calibration_at, 1.0) << "the page said CALIBRATING late: " << said;
}

// F2 typed in the window during a long count (100 uF): the window shows it
// engaged right after the count ends, and the page within 100 ms of the
// window, not at the next count's end.
TEST(LooksLive, ACommandsLookReachesThePageWithinATenthOfASecondOfTheWindow) {
  Xvfb x("1024x768");
  ASSERT_TRUE(x.ok()) << x.error();
  const std::string dir = fresh_dir("looks-live-f2");
  std::ofstream(dir + "/const.kor") << "11.48545";
  const pid_t pid =
      start_tovraks({"--sim", "100u", "--mute", "--scale", "1", "--web", "127.0.0.1:0"}, dir,
                    {"DISPLAY=" + x.display(), "SDL_VIDEODRIVER="});
  const std::string id = x.find_window("tovraks", 30);
  ASSERT_FALSE(id.empty()) << "no window: " << whole_file(dir + "/err.txt");
  const int port = listening_port(dir, "web");
  ASSERT_NE(port, 0) << whole_file(dir + "/err.txt");
  x.xdotool("windowfocus --sync " + id);
  x.xdotool("key 1");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  x.xdotool("key n");
  const auto origin = Clock::now();
  std::mutex lock;
  Episodes page;
  PageWatch watch(port, dir, origin, [&](const std::vector<int>& screen, double at) {
    std::lock_guard<std::mutex> hold(lock);
    page.see(screen_has(screen, kF2Label, kLightRed), at);
  });
  ASSERT_EQ(watch.error(), "");
  AreaWatch f2(x, id, kF2Label.x, kF2Label.y, kF2Label.w, kF2Label.h);
  ASSERT_TRUE(f2.ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // inside a count
  x.xdotool("key F2");
  Episodes window;
  while (window.starts.empty() && seconds_since(origin) < 30) {
    const std::vector<unsigned> shown = f2.look();
    if (!shown.empty()) window.see(has_colour(shown, rgb_of(kLightRed)), seconds_since(origin));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The page gets its chance for a second more.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  watch.stop();
  kill(pid, SIGTERM);
  EXPECT_EQ(wait_tovraks(pid, 20), 0) << whole_file(dir + "/err.txt");
  ASSERT_EQ(window.starts.size(), 1u) << "F2 never showed in the window";
  std::lock_guard<std::mutex> hold(lock);
  ASSERT_FALSE(page.starts.empty())
      << "F2 never showed on the page (" << watch.frames() << " frames)";
  const double late = page.starts.front() - window.starts.front();
  std::printf("F2 on the page %.1f ms after the window\n", late * 1000);
  EXPECT_LT(late, 0.1) << "the page showed F2 late";
}
