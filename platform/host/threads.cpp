#include "platform/host/private/threads.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/bios/bios.h"
#include "platform/bios/keyboard.h"
#include "platform/graphics/graph.h"
#include "platform/graphics/surface.h"
#include "platform/host/platform.h"
#include "platform/host/private/front_ends.h"
#include "platform/lifecycle/lifecycle.h"
#include "platform/sdl/audio.h"
#include "platform/sdl/window.h"
#include "platform/serial/serial.h"
#include "platform/web/web.h"

namespace {

constexpr std::uint64_t kFrameNs = 16666667;  // 60 frames a second
constexpr std::size_t kScreenBytes = std::size_t(kScreenWidth) * kScreenHeight;

// What the set-up passed down, and whether threads_run serves.
HostServices g_services;
std::atomic<bool> g_running{false};
thread_local bool t_instrument = false;
std::atomic<bool> g_window_up{false};
std::atomic<bool> g_keep_frames{false};

// Everything below is shared under g_lock. Never destroyed: the program
// ends while other threads may still be using them.
std::mutex& g_lock = *new std::mutex;
std::condition_variable& g_host_cv = *new std::condition_variable;    // the main thread's wait without a window
std::condition_variable& g_answer_cv = *new std::condition_variable;  // the instrument's wait for the window
bool g_host_kicked = false;
enum class Ask { none, open, close, message } g_ask = Ask::none;
std::string g_message;  // what Ask::message shows
bool g_answered = false, g_answer_ok = false;
std::string g_answer_err;
bool g_end_posted = false;
int g_end_status = 0;
// Frames on their way to be shown, oldest first. The instrument copies into
// back and queues it; the main thread takes the oldest into front at the
// frame rate and shows it (window and web page alike). A frame handed over
// at a pause is a look drawn for a set time (a pressed button, a label, a
// warning, a calibration step): it is never replaced before it was shown. A
// newer frame replaces a queued one that is not; so does one that finds the
// queue full, so the last look always reaches the screen.
constexpr int kQueued = 6;
std::uint8_t g_screens[kQueued + 2][kScreenBytes];
struct Queued {
  std::uint8_t* pixels;
  std::uint64_t generation;
  bool held;
  double handed_ms;  // when the instrument handed it over, ms of the time of day
};
Queued g_queue[kQueued];
int g_queued = 0;
std::uint8_t* g_free[kQueued];
int g_free_count = 0;
std::uint8_t* g_back = g_screens[0];
std::uint8_t* g_front = g_screens[1];
const bool g_free_filled = [] {
  for (int k = 0; k < kQueued; ++k) g_free[g_free_count++] = g_screens[k + 2];
  return true;
}();

// The instrument's own bookkeeping of hand-overs.
std::uint64_t g_handed_generation = UINT64_MAX;
std::uint64_t g_handed_at = 0, g_looked_at = 0;
// A wait or a pause came since the last look: what was drawn since was a
// command's, not a cycle's, and the next look hands it over whatever the time.
bool g_served_since_look = false;
// The main thread's.
std::uint64_t g_front_generation = 0;

int g_signal_pipe[2] = {-1, -1};

double wall_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void kick_host() {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    g_host_kicked = true;
  }
  g_host_cv.notify_all();
  if (g_window_up) window_wake();
}

// Turns caught signals (a byte each in the pipe) into quit requests, where
// locks and SDL may be used.
void watch_signals() {
  sigset_t ours;
  sigemptyset(&ours);
  sigaddset(&ours, SIGINT);
  sigaddset(&ours, SIGTERM);
  sigaddset(&ours, SIGHUP);
  pthread_sigmask(SIG_UNBLOCK, &ours, nullptr);
  pthread_setname_np(pthread_self(), "tovraks-signals");
  for (;;) {
    char byte;
    ssize_t n = read(g_signal_pipe[0], &byte, 1);
    if (n == 1) quit_now();
  }
}

void run_instrument(void (*instrument)()) {
  pthread_setname_np(pthread_self(), "tovraks-meter");
  t_instrument = true;
  g_services.instrument_starts();
  instrument();
  end_program(kExitOk);
}

