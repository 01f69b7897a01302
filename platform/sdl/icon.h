// The window's icon: a square of palette indices that the wiring place gives
// before the window opens, set on the window as it opens.
#pragma once

// size * size indices, row by row; kept by pointer. Null: no icon.
void window_icon_set(const unsigned char* indices, int size);
// Sets the icon given on sdl_window (an SDL_Window); nothing without one.
void window_icon_apply(void* sdl_window);
