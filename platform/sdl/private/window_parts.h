// What the window's files share, all on the window's thread: the window
// itself (window.cpp's) and the presenting's part in its lifetime
// (window_present.cpp's).
#pragma once

// The open window (an SDL_Window), null when there is none.
void* window_handle();
// Before any window, the thread that opened the audio is the window's.
void window_thread_claim();

// A new window: its pixels fetched afresh, all of it drawn at the next
// present, the frame trace opened when asked for.
void window_present_starts();
// The window's pixels are gone (its display with them): forgotten, never freed.
void window_pixels_forget();
// The window closed: its pixels forgotten and the frame trace closed.
void window_present_ends();
// The next present draws the whole window (exposed, resized, restored).
void window_redraw_all();
