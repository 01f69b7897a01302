// The SDL window that shows the framebuffer, and the keys it delivers.
#pragma once

#include <cstdint>
#include <string>

// scale 0: largest whole number that fits the desktop, at most 2.
bool window_open(int scale, std::string* err);
void window_close();
bool window_is_open();
// What runs when the display's server goes away under an open window (it
// must end the program; if it returns, the program ends with status 1).
void window_set_display_lost(void (*lost)());
// The display is gone: forgets the window without a word to its server, so
// that closing it later does nothing.
void window_abandon();
// Internal: watches the display's connection once the video is up.
void window_watch_display();
// Presents the framebuffer if it changed since the last present.
void window_present();
// Handles pending window events (keys into the keyboard FIFO, a close into a
// quit request), waiting up to timeout_ms for one when timeout_ms > 0.
void window_pump(int timeout_ms);
// Ends a window_pump that is waiting; any thread (nothing when no window).
void window_wake();

// The BIOS code of a key pressed in the window: an SDL scancode (physical
// position) with SDL's modifier bits; 0 for keys that give none (modifiers).
std::uint16_t window_key_code(int sdl_scancode, unsigned sdl_mods);
// The scale window_open(0, ...) picks for a desktop of this usable size.
int window_fit_scale(int usable_w, int usable_h);
