/*
 * Holds the shared run state with its start values; state_reset assigns those same values again,
 * so an initialiser and its line there must change together.
 */
#include "state/state.h"

double pkor = kPkorDefault;
double wrem = 0;
double res = 0;
double i = 0;
double res_t = 0;
std::int32_t btime = 0;
int ns = 1;
int ws = 1;
int fs = 12;
int nF1 = 1, nF2 = 0, nF3 = 0, nF4 = 0, nF5 = 0;

int pf = 0, nf = 0, mf = 0;
double wrem1 = 0.0;
int kl = 0;
Phase phase = Phase::starting;

void state_reset() {
  pkor = kPkorDefault;
  wrem = res = i = res_t = 0;
  btime = 0;
  ns = 1;
  ws = 1;
  fs = 12;
  nF1 = 1;
  nF2 = nF3 = nF4 = nF5 = 0;
  pf = nf = mf = 0;
  wrem1 = 0.0;
  kl = 0;
  phase = Phase::starting;
}