// The main thread's turn: window requests, the end, frames, a quit's
// grace. Returns how long it may sleep (ns, UINT64_MAX: until woken).
std::uint64_t main_thread_turn(std::uint64_t* quit_seen_at, std::uint64_t* presented_at) {
  std::unique_lock<std::mutex> hold(g_lock);
  g_host_kicked = false;
  if (g_ask != Ask::none) {
    Ask ask = g_ask;
    g_ask = Ask::none;
    hold.unlock();
    bool ok = true;
    std::string err;
    if (ask == Ask::open) {
      ok = g_services.open_window(&err);
      g_window_up = ok && window_is_open();
    } else if (ask == Ask::close) {
      g_window_up = false;
      window_close();
    } else {
      // Blocks this thread until the box is closed or a signal comes.
      g_services.show_error(g_message.c_str());
    }
    // The instrument goes on from its answer: a quit gets its full grace.
    *quit_seen_at = 0;
    hold.lock();
    g_answered = true;
    g_answer_ok = ok;
    g_answer_err = err;
    g_answer_cv.notify_all();
  }
  if (g_end_posted) {
    int status = g_end_status;
    hold.unlock();
    g_window_up = false;
    window_close();
    audio_close();
    std::exit(status);
  }
  const std::uint64_t now = real_clock_ns();
  const bool interval_over = now - *presented_at >= kFrameNs;
  bool take = g_queued > 0 && interval_over;
  double handed_ms = 0;
  if (take) {
    g_free[g_free_count++] = g_front;
    g_front = g_queue[0].pixels;
    g_front_generation = g_queue[0].generation;
    handed_ms = g_queue[0].handed_ms;
    for (int k = 1; k < g_queued; ++k) g_queue[k - 1] = g_queue[k];
    --g_queued;
  }
  const bool more = g_queued > 0;
  hold.unlock();

  std::uint64_t sleep_ns = UINT64_MAX;
  if (take) {
    if (window_is_open()) window_present(g_front, g_front_generation);
    if (front_end_web_on()) web_show_frame(g_front, g_front_generation, handed_ms);
    *presented_at = now;
  } else if (window_is_open() && window_needs_present(g_front_generation)) {
    // Exposed or resized: the same frame again, at the frame rate too.
    if (interval_over) {
      window_present(g_front, g_front_generation);
      *presented_at = now;
    } else {
      sleep_ns = kFrameNs - (now - *presented_at);
    }
  }
  if (more) {
    const std::uint64_t since = real_clock_ns() - *presented_at;
    sleep_ns = std::min(sleep_ns, since >= kFrameNs ? 1 : kFrameNs - since);
  }
  if (quit_requested() && !program_end_claimed()) {
    if (*quit_seen_at == 0) {
      *quit_seen_at = now;
      // The user sees the close at once; saving the factor may take a
      // disk's time.
      window_hide();
    }
    if (now - *quit_seen_at >= kQuitGraceNs) {
      if (claim_end_from_outside()) {
        ports_lower_from_outside();
        run_outside_quit_handler();
      }
    } else {
      sleep_ns = std::min(sleep_ns, kQuitGraceNs - (now - *quit_seen_at));
    }
  }
  return sleep_ns;
}

}  // namespace

bool on_instrument_thread() { return t_instrument; }

