/*
 * Places text horizontally about column 320 from its measured pixel width.
 */
#include "platform/graphics/graph.h"
#include "screen/screen.h"

int centred_x(const char* text) { return 320 - textwidth(text) / 2; }

void outtext_centred(int y, const char* text) { outtextxy(centred_x(text), y, text); }
