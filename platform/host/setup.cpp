// The one wiring place: knows every service, fills in the hooks through
// which the lower ones reach the higher (graphics to the window; keyboard,
// clock and speaker to the key script, the window, the audio and the logs),
// and lists the clean-ups for the program's end.
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/automation/automation.h"
#include "platform/automation/reading_log.h"
#include "platform/bios/bios.h"
#include "platform/bios/keyboard.h"
#include "platform/bios/service.h"
#include "platform/bios/vclock.h"
#include "platform/discovery/discovery.h"
#include "platform/graphics/surface.h"
#include "platform/host/platform.h"
#include "platform/host/private/front_ends.h"
#include "platform/host/private/measure.h"
#include "platform/host/private/realtime.h"
#include "platform/host/private/signals.h"
#include "platform/host/private/threads.h"
#include "platform/lifecycle/lifecycle.h"
#include "platform/output/output.h"
#include "platform/mailbox/mailbox.h"
#include "platform/scpi/server.h"
#include "platform/sdl/audio.h"
#include "platform/sdl/icon.h"
#include "platform/sdl/message_box.h"
#include "platform/sdl/window.h"
#include "platform/serial/serial.h"
#include "platform/vxi11/vxi11.h"
#include "platform/web/web.h"

namespace {

// Before any set-up the screen is in memory only and nothing is scripted.
bool g_headless = true;
int g_scale = 0;
bool g_fullscreen = false;
std::string g_screenshot;

// Real clock times of the last event handling and present, for throttling.
std::uint64_t g_pumped_at = 0;
std::uint64_t g_presented_at = 0;
constexpr std::uint64_t kPumpEveryNs = 4000000;      // events: 4 ms on a look
constexpr std::uint64_t kPresentEveryNs = 16666667;  // frames: 60 a second
constexpr int kLongestWaitMs = 100;                  // a quit is seen within this

// How the platform runs, chosen once: inline (one thread: the service
// points present and pump the window themselves, as the in-process tests
// drive it), or threaded once run_hosted starts, before any other thread
// (the window, its events and the end on the main thread).
struct Runtime {
  void (*hand_over)(Service kind);  // frames and window events at a service point
  // Waits for input until the real clock reaches due_real_ns (UINT64_MAX:
  // no deadline but a quit's); a modelled clock's jump instead handles the
  // events now (events_now).
  void (*wait)(std::uint64_t due_real_ns);
  void (*events_now)();
  bool (*open_window)(std::string* err);
  void (*close_window)();
  void (*close_at_end)();  // the window and the audio, when the exit list closes them
  bool (*window_up)();
  void (*show_error)(const char* message);
  void (*tone_changed)();  // the calibration's steps draw, then change the tone
  void (*end_taken)();     // another thread already ends the program
  void (*end_from_outside)(int status);
  void (*finish)(int status);
  void (*display_lost)();
};
const Runtime* g_runtime = nullptr;  // set by platform_setup, then by run_hosted
bool g_realtime = false;

bool open_window(std::string* err) { return g_runtime->open_window(err); }
void close_window() { g_runtime->close_window(); }
void close_at_end() { g_runtime->close_at_end(); }

void service_point_work(Service kind) {
  // Only a look for a key moves the script on: a shot is taken where a key
  // in its place would be, never in the middle of a pause.
  if (kind != Service::pause) key_script_feed();
  g_runtime->hand_over(kind);
  if (kind != Service::look) reading_log_flush();
  // Both front ends' keys and operations come through the mailbox.
  if (front_ends_on()) {
    if (kind != Service::pause)
      mailbox_service();
    else
      mailbox_publish_phase();
  }
}

// With remote control a run never ends by itself: once its key script is
// done, its modelled clock runs at most this far ahead of the real one (an
// hour; TOVRAKS_VIRTUAL_LEAD_S, in seconds, sets another for a test).
std::uint64_t g_virtual_lead_ns = 3600'000'000'000ULL;
std::uint64_t virtual_lead_ns() {
  return front_ends_on() && key_script_done() ? g_virtual_lead_ns : UINT64_MAX;
}

void end_if_script_done() {
  if (front_ends_on()) return;  // remote commands and the page's keys are keys still to come
  if (measure_on()) return;     // its End comes with its last reading
  if (g_headless && key_script_done()) end_program(kExitScriptDone);
}

void wait_for_key() {
  std::uint64_t due = key_script_next_due_ns();
  std::uint64_t now = clock_ns();
  if (due != UINT64_MAX && clock_is_virtual()) {
    // Nothing happens meanwhile on a modelled clock: jump to the key.
    if (due > now) wait_until_ns(due);
    g_runtime->events_now();
    return;
  }
  // Woken by a key, a quit request or the script's next key.
  g_runtime->wait(due == UINT64_MAX ? UINT64_MAX : real_clock_ns() + (due > now ? due - now : 0));
}

// An error that ends the program is also shown on the window, if one is open.
void show_error(const char* message) { g_runtime->show_error(message); }

// The graphics start failed where a window was asked for.
bool keys_from_console() { return !g_headless && !g_runtime->window_up(); }

void tone_changed(unsigned frequency_hz) {
  audio_tone(frequency_hz);
  tone_log_change(frequency_hz);
  g_runtime->tone_changed();
}

void write_screenshot_of(const std::uint8_t* pixels) {
  if (g_screenshot.empty()) return;
  std::string err;
  if (!write_png(g_screenshot, pixels, &err)) output_failed(err);
}

void write_screenshot() { write_screenshot_of(surface_pixels()); }

void end_taken() { g_runtime->end_taken(); }

int final_status(int status);

// The main thread ends the program while the instrument's goes on (inside
// a count): nothing of the instrument's is touched, only the OS's view of
// the ports, the last frame handed over and the stdio buffers.
void end_from_outside(int status) { g_runtime->end_from_outside(status); }

void threaded_end_from_outside(int status) {
  ports_lower_from_outside();
  write_screenshot_of(hosted_last_frame());
  std::fflush(nullptr);
  std::_Exit(final_status(status));
}

void finish(int status) { g_runtime->finish(status); }

// An ordinary end after an output failed says so in its status.
// The display went away: the quit handler saves the factor once the meter
// has one, and the end has the graphics status.
bool g_display_lost = false;
void display_lost() {
  g_display_lost = true;
  std::fprintf(stderr, "tovraks: the display went away\n");
  g_runtime->display_lost();
  quit_at_once();
}

int final_status(int status) {
  status = measure_status(status);
  if (g_display_lost && (status == kExitOk || status == kExitScriptDone)) return kExitGraphics;
  if ((status == kExitOk || status == kExitScriptDone) && output_any_failed()) return kExitOutput;
  // The one end that would otherwise say nothing.
  if (status == kExitScriptDone)
    std::fprintf(
        stderr,
        "tovraks: the key script ran out before End (add End to save the factor and end with 0)\n");
  return status;
}

void window_show_error(const char* message) {
  if (!g_headless && window_is_open()) window_message_box("tovraks: error", message);
}

// The program ends after the box: the port goes first, so that neither it
// nor its lock passes into the process that shows the box, and another
// program may take it while the user reads. On the ports' own thread.
void ports_closed_then_error_shown(const char* message) {
  ports_close_all();
  window_show_error(message);
}

// A measuring run's readings go to the web page too.
void measured_and_shown(const ReadingRow& row) {
  measure_row(row);
  web_reading(row);
}

bool window_open_as_set(std::string* err) { return window_open(g_scale, err, g_fullscreen); }

// Two meters on one desktop are told apart by the port each measures on.
void port_opened(int com, const char* name) {
  window_set_title("tovraks \xE2\x80\x94 COM" + std::to_string(com) + " " + name);
}

void instrument_starts() {
  if (g_realtime)
    realtime_this_thread();
  else
    meter_thread_scheduling();
}

// --- One thread ----------------------------------------------------------------

void inline_hand_over(Service kind) {
  const bool window = window_is_open();
  const bool web = front_end_web_on();
  if (!window && !web) return;
  std::uint64_t now = real_clock_ns();
  bool waiting = kind != Service::look;
  if (window && (waiting || now - g_pumped_at >= kPumpEveryNs)) {
    window_pump(0);
    g_pumped_at = now;
  }
  // A wait or a pause shows its look at once: it stays while the meter waits.
  if (waiting || now - g_presented_at >= kPresentEveryNs) {
    if (window) window_present();
    if (web)
      web_show_frame(surface_pixels(), surface_generation(),
                     std::chrono::duration<double, std::milli>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count());
    g_presented_at = now;
  }
}

void inline_wait(std::uint64_t due_real_ns) {
  std::uint64_t wait_ns = static_cast<std::uint64_t>(kLongestWaitMs) * 1000000ULL;
  if (due_real_ns != UINT64_MAX) {
    std::uint64_t now = real_clock_ns();
    wait_ns = due_real_ns > now ? std::min(wait_ns, due_real_ns - now) : 0;
  }
  if (window_is_open()) {
    // Sleep on the window's events: a stopped meter costs nothing.
    window_pump(static_cast<int>((wait_ns + 999999) / 1000000));
  } else if (wait_ns > 0) {
    front_ends_sleep_ns(wait_ns);
  }
}

void inline_events_now() {
  if (window_is_open()) window_pump(0);
}

void close_window_and_audio() {
  window_close();
  audio_close();
}

void nothing() {}
void nothing_at(int) {}

const Runtime kInline = {
    .hand_over = inline_hand_over,
    .wait = inline_wait,
    .events_now = inline_events_now,
    .open_window = window_open_as_set,
    .close_window = window_close,
    .close_at_end = close_window_and_audio,
    .window_up = window_is_open,
    .show_error = ports_closed_then_error_shown,
    .tone_changed = nothing,
    .end_taken = nothing,  // one thread: no other end
    .end_from_outside = nothing_at,
    .finish = nothing_at,
    .display_lost = nothing,
};

// --- The meter's thread beside the window's ----------------------------------------

void threaded_wait(std::uint64_t due_real_ns) { keyboard_wait(due_real_ns); }

// A fatal error on the meter's thread is shown by the main thread.
void threaded_show_error(const char* message) {
  if (on_instrument_thread()) {
    ports_close_all();  // as ports_closed_then_error_shown, the box on the other thread
    hosted_show_error(message);
  } else {
    window_show_error(message);
  }
}

// Each step of the automatic calibration draws, then changes the tone,
// with no service point in between.
void threaded_tone_changed() {
  if (on_instrument_thread()) hosted_hand_over(Service::pause);
}

void threaded_display_lost() { hosted_end_now(); }

// The window's events are its own thread's: a modelled clock's jump leaves
// them to it.
const Runtime kThreaded = {
    .hand_over = hosted_hand_over,
    .wait = threaded_wait,
    .events_now = nothing,
    .open_window = hosted_open_window,
    .close_window = hosted_close_window,
    .close_at_end = nothing,  // the main thread closes them
    .window_up = hosted_window_up,
    .show_error = threaded_show_error,
    .tone_changed = threaded_tone_changed,
    .end_taken = hosted_park,  // stops here until the other thread ends it
    .end_from_outside = threaded_end_from_outside,
    .finish = hosted_finish,
    .display_lost = threaded_display_lost,
};

}  // namespace

