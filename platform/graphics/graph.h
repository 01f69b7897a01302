// The graphics surface the instrument draws on.
//
// One 640x480 screen of palette indices (0..15, the standard 16-colour
// palette), origin at the top left, and one current drawing colour used by
// line, circle and outtextxy. putpixel takes its colour as an argument and
// leaves the current colour alone.
//
// Text is the 8x8 code page 866 font, horizontal, placed by its top-left
// corner; only the glyphs' set pixels are painted, so drawing a text again in
// colour 0 erases it from a black background. Texts are passed as UTF-8 (the
// sources keep them readable) and reach the screen as CP866 bytes; bytes that
// are not valid UTF-8 are taken as CP866 codes as they stand.
//
// initgraph opens the screen: a window, or memory only when the program runs
// headless. It never aborts: a failure shows only through graphresult, and
// grapherrormsg gives a one-line text for the code.
#pragma once

constexpr int kScreenWidth = 640;
constexpr int kScreenHeight = 480;

// The palette indices by their standard names.
enum Colour : int {
  kBlack, kBlue, kGreen, kCyan, kRed, kMagenta, kBrown, kLightGrey,
  kDarkGrey, kLightBlue, kLightGreen, kLightCyan, kLightRed, kLightMagenta, kYellow, kWhite,
};

// graphresult codes
constexpr int grOk = 0;
constexpr int grNotDetected = -2;

void initgraph(int* graphdriver, int* graphmode, const char* pathtodriver);
int graphresult();
const char* grapherrormsg(int errorcode);
void closegraph();

void setcolor(int color);
int getcolor();
void putpixel(int x, int y, int color);
// Whole areas at memory speed, clipped to the screen; like putpixel they take
// their colour as an argument. fill_rect paints xn..xk-1 by yn..yk-1 (an
// empty or inverted rectangle paints nothing). put_rect copies w by h
// palette indices to x..x+w-1 by y..y+h-1, row r from colors + r * stride
// (values past 15 wrap, as putpixel's do; a stride of 0 repeats one row);
// get_rect reads a block back, w a row, 0 for pixels off the screen.
void fill_rect(int xn, int yn, int xk, int yk, int color);
void put_rect(int x, int y, int w, int h, const unsigned char* colors, int stride);
void get_rect(int x, int y, int w, int h, unsigned char* colors);
// What was drawn since a mark: true when any drawing call since
// screen_mark() gave mark may have touched rows yn..yk-1. A drawing whose
// rows nothing touched since it was made still stands, pixel for pixel.
unsigned long long screen_mark();
bool rows_drawn_since(unsigned long long mark, int yn, int yk);
// Solid, one pixel wide, both end points drawn.
void line(int x1, int y1, int x2, int y2);
// Outline of radius r centred on (x, y).
void circle(int x, int y, int radius);
// Character i of text fills x+8i .. x+8i+7, y .. y+7.
void outtextxy(int x, int y, const char* text);
// 8 pixels per character (CP866 character, not UTF-8 byte), and 8.
int textwidth(const char* text);
int textheight(const char* text);
