// Setting the platform up, the readings log, quitting and the program's end.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/automation/reading_log.h"
#include "platform/bios/bios.h"
#include "platform/bios/keyboard.h"
#include "platform/bios/service.h"
#include "platform/graphics/graph.h"
#include "platform/host/platform.h"
#include "platform/lifecycle/lifecycle.h"
#include "tests/test_support.h"
#include "tests/window_support.h"

namespace {

// The common starting point of these tests: both ports on the same simulated 100n, no sound, no
// window, and a clock that delay() moves forward exactly. Tests change only the fields they are
// about.
PlatformConfig quiet() {
  PlatformConfig c;
  c.com1 = c.com2 = "sim:100n";
  c.mute = true;
  c.headless = true;
  c.virtual_time = true;
  return c;
}

// An ASSERT in a helper leaves the helper alone, so after a failed setup the calling test still
// runs on. It may be called again with a changed configuration, which is how the log tests close
// their file.
void setup(const PlatformConfig& c) {
  std::string err;
  ASSERT_TRUE(platform_setup(c, &err)) << err;
}

// getline drops the line ends, so "a\nb" and "a\nb\n" both give two lines, and empty text gives
// none. A test that cares about the last line end must look at the raw text.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

// Status 6 differs both from the default quit's 0 and from the 1 a test body exits with when no
// quit happens, so the status alone tells which path was taken.
void quit_handler_that_says_so() {
  std::fprintf(stderr, "quit handler ran");
  exit_program(6);
}

}  // namespace

TEST(PlatformSetup, RefusesWhatCannotWorkWithOneLineNamingIt) {
  std::string dir = fresh_dir("setup-bad");
  struct Case {
    const char* what;
    // A plain function pointer, which a lambda converts to only when it captures nothing; hence
    // the directory comes in as an argument.
    void (*change)(PlatformConfig&, const std::string& dir);
    std::string named;
  } cases[] = {
      {"port", [](PlatformConfig& c, const std::string&) { c.com2 = "sim:lots"; }, "lots"},
      {"key", [](PlatformConfig& c, const std::string&) { c.keys = "1 F99"; }, "F99"},
      {"tone log", [](PlatformConfig& c, const std::string& d) { c.tone_log = d + "/none/t.txt"; },
       dir + "/none/t.txt"},
      {"reading log", [](PlatformConfig& c, const std::string& d) { c.reading_log = d + "/none/r.csv"; },
       dir + "/none/r.csv"},
  };
  for (const Case& c : cases) {
    // A fresh configuration for each row, so that one bad value is refused by itself and none
    // carries over from the row before.
    PlatformConfig config = quiet();
    c.change(config, dir);
    std::string err;
    EXPECT_FALSE(platform_setup(config, &err)) << c.what;
    EXPECT_NE(err.find(c.named), std::string::npos) << c.what << ": " << err;
    EXPECT_EQ(err.find('\n'), std::string::npos) << c.what << ": " << err;
  }
}

// "2026-12-22T17:20:05.123456Z" as nanoseconds since 1970; -1 when not of that form.
long long utc_ns(const std::string& text) {
  std::tm tm{};
  unsigned micro = 0;
  char z = 0;
  int used = 0;
  // The length and %n together make the form strict, since %2d alone would also take one digit. %n
  // is not counted in the result, so a full match returns 8: six date and time fields, the
  // microseconds and the letter. The sample above has 10+1+8+1+6+1 = 27 characters.
  if (text.size() != 27 ||
      std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6u%c%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &micro, &z, &used) != 8 ||
      z != 'Z' || used != 27)
    return -1;
  // std::tm counts years from 1900 and months from 0: 2026 becomes 126 and December 11.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC whatever the local time zone, where mktime would shift them.
  // Microseconds 123456 add 123456000 ns.
  return static_cast<long long>(timegm(&tm)) * 1000000000LL + micro * 1000LL;
}

