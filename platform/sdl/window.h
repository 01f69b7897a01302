// The SDL window that shows the framebuffer, and the keys it delivers.
#pragma once

#include <string>

// scale 0: largest whole number that fits the desktop, at most 2.
bool window_open(int scale, std::string* err);
void window_close();
bool window_is_open();
// Presents the framebuffer if it changed since the last present.
void window_present();
// Handles pending window events (keys into the keyboard FIFO, a close into a
// quit request), waiting up to timeout_ms for one when timeout_ms > 0.
void window_pump(int timeout_ms);
