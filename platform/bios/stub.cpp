// Placeholder until the keyboard, clock and speaker land.
#include <cstdlib>
#include "platform/bios/bios.h"
#include "platform/sdl/audio.h"
#include "platform/sdl/window.h"
#include "platform/system/platform.h"
// Answers 0 at once whatever the command, so a caller that polls for a key sees none.
int bioskey(int) { return 0; }
int getch() { return 0; }
long biostime(int, long) { return 0; }
void sound(unsigned) {}
void nosound() {}
void delay(unsigned) {}
void disable() {}
// Ends through std::exit, so atexit handlers and static destructors still run.
void exit_program(int status) { std::exit(status); }
void set_quit_handler(void (*)()) {}
// Time stands still at 0: a difference of two readings is 0, and wait_until_ns returns without
// waiting for it.
std::uint64_t clock_ns() { return 0; }
void wait_until_ns(std::uint64_t) {}
bool platform_setup(const PlatformConfig&, std::string*) { return true; }
// Fails without touching the error string.
bool window_open(int, std::string*) { return false; }
void window_close() {}
bool window_is_open() { return false; }
void window_present() {}
void window_pump(int) {}
bool audio_open() { return false; }
void audio_tone(unsigned) {}
void audio_close() {}
#include "platform/bios/vclock.h"
#include "platform/automation/reading_log.h"
bool clock_is_virtual() { return false; }
void clock_advance_ns(std::uint64_t) {}
void reading_log_cycle(double, double, double, double, const char*) {}