TEST(ReadingLog, HeaderThenOneCsvLinePerCycleWhateverTheLocale) {
  std::string path = fresh_dir("reading-log") + "/r.csv";
  PlatformConfig c = quiet();
  c.reading_log = path;
  // Taken before the log is opened and cut to the whole second, so it is a lower bound even for a
  // row written within the same second.
  const long long before_ns = static_cast<long long>(std::time(nullptr)) * 1000000000LL;
  setup(c);
  // Where a locale with a decimal comma is installed, it must not leak in.
  const char* comma_locale = nullptr;
  for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "ru_RU.UTF-8", "de_DE", "ru_RU"})
    if (std::setlocale(LC_ALL, name)) {
      // Kept for the failure message. A name that is not installed leaves the locale as it was, so
      // without any of them the rows are still checked, under the locale already set.
      comma_locale = name;
      break;
    }
  // Four rows, one for each thing that may vary: a plain reading; a mean over two cycles after a
  // pause and with a null; an open input with an empty unit; and an overrange count.
  reading_log_cycle(1149, 1, 1149, 100.03, "nF", ReadingStatus::ok);
  delay(1500);
  // Applies to the rows after it: the first keeps 0, the other three show 25e-12 written out as
  // 0.000000000025, without an exponent.
  reading_log_set_null(25e-12);
  reading_log_cycle(1150, 2, 1149.5, 0.10008, "uF", ReadingStatus::ok);
  reading_log_cycle(0, 0, 0, 0, "", ReadingStatus::open);
  reading_log_cycle(12000000, 1, 12000000, 0, "", ReadingStatus::over);
  // The locale belongs to the whole process; left set, it would reach the number formatting of the
  // tests that follow.
  std::setlocale(LC_ALL, "C");
  c.reading_log.clear();
  setup(c);  // closes the log
  std::vector<std::string> lines = lines_of(whole_file(path));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "time,seconds,count,cycles,mean_count,value,unit,status,null");
  // The time of day in the first column, the rest as the meter gave it.
  std::vector<std::string> rest;
  // The first column depends on when the test runs and is checked by bounds and differences; what
  // follows the first comma is compared as exact text.
  std::vector<long long> times;
  for (size_t n = 1; n < lines.size(); ++n) {
    const size_t comma = lines[n].find(',');
    ASSERT_NE(comma, std::string::npos) << lines[n];
    times.push_back(utc_ns(lines[n].substr(0, comma)));
    EXPECT_GE(times.back(), 0) << "not an ISO 8601 UTC time: " << lines[n];
    rest.push_back(lines[n].substr(comma + 1));
  }
  std::vector<std::string> want = {
      "0.000000,1149,1,1149,100.03,nF,ok,0",
      "1.500000,1150,2,1149.5,0.10008,uF,ok,0.000000000025",
      "1.500000,0,0,0,0,,open,0.000000000025",
      "1.500000,12000000,1,12000000,0,,over,0.000000000025",
  };
  EXPECT_EQ(rest, want) << (comma_locale ? comma_locale : "no comma locale installed");
  // Absolute: today's real time; and it moves with the seconds column.
  EXPECT_GE(times[0], before_ns);
  // A minute of slack allows for a slow machine while still catching a time zone offset or a clock
  // that starts at some fixed date.
  EXPECT_LT(times[0], before_ns + 60 * 1000000000LL);
  // The virtual 1500 ms show up exactly in the time of day too. The rows after that have no delay
  // between them, so their times are equal.
  EXPECT_EQ(times[1] - times[0], 1500000000LL);
  EXPECT_EQ(times[2], times[1]);
}

// The file is read while the log is still open, so rows held in a buffer until closing would be
// missed. Two lines are the header and the one reading.
TEST(ReadingLog, ReachesTheFileBeforeTheProgramWaits) {
  std::string path = fresh_dir("reading-log-flush") + "/r.csv";
  PlatformConfig c = quiet();
  c.reading_log = path;
  setup(c);
  reading_log_cycle(1149, 1, 1149, 100.03, "nF", ReadingStatus::ok);
  delay(10);
  EXPECT_EQ(lines_of(whole_file(path)).size(), 2u) << "a stopped meter must not sit on its readings";
  // Closes the log, so that later tests in this process do not go on writing to it.
  c.reading_log.clear();
  setup(c);
}

