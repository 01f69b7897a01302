// The text console, used when no window is open.
#pragma once

// Reads one byte from standard input without echo and without waiting for
// Enter (when it is a terminal). An end of input or an error returns 0x0D at
// once, as if Enter had been pressed, so a closed input never hangs.
int console_getch();
// Puts the terminal back as it was, should the program end inside a read.
void console_restore();
