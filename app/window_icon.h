// The window's icon, made at build time by tools/make_icon from the meter's
// own indicator: kWindowIconSize squared palette indices, row by row.
#pragma once

extern const int kWindowIconSize;
extern const unsigned char kWindowIcon[];