[[noreturn]] void threads_run(void (*instrument)(), const HostServices& services) {
  g_services = services;
  // SIGINT, SIGTERM and SIGHUP reach only the watcher: the instrument's
  // waits and the window's are never cut short.
  sigset_t ours, before;
  sigemptyset(&ours);
  sigaddset(&ours, SIGINT);
  sigaddset(&ours, SIGTERM);
  sigaddset(&ours, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &ours, &before);
  if (pipe2(g_signal_pipe, O_CLOEXEC) == 0) {
    fcntl(g_signal_pipe[1], F_SETFL, O_NONBLOCK);
    g_services.set_signal_wake_fd(g_signal_pipe[1]);
    std::thread(watch_signals).detach();
  } else {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  g_running = true;
  std::thread(run_instrument, instrument).detach();
  std::uint64_t quit_seen_at = 0, presented_at = 0;
  for (;;) {
    std::uint64_t sleep_ns = main_thread_turn(&quit_seen_at, &presented_at);
    if (window_is_open()) {
      int ms = sleep_ns == UINT64_MAX ? -1 : static_cast<int>(std::max<std::uint64_t>(1, (sleep_ns + 999999) / 1000000));
      window_pump(ms);
    } else {
      std::unique_lock<std::mutex> hold(g_lock);
      auto kicked = [] { return g_host_kicked; };
      if (sleep_ns == UINT64_MAX) g_host_cv.wait(hold, kicked);
      else g_host_cv.wait_for(hold, std::chrono::nanoseconds(sleep_ns), kicked);
    }
  }
}

void hosted_hand_over(Service kind) {
  if (!g_window_up && !g_keep_frames) return;
  const std::uint64_t generation = surface_generation();
  const std::uint64_t now = real_clock_ns();
  bool wanted = generation != g_handed_generation;
  if (kind == Service::look) {
    // Looks come between measuring cycles, thousands a second at small
    // capacitances: one copy a frame, or one a cycle when a cycle is long
    // enough for the copy not to matter. What a command drew is handed over
    // at the look after it: a count may follow that lasts seconds.
    wanted = wanted && (now - g_handed_at >= kFrameNs || now - g_looked_at >= kLongCycleNs || g_served_since_look);
    g_looked_at = now;
    g_served_since_look = false;
  } else {
    g_served_since_look = true;
  }
  if (!wanted) return;
  std::memcpy(g_back, surface_pixels(), kScreenBytes);
  const Queued frame{g_back, generation, kind == Service::pause, wall_ms()};
  bool first;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    first = g_queued == 0;
    if (g_queued == kQueued && g_queue[g_queued - 1].held) {
      // Full of looks still to show: the newest one that may go, goes.
      int drop = g_queued - 2;
      while (drop >= 0 && g_queue[drop].held) --drop;
      if (drop >= 0) {
        g_free[g_free_count++] = g_queue[drop].pixels;
        for (int k = drop + 1; k < g_queued; ++k) g_queue[k - 1] = g_queue[k];
        --g_queued;
      }
    }
    if (g_queued > 0 && (!g_queue[g_queued - 1].held || g_queued == kQueued)) {
      Queued& tail = g_queue[g_queued - 1];
      g_back = tail.pixels;
      tail = frame;
    } else {
      g_queue[g_queued++] = frame;
      g_back = g_free[--g_free_count];
    }
    g_host_kicked = true;
  }
  g_handed_generation = generation;
  g_handed_at = now;
  if (first) {
    g_host_cv.notify_all();
    if (g_window_up) window_wake();
  }
}

namespace {

bool ask_host(Ask ask, std::string* err) {
  std::unique_lock<std::mutex> hold(g_lock);
  g_ask = ask;
  g_answered = false;
  g_host_kicked = true;
  hold.unlock();
  g_host_cv.notify_all();
  if (g_window_up) window_wake();
  hold.lock();
  g_answer_cv.wait(hold, [] { return g_answered; });
  if (err) *err = g_answer_err;
  return g_answer_ok;
}

}  // namespace

bool hosted_open_window(std::string* err) {
  bool ok = ask_host(Ask::open, err);
  g_handed_generation = UINT64_MAX;  // the first look shows the screen
  return ok;
}

void hosted_close_window() { ask_host(Ask::close, nullptr); }

void hosted_show_error(const char* message) {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    g_message = message;
  }
  ask_host(Ask::message, nullptr);
}

bool hosted_window_up() { return g_window_up; }

void hosted_keep_frames(bool keep) { g_keep_frames = keep; }

void hosted_wake() {
  if (g_running) kick_host();
}

void quit_now() {
  request_quit();
  keyboard_wake();
  hosted_wake();
}

void hosted_end_now() {
  if (claim_end_from_outside()) {
    ports_lower_from_outside();
    run_outside_quit_handler();
  }
  // The instrument's own end is under way: its status comes here.
  if (on_instrument_thread()) hosted_park();
  std::unique_lock<std::mutex> hold(g_lock);
  // Its error's box, or a window it asks for on the way, has gone with the
  // display: every ask is answered at once, so that its end goes on.
  for (;;) {
    g_ask = Ask::none;
    if (!g_answered) {
      g_answered = true;
      g_answer_ok = false;
      g_answer_err = "the display went away";
      g_answer_cv.notify_all();
    }
    if (g_end_posted) break;
    g_host_cv.wait(hold, [] { return g_end_posted || g_ask != Ask::none; });
  }
  std::fflush(nullptr);
  std::_Exit(g_end_status);
}

void hosted_park() {
  for (;;) pause();
}

void hosted_finish(int status) {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    g_end_posted = true;
    g_end_status = status;
    g_host_kicked = true;
  }
  g_host_cv.notify_all();
  if (g_window_up) window_wake();
  hosted_park();
}

const std::uint8_t* hosted_last_frame() {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_queued > 0) {
    g_free[g_free_count++] = g_front;
    g_front = g_queue[g_queued - 1].pixels;
    g_front_generation = g_queue[g_queued - 1].generation;
    for (int k = 0; k + 1 < g_queued; ++k) g_free[g_free_count++] = g_queue[k].pixels;
    g_queued = 0;
  }
  return g_front;
}