void platform_error_box(const char* message) {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((x11 && *x11) || (wayland && *wayland)) window_message_box("tovraks: error", message);
}

void run_hosted(void (*instrument)()) {
  g_runtime = &kThreaded;
  HostServices services;
  services.open_window = window_open_as_set;
  services.show_error = window_show_error;
  services.instrument_starts = instrument_starts;
  services.set_signal_wake_fd = signals_set_wake_fd;
  threads_run(instrument, services);
}

bool platform_setup(const PlatformConfig& config, std::string* err) {
  // A reader gone is a failed write of that output, not the meter's end;
  // ignored before the first output opens.
  signal(SIGPIPE, SIG_IGN);
  // Every address first: a wrong one is told before anything listens.
  if (!front_ends_check(config, err)) return false;
  if (!port_configure(1, config.com1, err) || !port_configure(2, config.com2, err)) return false;
  std::vector<ScriptItem> script;
  std::string keys = config.keys;
  if (!config.keys_file.empty()) {
    std::string more;
    if (!key_script_read_file(config.keys_file, &more, err)) return false;
    keys += " " + more;
  }
  if (!key_script_parse(keys, &script, err)) return false;
  // No output may overwrite the factor file, whenever it would be written.
  for (const ScriptItem& item : script)
    if (item.kind == ScriptItem::Kind::shot && !output_check(item.file, "screenshot", err)) return false;
  if (!output_check(config.screenshot, "screenshot", err)) return false;
  if (const char* trace = std::getenv("TOVRAKS_FRAME_TRACE"); trace && *trace)
    if (!output_check(trace, "the frame trace", err)) return false;

  g_runtime = &kInline;
  BiosHooks bios;
  bios.service = service_point_work;
  bios.wait_for_input = wait_for_key;
  bios.keys_ran_out = end_if_script_done;
  bios.key_taken = key_script_key_taken;
  bios.next_key_due_ns = key_script_next_due_ns;
  bios.console_keys = keys_from_console;
  bios.tone_changed = tone_changed;
  bios.virtual_lead_ns = virtual_lead_ns;
  bios_set_hooks(bios);
  LifecycleHooks life;
  life.final_status = final_status;
  life.show_error = show_error;
  life.end_taken = end_taken;
  life.end_from_outside = end_from_outside;
  life.finish = finish;
  lifecycle_set_hooks(life);
  // The program's end, in this order: terminal restored and tone off, remote control stopped,
  // ports lowered and closed, screenshot written, window closed, then audio and logs.
  for (auto* cleanup :
       {bios_restore, discovery_stop, scpi_server_stop, vxi11_stop, web_stop, ports_close_all,
        write_screenshot, close_at_end, tone_log_close, reading_log_close})
    exit_list_add(cleanup);

  clock_set_virtual(config.virtual_time);
  g_virtual_lead_ns = 3600'000'000'000ULL;
  if (const char* lead = std::getenv("TOVRAKS_VIRTUAL_LEAD_S"); lead && *lead)
    g_virtual_lead_ns = static_cast<std::uint64_t>(std::strtod(lead, nullptr) * 1e9);
  keyboard_clear();
  key_script_load(std::move(script));
  quit_reset();
  g_headless = config.headless;
  g_scale = config.scale;
  g_fullscreen = config.fullscreen;
  g_screenshot = config.screenshot;

  tone_log_close();
  reading_log_close();
  output_reset();
  nosound();  // a new run starts silent, and says so in no log
  if (!config.tone_log.empty() && !tone_log_open(config.tone_log, err)) return false;
  if (!config.reading_log.empty() && !reading_log_open(config.reading_log, err, config.reading_log_every_ns)) return false;

  window_icon_set(config.icon, config.icon_size);
  window_set_title("tovraks");
  ports_on_open(config.headless ? nullptr : port_opened);
  DisplayHooks hooks;
  if (!config.headless) {
    hooks.open = open_window;
    hooks.close = close_window;
    window_set_display_lost(display_lost);
  }
  graph_set_display(hooks);
  if (!config.mute) audio_open();
  signals_install();
  if (!front_ends_start(config, err)) {
    audio_close();  // the program ends here, on this thread, with nothing else open
    return false;
  }
  measure_start(config.measure, config.reading_log.empty());
  if (config.measure > 0) reading_log_set_tap(front_end_web_on() ? measured_and_shown : measure_row);
  // The page is shown every frame the window would be.
  hosted_keep_frames(!config.screenshot.empty() || front_end_web_on());
  g_realtime = config.realtime;
  if (config.realtime) realtime_process();
  return true;
}
