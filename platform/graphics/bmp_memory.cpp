// The screen as a Windows bitmap: 4 bits a pixel in the palette's colours,
// run-length encoded (BI_RLE4), so a panel of flat colours stays small.
#include <cstdint>
#include <string>

#include "platform/graphics/graph.h"
#include "platform/graphics/surface.h"

namespace {

void put16(std::string* out, std::uint32_t v) {
  out->push_back(static_cast<char>(v & 0xFF));
  out->push_back(static_cast<char>((v >> 8) & 0xFF));
}

void put32(std::string* out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

}  // namespace

void encode_bmp(const std::uint8_t* pixels, std::string* out) {
  constexpr std::uint32_t kHeader = 14 + 40 + 16 * 4;
  std::string data;
  // Bottom row first. Each run is a count and a byte of two colours that
  // alternate along it (the same colour twice for a flat run).
  for (int y = kScreenHeight - 1; y >= 0; --y) {
    const std::uint8_t* row = pixels + static_cast<std::size_t>(y) * kScreenWidth;
    int x = 0;
    while (x < kScreenWidth) {
      const std::uint8_t a = row[x] & 0x0F;
      const std::uint8_t b = x + 1 < kScreenWidth ? row[x + 1] & 0x0F : a;
      int n = 1;
      while (x + n < kScreenWidth && n < 255 && (row[x + n] & 0x0F) == (n % 2 == 0 ? a : b)) ++n;
      data.push_back(static_cast<char>(n));
      data.push_back(static_cast<char>(a << 4 | b));
      x += n;
    }
    data.push_back(0);
    data.push_back(y == 0 ? 1 : 0);  // end of line; end of bitmap after the top row
  }
  out->clear();
  out->reserve(kHeader + data.size());
  out->append("BM");
  put32(out, kHeader + static_cast<std::uint32_t>(data.size()));
  put32(out, 0);
  put32(out, kHeader);
  put32(out, 40);  // BITMAPINFOHEADER
  put32(out, kScreenWidth);
  put32(out, kScreenHeight);
  put16(out, 1);  // planes
  put16(out, 4);  // bits a pixel
  put32(out, 2);  // BI_RLE4
  put32(out, static_cast<std::uint32_t>(data.size()));
  put32(out, 2835);  // 72 dots an inch, in dots a metre
  put32(out, 2835);
  put32(out, 16);
  put32(out, 16);
  for (const Rgb& c : kPalette) {
    out->push_back(static_cast<char>(c.b));
    out->push_back(static_cast<char>(c.g));
    out->push_back(static_cast<char>(c.r));
    out->push_back(0);
  }
  out->append(data);
}
