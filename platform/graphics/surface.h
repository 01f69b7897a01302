// The framebuffer behind graph.h, for the platform's own use: the window
// presents it, screenshots save it, tests read it. The instrument's logic
// never includes this header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct Rgb {
  std::uint8_t r, g, b;
};

// Standard 16-colour palette, index -> RGB.
extern const Rgb kPalette[16];

// 640*480 palette indices, row by row.
const std::uint8_t* surface_pixels();
// Palette index at (x, y); -1 outside the screen.
int getpixel(int x, int y);
// Grows whenever a pixel may have changed; the window presents on change.
std::uint64_t surface_generation();
// Back to an all-black screen with current colour 15 (as after initgraph).
void surface_reset();

// How initgraph and closegraph reach a display. open returns true when the
// screen is up; on failure it fills err with one line. Null means headless:
// initgraph always succeeds and the screen lives in memory only.
struct DisplayHooks {
  bool (*open)(std::string* err) = nullptr;
  void (*close)() = nullptr;
};
void graph_set_display(const DisplayHooks& hooks);

// UTF-8 -> CP866 bytes (invalid UTF-8 bytes pass through as they are).
std::string utf8_to_cp866(std::string_view text);
// 8 bytes, row by row, most significant bit leftmost.
const std::uint8_t* glyph_rows(std::uint8_t cp866_code);

// Writes the screen as a 640x480 RGB PNG in the palette's colours.
bool write_png(const std::string& path, std::string* err);
// The same for the w x h part at (x0, y0); false when it is not all on the
// screen.
bool write_png_part(const std::string& path, int x0, int y0, int w, int h, std::string* err);
// The same picture as PNG bytes in memory.
bool encode_png(std::string* out, std::string* err);
// The same from a copy of the screen's 640*480 indices.
bool write_png(const std::string& path, const std::uint8_t* pixels, std::string* err);
// The same of a copy of the screen's 640*480 palette indices (any thread).
bool encode_png(const std::uint8_t* pixels, std::string* out, std::string* err);
// The same copy as a 4-bit run-length encoded Windows bitmap (any thread).
void encode_bmp(const std::uint8_t* pixels, std::string* out);
// The w x h part at (x0, y0) of such a copy; false when it is not all on
// the screen.
bool encode_png_part(const std::uint8_t* pixels, int x0, int y0, int w, int h, std::string* out,
                     std::string* err);