// EXPECT_EXIT runs the block in a child process, so the handler set here does not reach other
// tests. "before " in the output shows that request_quit returns without running the handler; the
// handler then runs inside bioskey(1), although a key is waiting there to be reported.
TEST(Quit, HandlerRunsAtTheNextServicePoint) {
  EXPECT_EXIT(
      {
        setup(quiet());
        set_quit_handler(quit_handler_that_says_so);
        keyboard_push(0x1C0D);
        request_quit();
        std::fprintf(stderr, "before ");
        bioskey(1);
        std::fprintf(stderr, "after");
        std::exit(1);
      },
      testing::ExitedWithCode(6), "^before quit handler ran$");
}

// The signal only asks for the end and delay(5) carries it out; exit(1) is reached only if the
// request was lost. The empty output also shows that the handler replaced by null did not run.
TEST(Quit, DefaultAndNullHandlerEndWithStatus0) {
  for (bool reset_with_null : {false, true}) {
    EXPECT_EXIT(
        {
          setup(quiet());
          if (reset_with_null) {
            set_quit_handler(quit_handler_that_says_so);
            set_quit_handler(nullptr);
          }
          raise(SIGTERM);  // our own handler: a request, not a death
          delay(5);
          std::exit(1);
        },
        testing::ExitedWithCode(0), "^$")
        << (reset_with_null ? "after set_quit_handler(nullptr)" : "default");
  }
}

