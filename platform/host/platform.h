// Setting the platform up from the process entry, before the instrument runs.
// The entry parses the command line into a PlatformConfig; the instrument's
// logic never sees it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PlatformConfig {
  // What COM1 and COM2 are: a device path, "io:ADDR" or "sim:CAP".
  std::string com1 = "/dev/ttyS0";
  std::string com2 = "/dev/ttyS1";
  int scale = 0;          // window scale 1..8; 0: largest that fits the desktop
  bool fullscreen = false;// the window fills the screen
  bool mute = false;      // speaker silent
  bool headless = false;  // no window; the screen lives in memory only
  bool virtual_time = false;
  bool realtime = false;  // real-time scheduling, locked memory, pinned CPU
  std::string keys;       // key script tokens, blank separated
  std::string keys_file;  // more tokens from this file, after keys
  std::string screenshot; // PNG written when the program ends
  std::string tone_log;   // "MILLISECONDS FREQUENCY" per speaker change
  std::string reading_log;// CSV line per measuring cycle
  std::uint64_t reading_log_every_ns = 0;  // a line per interval of this length instead; 0: per cycle
  const unsigned char* icon = nullptr;  // window icon: icon_size^2 palette indices
  int icon_size = 0;
  std::string scpi;       // remote control: "[ADDR:]PORT", or "-" for standard input and output
  int scpi_idle_seconds = 30;  // an idle connection's place goes to a new one after this
  std::string web;        // the web page: "[ADDR:]PORT"
  std::string name;       // --name: tells this meter from others (page, identification, mDNS)
  std::string vxi11;      // VXI-11: "[ADDR:]PORT" of the core channel
  std::string access_token;  // what a client beyond loopback must show; empty: one is made
  std::string version;    // the program's version, as *IDN? tells it
  int measure = 0;  // readings to print before End is pressed for the user (--measure); 0: off
};

// The exit statuses (kExitOk, kExitUsage, ...) are in platform/lifecycle/lifecycle.h.

// Checks the config (ports, key script) and sets every service up. Returns
// false with a one-line message in err when something is wrong (exit 2).
bool platform_setup(const PlatformConfig& config, std::string* err);

// An error that ends the start before any window opened, in a message box
// (when there is a display to show one); returns once it was closed.
void platform_error_box(const char* message);

// Runs instrument (the meter's start-up and loop) on a thread of its own and
// serves the window, its events, the signals and the program's end on the
// calling thread until the program ends.
[[noreturn]] void run_hosted(void (*instrument)());
