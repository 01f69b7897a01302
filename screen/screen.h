// Everything the instrument draws. Rectangles take exclusive right and bottom
// bounds (xk, yk). box, fullbox, knopka, ind and help leave the current
// drawing colour as they found it; panel leaves it at I.
#pragma once

#include <string>
#include <vector>

void fullbox(int xn, int yn, int xk, int yk, int zw);
void box(int xn, int yn, int xk, int yk, int zw, int tl);
// Push button: nach 1 pressed, 0 raised; w adds the dotted frame; fon is the
// label colour, 7 drawing black.
void knopka(const char* string, int nach, int w, int x, int y, int fon);
// The centring rule: x of a text centred on the screen, 320 - width / 2 with
// integer halving; and the text drawn there at y in the current colour.
int centred_x(const char* text);
void outtext_centred(int y, const char* text);
// The front panel, from ns, ws, fs and the range flags.
void panel();
// res_t on the four-digit seven-segment indicator.
void ind();
// The help page; returns after a key, with the screen black.
void help();
// The port chooser: names one a row, first which is COM1, then which is
// COM2 (Up, Down, PgUp, PgDn, Home, End and Enter, or a click on a row).
// True with their indices; false when Esc left it or there are no names.
// Returns with the screen black and the colour as it found it.
bool choose_ports(const std::vector<std::string>& names, int* com1, int* com2);
