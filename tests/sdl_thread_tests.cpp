// SDL on one thread: the speaker's tone changes on the meter's thread reach
// the sound through a store the audio thread reads, and a test build stops
// the program at an SDL call of the audio's or the window's off the window's
// thread. The sound is heard through SDL's disk driver, which writes what
// the device would play to a file.
#include <gtest/gtest.h>

#include <SDL.h>
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/lifecycle/lifecycle.h"
#include "platform/sdl/audio.h"
#include "platform/sdl/window.h"
#include "tests/test_support.h"
#include "tests/window_support.h"

namespace {

// The threads that paused, locked or unlocked an audio device: the
// program's calls of these come here (the test's own definitions win over
// SDL's), which notes the caller and passes the call on.
std::mutex g_callers_lock;
std::vector<std::thread::id> g_audio_callers;

template <typename Call>
Call noted(const char* name) {
  std::lock_guard<std::mutex> hold(g_callers_lock);
  g_audio_callers.push_back(std::this_thread::get_id());
  return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

int calls_from(std::thread::id thread) {
  std::lock_guard<std::mutex> hold(g_callers_lock);
  return static_cast<int>(std::count(g_audio_callers.begin(), g_audio_callers.end(), thread));
}

}  // namespace

extern "C" void SDL_PauseAudioDevice(SDL_AudioDeviceID dev, int pause_on) {
  noted<void (*)(SDL_AudioDeviceID, int)>("SDL_PauseAudioDevice")(dev, pause_on);
}
extern "C" void SDL_LockAudioDevice(SDL_AudioDeviceID dev) {
  noted<void (*)(SDL_AudioDeviceID)>("SDL_LockAudioDevice")(dev);
}
extern "C" void SDL_UnlockAudioDevice(SDL_AudioDeviceID dev) {
  noted<void (*)(SDL_AudioDeviceID)>("SDL_UnlockAudioDevice")(dev);
}

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The disk driver's device: 48 kHz, one 16-bit channel, 512 samples a
// buffer, a buffer each 10 ms at the most.
constexpr int kRate = 48000;
constexpr std::size_t kBufferSamples = 512;
constexpr int kBufferMs = 10;
constexpr int kAmplitude = 6000;

std::vector<std::int16_t> samples_of(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<std::int16_t> s;
  std::int16_t v;
  while (f.read(reinterpret_cast<char*>(&v), sizeof v)) s.push_back(v);
  return s;
}

// What the device played: stretches of tone between silences.
struct Heard {
  std::size_t samples = 0, tone_samples = 0;
  int bursts = 0;
  bool silent_at_start = false, silent_at_end = false;
  std::string fault;  // the first sample that is neither silence nor the square wave
};

// Each tone must be a square wave of frequency_hz at the speaker's
// amplitude: every half period inside a stretch is 24000 / frequency_hz
// samples, rounded either way (its first and last are cut by the tone's
// start and end).
Heard listen(const std::vector<std::int16_t>& s, unsigned frequency_hz) {
  Heard h;
  h.samples = s.size();
  h.silent_at_start = !s.empty() && s.front() == 0;
  h.silent_at_end = !s.empty() && s.back() == 0;
  const double half = double(kRate) / 2 / frequency_hz;
  const auto shortest = static_cast<std::size_t>(std::floor(half)),
             longest = static_cast<std::size_t>(std::ceil(half));
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == 0) {
      ++i;
      continue;
    }
    ++h.bursts;
    std::size_t end = i;
    while (end < s.size() && s[end] != 0) ++end;
    h.tone_samples += end - i;
    std::size_t run = i;
    for (std::size_t k = i; k <= end; ++k) {
      if (k < end && s[k] != kAmplitude && s[k] != -kAmplitude) {
        h.fault = "sample " + std::to_string(k) + " is " + std::to_string(s[k]);
        return h;
      }
      if (k < end && s[k] == s[run]) continue;
      const std::size_t length = k - run;
      if (run != i && k != end && (length < shortest || length > longest)) {
        h.fault = "a half period of " + std::to_string(length) + " samples at sample " +
                  std::to_string(run) + " (" + std::to_string(frequency_hz) + " Hz has " +
                  std::to_string(half) + ")";
        return h;
      }
      run = k;
    }
    i = end;
  }
  return h;
}

