// Text: UTF-8 to code page 866 and the 8x8 glyphs on the framebuffer.
#include <array>
#include <bit>
#include <cstring>

#include "platform/graphics/private/cp866.h"
#include "platform/graphics/private/font.h"
#include "platform/graphics/graph.h"
#include "platform/graphics/private/raster.h"
#include "platform/graphics/surface.h"

namespace {

// Code points of CP866 codes 0x80..0xFF.
constexpr char16_t kUpper[128] = {
    // 0x80..0x9F: А..Я
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    // 0xA0..0xAF: а..п
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,
    // 0xB0..0xDF: shades, box drawing, blocks
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    // 0xE0..0xEF: р..я
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
    // 0xF0..0xFF: Ё ё Є є Ї ї Ў ў ° ∙ · √ № ¤ ■ NBSP
    0x0401, 0x0451, 0x0404, 0x0454, 0x0407, 0x0457, 0x040E, 0x045E,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x2116, 0x00A4, 0x25A0, 0x00A0,
};

std::uint8_t from_unicode(char32_t cp) {
  if (cp < 0x80) return static_cast<std::uint8_t>(cp);
  if (cp >= 0x0410 && cp <= 0x043F) return static_cast<std::uint8_t>(0x80 + (cp - 0x0410));
  if (cp >= 0x0440 && cp <= 0x044F) return static_cast<std::uint8_t>(0xE0 + (cp - 0x0440));
  // The rest are few: shades, box drawing and signs; a scan of the table.
  for (int i = 0x30; i < 0x60; ++i)
    if (kUpper[i] == cp) return static_cast<std::uint8_t>(0x80 + i);
  for (int i = 0x70; i < 0x80; ++i)
    if (kUpper[i] == cp) return static_cast<std::uint8_t>(0x80 + i);
  return '?';
}

inline bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// For each glyph row, the 8 screen bytes it sets, as one word in memory
// order (leftmost pixel at the lowest address): a row is then drawn with one
// load, a blend and one store.
constexpr std::array<std::uint64_t, 256> row_masks() {
  std::array<std::uint64_t, 256> m{};
  for (unsigned bits = 0; bits < 256; ++bits)
    for (unsigned k = 0; k < 8; ++k)
      if (bits & (0x80u >> k)) {
        const unsigned shift = std::endian::native == std::endian::little ? 8 * k : 8 * (7 - k);
        m[bits] |= std::uint64_t{0xFF} << shift;
      }
  return m;
}
constexpr std::array<std::uint64_t, 256> kRowMask = row_masks();

}  // namespace

char32_t cp866_to_unicode(std::uint8_t code) {
  return code < 0x80 ? char32_t{code} : char32_t{kUpper[code - 0x80]};
}

std::uint8_t next_cp866(const unsigned char*& p, const unsigned char* end) {
  const unsigned char b = *p;
  if (b < 0x80) {
    ++p;
    return b;
  }
  int len;
  char32_t cp;
  char32_t min;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2, cp = b & 0x1F, min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3, cp = b & 0x0F, min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    ++p;
    return b;
  }
  if (end - p < len) {
    ++p;
    return b;
  }
  for (int k = 1; k < len; ++k) {
    if (!continuation(p[k])) {
      ++p;
      return b;
    }
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  // Overlong forms, surrogates and code points past Unicode are not UTF-8.
  if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    ++p;
    return b;
  }
  p += len;
  return from_unicode(cp);
}

std::string utf8_to_cp866(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  const auto end = p + text.size();
  while (p < end) out.push_back(static_cast<char>(next_cp866(p, end)));
  return out;
}

const std::uint8_t* glyph_rows(std::uint8_t cp866_code) { return kFontGlyphs + cp866_code * 8; }

void outtextxy(int x, int y, const char* text) {
  ++raster::generation;
  if (!text) return;
  raster::touch_rows(y, static_cast<long long>(y) + 8);
  const std::uint8_t c = raster::color;
  const std::uint64_t colour_word = 0x0101010101010101ULL * c;
  auto p = reinterpret_cast<const unsigned char*>(text);
  const auto end = p + std::strlen(text);
  for (int cx = x; p < end; cx += 8) {
    const std::uint8_t* rows = glyph_rows(next_cp866(p, end));
    const bool inside = raster::on_screen(cx, y) && raster::on_screen(cx + 7, y + 7);
    if (inside) {
      std::uint8_t* dst = raster::fb + y * kScreenWidth + cx;
      for (int r = 0; r < 8; ++r, dst += kScreenWidth) {
        const std::uint64_t mask = kRowMask[rows[r]];
        std::uint64_t word;
        std::memcpy(&word, dst, 8);
        word = (word & ~mask) | (colour_word & mask);
        std::memcpy(dst, &word, 8);
      }
      continue;
    }
    // Partly off the screen: pixel by pixel, clipped.
    for (int r = 0; r < 8; ++r)
      for (int k = 0; k < 8; ++k)
        if (rows[r] & (0x80u >> k)) raster::plot(cx + k, y + r, c);
  }
}

int textwidth(const char* text) {
  if (!text) return 0;
  auto p = reinterpret_cast<const unsigned char*>(text);
  const auto end = p + std::strlen(text);
  int n = 0;
  while (p < end) {
    next_cp866(p, end);
    ++n;
  }
  return 8 * n;
}

int textheight(const char* /*text*/) { return 8; }
