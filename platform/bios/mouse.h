// A mouse as the DOS mouse driver gave one: clicks count only while the
// pointer is shown (a screen that asks for it shows it, then hides it), so
// that no other screen sees a click as a key. Safe from any thread: the
// window's thread reports clicks while the instrument's waits for keys.
#pragma once

// A code no key gives: a click is waiting in the keyboard buffer at its
// place among the keys; mouse_click tells where it was.
constexpr int kKeyMouse = 0xFFFE;

void mouse_show(bool shown);
bool mouse_shown();
// A left click at screen position (x, y), from the window: while the
// pointer is shown, kKeyMouse into the keyboard buffer and the position
// kept for it; otherwise nothing.
void mouse_clicked(int x, int y);
// The position of the oldest click not yet asked about; false when none.
// The caller asks once for each kKeyMouse it takes.
bool mouse_click(int* x, int* y);
