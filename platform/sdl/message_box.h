// SDL's simple message box, for an error that ends the program while its
// window is open.
#pragma once

// Shows message in an error box titled title, over the window when there is
// one, and returns when the user has closed the box or SIGINT, SIGTERM or
// SIGHUP came (it then requests a quit), at once when no box could be shown.
void window_message_box(const char* title, const char* message);
