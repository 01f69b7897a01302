// The instrument's program-wide state, shared by the measuring loop, the
// calibration and the screen. Integers are flags and colours; counts and
// sums are doubles that change only by whole numbers.
#pragma once

#include <cstdint>

extern double pkor;   // calibration factor: mean count per nanofarad
extern double wrem;   // count of the latest cycle; 0 after an open circuit
extern double res;    // sum of the counts since the last reset
extern double i;      // number of cycles summed in res
extern double res_t;  // value on the indicator, in the unit of the label
constexpr int I = 10; // colour of lit segments and of the running loop's text: light green
extern std::int32_t btime;  // target tick of the automatic calibration's step
extern int ns;        // run state: 1 measuring, 0 stopped
extern int ws;        // dotted frame of the Start button
extern int fs;        // label colour of the Start button: 12 (light red) measuring, 0 (black) stopped
extern int nF1, nF2, nF3, nF4, nF5;  // range keys engaged

// What the program is at, for those who watch it from outside: set where
// each of its phases begins.
enum class Phase { starting, port_prompt, question, help, calibrating, panel };
extern Phase phase;

// What the measuring loop keeps for the whole run besides the above.
extern int pf, nf, mf;        // unit the automatic selection showed last
extern double wrem1;          // discharge countdown
extern int kl;                // the last key read

constexpr double kPkorDefault = 11.48545;

// All of it back to the values at program start (for tests that run
// several starts).
void state_reset();
