// The SDL window that shows the framebuffer, and the keys it delivers.
//
// The picture is the largest whole-pixel scale of the 640x480 screen that
// fits the window, centred on black; a window smaller than the screen (a
// window manager may ignore the minimum size) shows the screen's middle,
// cut to the window. Every call but window_wake belongs to one thread, the
// one that opened the window.
#pragma once

#include <cstdint>
#include <string>

// scale 0: the largest whole number that fits the desktop's usable area; a
// larger scale than fits is reduced to that, with one line on stderr.
// fullscreen: the whole screen, the picture centred in it.
bool window_open(int scale, std::string* err, bool fullscreen = false);
// Every SDL call of the window's and the audio's runs on the thread that
// opened the window (before one, the audio); a test build stops the program
// when call runs on another.
void window_on_its_thread(const char* call);
void window_close();
bool window_is_open();
// The window's title, now or when it opens ("tovraks" until set); any
// thread: the window's own applies it.
void window_set_title(const std::string& title);
// Internal: the window's thread applies a title set since.
void window_title_apply();
// What runs when the display's server goes away under an open window (it
// must end the program; if it returns, the program ends with status 1).
void window_set_display_lost(void (*lost)());
// The display is gone: forgets the window without a word to its server, so
// that closing it later does nothing.
void window_abandon();
// Internal: watches the display's connection once the video is up.
void window_watch_display();
// Takes the window off the screen (the program is ending); still open.
void window_hide();
// Presents 640*480 palette indices, tagged with the screen generation they
// show, if that generation is not the one shown or the window needs drawing
// again (exposed, resized).
void window_present(const std::uint8_t* pixels, std::uint64_t generation);
// The same from the framebuffer itself.
void window_present();
bool window_needs_present(std::uint64_t generation);
// Handles pending window events (keys into the keyboard FIFO, a close into a
// quit request), waiting up to timeout_ms for one when timeout_ms > 0, and
// for as long as it takes when timeout_ms < 0; a wake, or something from the
// server that makes no event, may end the wait sooner.
void window_pump(int timeout_ms);
// Ends a window_pump that is waiting; any thread (nothing when no window).
// Says nothing to the display's server.
void window_wake();

// The BIOS code of a key pressed in the window: an SDL scancode (physical
// position) with SDL's modifier bits; 0 for keys that give none (modifiers).
std::uint16_t window_key_code(int sdl_scancode, unsigned sdl_mods);

// Where the screen goes in a window of this size: whole-pixel scale (at
// least 1) and the top-left corner of the scaled picture (negative when the
// picture is larger than the window).
struct WindowPlacement {
  int scale, x, y;
};
WindowPlacement window_placement(int width, int height);
// The scale window_open(0, ...) picks for a desktop of this usable size.
int window_fit_scale(int usable_w, int usable_h);