// The most samples of tone a device of the disk driver's pace plays for a
// tone of ms milliseconds: a buffer for each callback that can start in it.
std::size_t most_tone_samples(long ms) { return std::size_t(ms / kBufferMs + 1) * kBufferSamples; }

long file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// Waits until the file holds at least bytes (the driver writes through a
// stdio buffer); false after timeout_s.
bool grows_to(const std::string& path, long bytes, double timeout_s = 10) {
  auto start = Clock::now();
  while (file_size(path) < bytes) {
    if (seconds_since(start) > timeout_s) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Standard error without the disk driver's own notes (SDL's log says
// "CRITICAL:" that it writes to a file, once it opens).
std::string err_but_sdl_notes(const std::string& path) {
  std::istringstream in(whole_file(path));
  std::string line, rest;
  while (std::getline(in, line))
    if (line.rfind("CRITICAL: ", 0) != 0) rest += line + "\n";
  return rest;
}

}  // namespace

// The audio opened on this thread plays what another thread sets, with no
// SDL call there: silence, then 100 ms of the square wave, then silence.
TEST(Tone, SetFromAnotherThreadIsPlayedAsTheSquareWaveThenSilence) {
  const std::string path = fresh_dir("sdl-thread-tone") + "/sound.raw";
  EnvVar driver("SDL_AUDIODRIVER", "disk"), file("SDL_DISKAUDIOFILE", path);
  ASSERT_TRUE(audio_open());
  ASSERT_GT(calls_from(std::this_thread::get_id()), 0) << "the opening's calls are noted";
  // Silence first, as the device plays from the start.
  ASSERT_TRUE(grows_to(path, 8192)) << "the device wrote nothing";
  long tone_ms = 0;
  std::thread::id meter_thread;
  std::thread meter([&] {
    meter_thread = std::this_thread::get_id();
    auto on = Clock::now();
    audio_tone(440);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    audio_tone(0);
    tone_ms = static_cast<long>(std::ceil(seconds_since(on) * 1000));
  });
  meter.join();
  EXPECT_EQ(calls_from(meter_thread), 0) << "a tone change paused or locked the device";
  // Silence after it has reached the file too.
  const bool silence_after = grows_to(path, file_size(path) + 8192);
  audio_close();
  ASSERT_TRUE(silence_after) << "the device stopped writing after the tone";
  const Heard h = listen(samples_of(path), 440);
  EXPECT_EQ(h.fault, "");
  EXPECT_TRUE(h.silent_at_start);
  EXPECT_TRUE(h.silent_at_end);
  EXPECT_EQ(h.bursts, 1) << "one tone, unbroken";
  EXPECT_LE(h.tone_samples, most_tone_samples(tone_ms))
      << "the tone outlasted its " << tone_ms << " ms";
}

// A test build stops the program at an audio call of SDL's from a thread
// other than the one that owns SDL (here the one that opened the audio,
// there being no window), naming the call.
TEST(SdlThread, AnAudioCallOffTheWindowsThreadStopsATestBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* call;
    void (*from_another_thread)();
  } cases[] = {
      {"audio_open", [] { audio_open(); }},
      {"audio_close", [] { audio_close(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_DEATH(
        {
          setenv("SDL_AUDIODRIVER", "dummy", 1);
          audio_open();  // SDL's dummy device: this thread owns SDL
          std::thread(c.from_another_thread).join();
        },
        std::string("tovraks: ") + c.call + " called on a thread other than the window's");
  }
}

// The program with a window and sound: a wrong key typed at the port
// prompt beeps three times on the meter's thread while the window's is
// its own. A run that ends with End typed in the window, status 0 and no
// report on standard error made every SDL call on the window's thread; the
// tone reached the device as the tone log has it, and silence after it.
TEST(SdlThread, BeepsOfAWindowedRunWithSoundMakeNoSdlCallOffTheWindowsThread) {
  struct Case {
    const char* name;
    bool virtual_time;
  } cases[] = {{"virtual-time", true}, {"real-time", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Xvfb x;
    ASSERT_TRUE(x.ok()) << x.error();
    const std::string dir = fresh_dir(std::string("sdl-thread-run-") + c.name);
    std::ofstream(dir + "/const.kor") << "11.48545";
    std::vector<std::string> args{"--sim", "100n", "--tone-log", "t.txt"};
    if (c.virtual_time) args.push_back("--virtual-time");
    pid_t pid = start_tovraks(args, dir,
                              {"DISPLAY=" + x.display(), "SDL_VIDEODRIVER=", "SDL_AUDIODRIVER=disk",
                               "SDL_DISKAUDIOFILE=" + dir + "/sound.raw"});
    const std::string id = x.find_window("tovraks", 30);
    ASSERT_FALSE(id.empty()) << "no window: " << whole_file(dir + "/err.txt");
    x.xdotool("windowfocus --sync " + id);
    x.xdotool("key x");
    auto typed = Clock::now();
    while (read_tone_log(dir + "/t.txt").size() < 6 && seconds_since(typed) < 15)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const char* key : {"1", "n", "End"}) {
      x.xdotool(std::string("key ") + key);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_EQ(wait_tovraks(pid, 30), 0) << whole_file(dir + "/err.txt");
    EXPECT_EQ(err_but_sdl_notes(dir + "/err.txt"), "");

    const std::vector<ToneChange> changes = read_tone_log(dir + "/t.txt");
    ASSERT_EQ(changes.size(), 6u) << whole_file(dir + "/t.txt");
    std::size_t most = 0;
    for (std::size_t n = 0; n < 6; n += 2) {
      EXPECT_EQ(changes[n].hz, 440u) << "beep " << n / 2;
      EXPECT_EQ(changes[n + 1].hz, 0u) << "beep " << n / 2;
      most += most_tone_samples(changes[n + 1].ms - changes[n].ms + 1);
    }
    const Heard h = listen(samples_of(dir + "/sound.raw"), 440);
    EXPECT_GT(h.samples, 0u) << "the device played nothing";
    EXPECT_EQ(h.fault, "");
    EXPECT_TRUE(h.silent_at_end);
    EXPECT_LE(h.bursts, 3);
    EXPECT_LE(h.tone_samples, most) << "the tone outlasted the beeps";
    // A modelled clock's beeps take no real time: the device may hear none.
    if (!c.virtual_time) {
      EXPECT_GE(h.bursts, 1) << "no beep reached the device";
    }
  }
}

namespace {

// The stretches of tone and of silence the device played, in samples, each
// beginning where the one before ended (the silence before the first tone
// is left out).
struct Stretch {
  bool tone;
  std::size_t samples;
};
std::vector<Stretch> stretches_of(const std::vector<std::int16_t>& s) {
  std::vector<Stretch> out;
  std::size_t i = 0;
  while (i < s.size() && s[i] == 0) ++i;
  while (i < s.size()) {
    const bool tone = s[i] != 0;
    std::size_t end = i;
    while (end < s.size() && (s[end] != 0) == tone) ++end;
    out.push_back({tone, end - i});
    i = end;
  }
  return out;
}

}  // namespace

// The warning's three beeps at the port prompt, heard through the disk
// driver in a real-time run: each beep lasts what the tone log says to the
// millisecond (the tone changes at its sample, not at the next buffer of
// 10.7 ms). The driver writes a buffer each 10 ms or so, faster than it
// would play: the pauses take up the difference, never less than logged.
TEST(Tone, BeepsAndPausesLastWhatTheToneLogSays) {
  const std::string dir = fresh_dir("sdl-thread-beep-lengths");
  std::ofstream(dir + "/const.kor") << "11.48545";
  pid_t pid = start_tovraks(
      {"--sim", "100n", "--headless", "--tone-log", "t.txt", "--keys", "x +200ms 1 n +300ms End"},
      dir, {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + dir + "/sound.raw"});
  ASSERT_EQ(wait_tovraks(pid, 30), 0) << whole_file(dir + "/err.txt");
  const std::vector<ToneChange> log = read_tone_log(dir + "/t.txt");
  ASSERT_EQ(log.size(), 6u) << whole_file(dir + "/t.txt");
  const Heard h = listen(samples_of(dir + "/sound.raw"), 440);
  ASSERT_EQ(h.fault, "");
  const std::vector<Stretch> heard = stretches_of(samples_of(dir + "/sound.raw"));
  ASSERT_GE(heard.size(), 5u) << "three beeps and the two pauses between them";
  constexpr long kPerMs = kRate / 1000;
  for (std::size_t n = 0; n < 5; ++n) {
    const bool tone = n % 2 == 0;
    SCOPED_TRACE((tone ? "beep " : "pause after beep ") + std::to_string(n / 2));
    EXPECT_EQ(heard[n].tone, tone);
    // The log's milliseconds are whole ones of each change: a stretch of d
    // of them lasted more than d - 1 and less than d + 1.
    const long logged_ms = log[n + 1].ms - log[n].ms;
    const long samples = static_cast<long>(heard[n].samples);
    const long most = tone ? (logged_ms + 1) * kPerMs : (logged_ms + 1) * kPerMs * 112 / 100;
    EXPECT_GE(samples, (logged_ms - 1) * kPerMs) << "logged " << logged_ms << " ms";
    EXPECT_LE(samples, most) << "logged " << logged_ms << " ms";
  }
}

namespace {

// The window's process for the display going away: its thread held in its
// wait once that saw the server gone (slow to go back to it, as a busy or
// descheduled thread is), while another thread does what it does then.
int g_held_to_test = -1;    // 'w': the window's thread waits; 'h': it is held
int g_gone_from_test = -1;  // a byte: the server is dead
std::thread::id g_window_thread;
std::atomic<bool> g_armed{false}, g_waited{false}, g_held{false}, g_release{false};

void lost_then_ended() {
  std::fprintf(
      stderr, "lost on %s\n",
      std::this_thread::get_id() == g_window_thread ? "the window's thread" : "another thread");
  std::fflush(stderr);
  _exit(kExitGraphics);
}

// The other thread, once the server is dead: wakes the window, as the
// meter's thread does for each frame it hands over, then lets the window's
// thread go on.
void wakes_the_window(Display*) {
  for (int k = 0; k < 200; ++k) {
    window_wake();
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  g_release = true;
}

// Or speaks to the server over a connection of its own, as one of SDL's
// threads may: it meets the loss first.
void speaks_to_the_server(Display* own) { XSync(own, False); }

[[noreturn]] void window_with_another_thread(const std::string& display, void (*other)(Display*)) {
  setenv("DISPLAY", display.c_str(), 1);
  unsetenv("SDL_VIDEODRIVER");
  g_window_thread = std::this_thread::get_id();
  window_set_display_lost(lost_then_ended);
  std::string err;
  if (!window_open(1, &err)) {
    std::fprintf(stderr, "no window: %s\n", err.c_str());
    _exit(90);
  }
  Display* own = XOpenDisplay(display.c_str());
  if (!own) _exit(93);
  g_armed = true;
  std::thread([other, own] {
    char byte;
    if (read(g_gone_from_test, &byte, 1) != 1) _exit(91);
    other(own);
  }).detach();
  for (auto start = Clock::now(); seconds_since(start) < 30;) window_pump(-1);
  std::fprintf(stderr, "the window went on without its server\n");
  _exit(92);
}

}  // namespace

// Every wait of the process comes here: the window's thread, once a wait of
// its own showed a connection hung up, stays until released.
extern "C" int poll(pollfd* fds, nfds_t count, int timeout_ms) {
  static auto real = reinterpret_cast<int (*)(pollfd*, nfds_t, int)>(dlsym(RTLD_NEXT, "poll"));
  const bool window_thread = g_armed && std::this_thread::get_id() == g_window_thread;
  if (window_thread && timeout_ms < 0 && !g_waited.exchange(true)) {
    [[maybe_unused]] ssize_t n = write(g_held_to_test, "w", 1);
  }
  const int ready = real(fds, count, timeout_ms);
  if (!window_thread || ready <= 0) return ready;
  bool hung_up = false;
  for (nfds_t k = 0; k < count; ++k) hung_up = hung_up || (fds[k].revents & (POLLHUP | POLLERR));
  if (hung_up && !g_held.exchange(true)) {
    [[maybe_unused]] ssize_t n = write(g_held_to_test, "h", 1);
    for (int k = 0; k < 2000 && !g_release; ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ready;
}

// The X server killed while the window's thread has not yet gone back to it.
// Another thread that wakes the window (the meter's does, for each frame it
// hands over) says nothing to the server, so the loss is met on the window's
// thread; one that speaks to the server itself meets it first and ends the
// program from there. Either way the program ends as a lost display ends it,
// the loss said once, never at a call of the window's off its thread.
TEST(SdlThread, TheDisplayGoingAwayEndsTheProgramWhicheverThreadMeetsItFirst) {
  struct Case {
    const char* name;
    void (*other)(Display*);
    const char* said;
  } cases[] = {
      {"another thread wakes the window", wakes_the_window, "lost on the window's thread\n"},
      {"another thread speaks to the server", speaks_to_the_server, "lost on another thread\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Xvfb x;
    ASSERT_TRUE(x.ok()) << x.error();
    const std::string dir = fresh_dir(std::string("sdl-thread-display-lost-") + std::to_string(&c - cases));
    int held[2], gone[2];
    ASSERT_EQ(pipe2(held, O_CLOEXEC), 0);
    // A socket, not a pipe: a child already gone is no SIGPIPE (MSG_NOSIGNAL).
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gone), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(held[0]);
      close(gone[1]);
      g_held_to_test = held[1];
      g_gone_from_test = gone[0];
      int err = open((dir + "/err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      dup2(err, STDERR_FILENO);
      window_with_another_thread(x.display(), c.other);
    }
    close(held[1]);
    close(gone[0]);
    const std::string id = x.find_window("tovraks", 30);
    auto byte_from_child = [&] {
      char byte = 0;
      pollfd p{held[0], POLLIN, 0};
      if (poll(&p, 1, 15000) != 1 || read(held[0], &byte, 1) != 1) byte = 0;
      return byte;
    };
    char waited = 0, held_byte = 0;
    if (!id.empty() && (waited = byte_from_child()) == 'w') {
      // The window settled in its wait, as between the meter's frames.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      x.kill_now();
      [[maybe_unused]] ssize_t n = send(gone[1], "g", 1, MSG_NOSIGNAL);
      held_byte = byte_from_child();
    }
    int status = 0;
    auto start = Clock::now();
    while (waitpid(pid, &status, WNOHANG) == 0 && seconds_since(start) < 40)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (seconds_since(start) >= 40) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "the window's process did not end";
    }
    close(held[0]);
    close(gone[1]);
    const std::string err = whole_file(dir + "/err.txt");
    ASSERT_FALSE(id.empty()) << "no window: " << err;
    EXPECT_EQ(waited, 'w') << "the window's thread never waited";
    EXPECT_EQ(held_byte, 'h') << "the window's thread never saw the server gone in a wait";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kExitGraphics)
        << "status " << status << ": " << err;
    EXPECT_EQ(err.find("called on a thread other than the window's"), std::string::npos) << err;
    EXPECT_EQ(err, c.said);
  }
}
