// State the measuring routine keeps for the whole run besides the shared
// globals of state.h; visible here so tests can set it up and look at it.
#pragma once

extern int pf, nf, mf;        // unit the automatic selection showed last
extern double wrem1;          // discharge countdown
extern unsigned base_addr;    // UART base: 0x3F8 (COM1) or 0x2F8 (COM2)
extern int kl;                // the last key read

// Both this state and state.h's back to their values at program start, with
// base_addr at COM1.
void meter_reset();
