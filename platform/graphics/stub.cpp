// Placeholder until the graphics surface lands.
#include "platform/graphics/graph.h"
#include "platform/graphics/surface.h"
static std::uint8_t fb[640 * 480];
// All sixteen colours are black here.
const Rgb kPalette[16] = {};
void initgraph(int*, int*, const char*) {}
int graphresult() { return 0; }
const char* grapherrormsg(int) { return ""; }
void closegraph() {}
void setcolor(int) {}
int getcolor() { return 0; }
void putpixel(int, int, int) {}
void line(int, int, int, int) {}
void circle(int, int, int) {}
void outtextxy(int, int, const char*) {}
int textwidth(const char*) { return 0; }
int textheight(const char*) { return 8; }
// Nothing writes to this array, so a reader sees index 0 everywhere.
const std::uint8_t* surface_pixels() { return fb; }
int getpixel(int, int) { return 0; }
// Never moves, so a caller comparing two readings sees no drawing.
std::uint64_t surface_generation() { return 0; }
void surface_reset() {}
void graph_set_display(const DisplayHooks&) {}
// Bytes pass unconverted: a two-byte UTF-8 letter stays two bytes.
std::string utf8_to_cp866(std::string_view t) { return std::string(t); }
// Borrows the zero framebuffer, so each glyph has eight readable rows with no pixel set.
const std::uint8_t* glyph_rows(std::uint8_t) { return fb; }
bool write_png(const std::string&, std::string*) { return false; }
