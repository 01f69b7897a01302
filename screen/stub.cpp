// Placeholder until the screen lands.
#include "screen/screen.h"
void fullbox(int, int, int, int, int) {}
void box(int, int, int, int, int, int) {}
void knopka(const char*, int, int, int, int, int) {}
void panel() {}
void ind() {}
void help() {}