// The first half ends a child process after closegraph and reads the file it left; the second runs
// the real program with a path that cannot be written.
TEST(ProgramEnd, WritesTheScreenshotHoweverItEnds) {
  std::string dir = fresh_dir("end-shot");
  std::string png = dir + "/s.png";
  EXPECT_EXIT(
      {
        PlatformConfig c = quiet();
        c.screenshot = png;
        setup(c);
        int d = 0;
        int m = 0;
        initgraph(&d, &m, "");
        putpixel(10, 20, 12);
        closegraph();  // the picture outlives the screen
        exit_program(5);
      },
      testing::ExitedWithCode(5), "");
  std::vector<int> picture = read_screenshot(png);
  ASSERT_EQ(picture.size(), 640u * 480u);
  EXPECT_EQ(picture[20 * 640 + 10], 12);
  // Together with the pixel check this fixes the whole picture: one pixel of colour 12 at x=10,
  // y=20, index 20*640+10 = 12810, and colour 0 everywhere else.
  EXPECT_EQ(std::count(picture.begin(), picture.end(), 0), 640 * 480 - 1);

  RunResult r = run_tovraks({"--headless", "--virtual-time", "--sim", "100n", "--keys", "x",
                             "--screenshot", dir + "/no/such/dir/s.png"},
                            dir);
  EXPECT_EQ(r.status, kExitOutput) << "a failed screenshot says so in the status";
  EXPECT_NE(r.err.find("no/such/dir/s.png"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST(ProgramEnd, SignalsEndARunningProgramAtOnce) {
  // Waiting at the first help page for a key 60 s away, and measuring.
  struct Case {
    const char* name;
    int signal;
    bool measuring;
  } cases[] = {{"SIGTERM waiting", SIGTERM, false}, {"SIGINT waiting", SIGINT, false},
               {"SIGTERM measuring", SIGTERM, true}, {"SIGINT measuring", SIGINT, true}};
  for (const Case& c : cases) {
    // State and signal number are both in the name, so the four rows do not share a directory and
    // no row can find a screenshot left by another.
    std::string dir = fresh_dir(std::string("signal-") + (c.measuring ? "m" : "w") + std::to_string(c.signal));
    if (c.measuring) {
      FILE* f = std::fopen((dir + "/const.kor").c_str(), "w");
      std::fputs("11.48545", f);
      std::fclose(f);
    }
    // No virtual time in this run: the 60 s are real, and the script cannot run out before the
    // signal comes.
    std::string keys = c.measuring ? "1 n +60s" : "1 +60s";
    pid_t pid = start_tovraks({"--headless", "--sim", "100n", "--keys", keys, "--screenshot", "s.png"}, dir);
    // Until the handlers are in place a signal would kill the process by its default action, with
    // no screenshot and no status 0. The pause after it lets the program get on to its wait or its
    // measuring.
    ASSERT_TRUE(wait_until_signals_caught(pid)) << c.name;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(pid, c.signal);
    auto start = std::chrono::steady_clock::now();
    int status = wait_tovraks(pid, 10);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(status, 0) << c.name << ": " << whole_file(dir + "/err.txt");
    // Far below the 60 s of the script, so an end that waited for the next key would fail here.
    EXPECT_LT(took, 5.0) << c.name;
    EXPECT_EQ(read_screenshot(dir + "/s.png").size(), 640u * 480u) << c.name << ": no screenshot";
  }
}

// The program as start_tovraks starts it, its standard input a pipe whose
// writing end *input receives (remote control over standard input).
pid_t start_with_input(const std::vector<std::string>& args, const std::string& dir, int* input) {
  int p[2];
  // Close-on-exec keeps the writing end out of the started program. If the program held a copy
  // itself, its input would not end when the test closes its own.
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  pid_t pid = start_tovraks(args, dir, {}, p[0]);
  // The reading end is now the child's business; the writing end goes to the caller, who must
  // close it.
  close(p[0]);
  *input = p[1];
  return pid;
}

// A signal inside a count that lasts seconds (1000 uF) ends the program
// from outside it: the screenshot is the screen as the count began, with
// what the command just before it drew.
TEST(ProgramEnd, TheScreenshotInsideACountShowsWhatTheCommandBeforeItDrew) {
  struct Case {
    const char* name;
    const char* keys;    // typed before the count
    const char* remote;  // then this command over standard input, or none
    const char* same_as;  // keys that draw the same, for the reference
  } cases[] = {
      {"F2", "1 n F2", nullptr, "1 n F2"},
      {"help closed by a key", "1 n C-F1 x", nullptr, "1 n C-F1 x"},
      {"Enter Enter", "1 n Enter Enter", nullptr, "1 n Enter Enter"},
      {"remote INIT", "1 n Enter", "INIT\n", "1 n Enter Enter"},
  };
  for (const Case& c : cases) {
    std::string dir = fresh_dir(std::string("count-shot-") + c.name);
    FILE* f = std::fopen((dir + "/const.kor").c_str(), "w");
    std::fputs("11.48545", f);
    std::fclose(f);
    // The screen right before the count: a shot where the next key would be.
    RunResult ref = run_tovraks({"--headless", "--virtual-time", "--mute", "--sim", "1000u", "--keys",
                                 std::string(c.same_as) + " shot:ref.png"},
                                dir);
    ASSERT_EQ(ref.status, kExitScriptDone) << c.name << ": " << ref.err;

    // Unlike the reference run, this one has no virtual time, so that the count really lasts long
    // enough for the signal to land inside it.
    std::vector<std::string> args{"--headless", "--mute", "--sim", "1000u", "--keys",
                                  std::string(c.keys) + " +60s", "--screenshot", "s.png"};
    int input = -1;
    if (c.remote) {
      args.insert(args.end(), {"--scpi", "-"});
    }
    pid_t pid = start_with_input(args, dir, &input);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_until_signals_caught(pid)) << c.name;
    if (c.remote) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the keys taken, the meter stopped
      ASSERT_EQ(write(input, c.remote, std::strlen(c.remote)), static_cast<ssize_t>(std::strlen(c.remote)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // well inside the count of seconds
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_tovraks(pid, 10), 0) << c.name << ": " << whole_file(dir + "/err.txt");
    // Closed only after the program has ended, so that an end of input cannot be what stopped it.
    close(input);
    std::vector<int> want = read_screenshot(dir + "/ref.png"), got = read_screenshot(dir + "/s.png");
    ASSERT_EQ(want.size(), 640u * 480u) << c.name;
    ASSERT_EQ(got.size(), 640u * 480u) << c.name;
    // differ++ is reached only for unequal pixels, so first keeps the index of the earliest one.
    // Index 12810 would be reported as x=10, y=20.
    std::size_t differ = 0, first = 0;
    for (std::size_t k = 0; k < want.size(); ++k)
      if (want[k] != got[k] && differ++ == 0) first = k;
    EXPECT_EQ(differ, 0u) << c.name << ": the screenshot is stale, first at x=" << first % 640
                          << " y=" << first / 640;
  }
}

TEST(ProgramEnd, NoDisplayPrintsTheGraphicsErrorAndEndsWith1) {
  std::string dir = fresh_dir("no-display");
  // Without --headless the program needs a display, and the empty variables take away those the
  // test run itself may have.
  pid_t pid = start_tovraks({"--sim", "100n", "--virtual-time", "--mute"}, dir,
                            {"DISPLAY=", "WAYLAND_DISPLAY=", "SDL_VIDEODRIVER="});
  EXPECT_EQ(wait_tovraks(pid, 20), kExitGraphics);
  std::string out = whole_file(dir + "/out.txt");
  std::vector<std::string> lines = lines_of(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  // rfind with position 0 can match only at the start, so this means "begins with".
  EXPECT_EQ(lines[0].rfind("Graphics error: ", 0), 0u) << out;
  EXPECT_GT(lines[0].size(), std::string("Graphics error: ").size()) << "the cause is named";
  EXPECT_EQ(lines[1], "Press any key to halt:") << "with no line end after it";
  EXPECT_NE(out.back(), '\n');
}

TEST(Realtime, EachRefusalIsOneLineAndTheRunGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "locking all memory of a sanitized build would lock its shadow memory";
#else
  // Checks that what is left of the error output is refusals only, at most three, and returns how
  // many. It uses EXPECT because a lambda that returns a value cannot hold an ASSERT.
  auto check = [](const std::string& err, const std::string& who) {
    std::vector<std::string> lines = lines_of(err);
    // The script's end says so last.
    if (!lines.empty() && lines.back().rfind("tovraks: the key script ran out before End", 0) == 0)
      lines.pop_back();
    EXPECT_LE(lines.size(), 3u) << who << ": " << err;
    for (const std::string& line : lines) {
      EXPECT_EQ(line.rfind("tovraks: --realtime: ", 0), 0u) << who << ": " << line;
      EXPECT_NE(line.find("refused"), std::string::npos) << who << ": " << line;
    }
    return lines.size();
  };
  RunResult r = run_tovraks({"--realtime", "--headless", "--virtual-time", "--sim", "100n", "--keys", "x"},
                            fresh_dir("realtime"));
  EXPECT_EQ(r.status, kExitScriptDone) << r.err;
  // The count is not used: how many refusals this user gets depends on the machine's limits, and
  // none at all is fine.
  check(r.err, "this user");

  // An ordinary user may not schedule in real time: at least that refusal.
  if (getuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) return;
  // The redirections work from left to right: the error output goes to the pipe first, then the
  // standard output to /dev/null. The other way round both would be thrown away.
  std::string cmd = std::string("cd / && /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups ") +
                    TOVRAKS_BIN + " --realtime --headless --virtual-time --sim 100n --keys x 2>&1 >/dev/null";
  std::string err;
  FILE* f = popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[512];
  while (std::fgets(buf, sizeof buf, f)) err += buf;
  int status = pclose(f);
  // 126 and 127 are the shell's statuses for a command that cannot be run or is not found, for
  // instance when the build directory is closed to that user. That says nothing about real time,
  // so the test is skipped.
  if (WIFEXITED(status) && WEXITSTATUS(status) >= 126)
    GTEST_SKIP() << "nobody cannot run the built program here: " << err;
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, kExitScriptDone) << err;
  EXPECT_GE(check(err, "nobody"), 1u) << "real-time scheduling must be refused to nobody";
  EXPECT_NE(err.find("SCHED_FIFO"), std::string::npos) << err;
#endif
}

// Whether this process may schedule a thread in real time.
bool may_run_in_real_time() {
  // Tried on a thread of its own, which then ends, so that the test's own thread keeps its
  // ordinary scheduling. join() comes before ok is read.
  bool ok = false;
  std::thread([&] {
    sched_param sp{};
    sp.sched_priority = 1;
    ok = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0;
  }).join();
  return ok;
}

// A signal inside a count that never ends (DCD stuck active): with
// --realtime only the meter's thread runs in real time, on a processor of its
// own, so the main thread still ends the program at once.
TEST(Realtime, OnlyTheMetersThreadRunsInRealTimeAndASignalInACountEndsAtOnce) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "locking all memory of a sanitized build would lock its shadow memory";
#else
  if (!may_run_in_real_time()) GTEST_SKIP() << "no CAP_SYS_NICE here: real-time scheduling is refused";
  cpu_set_t ours;
  ASSERT_EQ(sched_getaffinity(0, sizeof ours, &ours), 0);
  // With a single processor the other threads have nowhere else to go, so the check that they keep
  // off the meter's processor is left out.
  const bool processors_to_spare = CPU_COUNT(&ours) > 1;
  // Starts above any real time, so that the first run replaces it.
  double quickest = 1e9;
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    std::string dir = fresh_dir("realtime-end-" + std::to_string(run));
    FILE* f = std::fopen((dir + "/const.kor").c_str(), "w");
    std::fputs("11.48545", f);
    std::fclose(f);
    pid_t pid = start_tovraks({"--realtime", "--headless", "--mute", "--sim", "stuck", "--keys", "1 n +60s"}, dir);
    ASSERT_TRUE(wait_until_signals_caught(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // inside the count by now
    int fifo = 0, meter_cpu = -1;
    std::vector<std::pair<int, cpu_set_t>> ordinary;
    // Linux lists a process's threads here by thread id, and the sched_ calls take such an id in
    // place of a process id.
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
      const int tid = std::stoi(task.path().filename().string());
      cpu_set_t where;
      CPU_ZERO(&where);
      sched_getaffinity(tid, sizeof where, &where);
      const int policy = sched_getscheduler(tid);
      if (policy == SCHED_FIFO) {
        ++fifo;
        EXPECT_EQ(CPU_COUNT(&where), 1) << "the meter's thread is pinned to one processor";
        for (int c = 0; c < CPU_SETSIZE; ++c)
          if (CPU_ISSET(c, &where)) meter_cpu = c;
      } else {
        EXPECT_EQ(policy, SCHED_OTHER) << "thread " << tid;
        // Kept for after the loop: the meter's thread may be listed later than these, and its
        // processor is not known until then.
        ordinary.emplace_back(tid, where);
      }
    }
    EXPECT_EQ(fifo, 1) << "exactly the meter's thread runs in real time";
    EXPECT_GE(ordinary.size(), 1u);
    if (processors_to_spare && meter_cpu >= 0) {
      for (const auto& [tid, where] : ordinary)
        EXPECT_FALSE(CPU_ISSET(meter_cpu, &where)) << "thread " << tid << " may run on the meter's processor";
    }
    auto start = std::chrono::steady_clock::now();
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_tovraks(pid, 30), 0) << whole_file(dir + "/err.txt");
    quickest = std::min(quickest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    EXPECT_EQ(whole_file(dir + "/err.txt"), "") << "no refusal where real time is allowed";
  }
  // Only the best of three runs is held to 0.1 s, so a busy machine delaying one of them does not
  // fail the test; an end that is slow by design would be slow in all three.
  EXPECT_LT(quickest, 0.1) << "the end took " << quickest << " s at best";
#endif
}

