// The indicator's number-to-digits conversion, in the contract of the C
// library's ecvt for four significant digits.
#pragma once

// Writes the magnitude of value rounded to nearest at four significant
// digits as four characters '0'..'9' into digits (no terminator) and returns
// dec, the place of the decimal point: |value| ~ 0.d1d2d3d4 * 10^dec.
// Zero gives "0000" and dec 1; a carry moves the point (0.99996 gives "1000"
// and dec 1, 9999.6 gives "1000" and dec 5). Infinities and NaN give
// "1000" with dec 5 (a dec past four digits), so the indicator shows its
// overflow pattern for anything it cannot hold.
int ind_digits(double value, char digits[4]);
