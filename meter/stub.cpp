// Placeholder until the measuring loop lands.
#include <cstdlib>
#include "meter/meter.h"
void meter_main() { std::exit(0); }
Entry cycle(unsigned) { return Entry::key_wait; }
void range_step() {}
void opr_nom() {}
Entry command(int) { return Entry::key_wait; }
