// The code page 866 8x8 glyphs, generated at build time from the PSF font.
#pragma once

#include <cstdint>

// 256 glyphs of 8 rows, indexed by CP866 code; most significant bit leftmost.
extern const std::uint8_t kFontGlyphs[256 * 8];
