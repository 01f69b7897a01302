// What the window's files share, all on the window's thread: the window
// itself (window.cpp's) and the presenting's part in its lifetime
// (window_present.cpp's).
#pragma once

// The open window (an SDL_Window), null when there is none.
void* window_handle();
// Before any window, the thread that opened the audio is the window's.
void window_thread_claim();
// True on the window's thread (or before there is one).
bool window_is_its_thread();

// The window up: other threads may wake its wait (through the window's own
// wake on X11, never a word to the server).
void window_wake_starts(void* window);
// The window closed or given up: wakes do nothing.
void window_wake_ends();
// Waits up to timeout_ms (< 0: for as long as it takes) for the server to
// send something or for a wake; false when SDL's own wait is the one (no
// X11 window).
bool window_wait(int timeout_ms);

// A new window: its pixels fetched afresh, all of it drawn at the next
// present, the frame trace opened when asked for.
void window_present_starts();
// The window's pixels are gone (its display with them): forgotten, never freed.
void window_pixels_forget();
// The window closed: its pixels forgotten and the frame trace closed.
void window_present_ends();
// The next present draws the whole window (exposed, resized, restored).
void window_redraw_all();
