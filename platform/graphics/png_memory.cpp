// The screen, or a part of it, as PNG bytes: the 16-colour palette image it
// is (4 bits a pixel, the palette's colours in PLTE), one encoder for
// screenshot files, remote control's screen dump and the web page's frames.
// Rows go unfiltered: a filter only helps photographs, and choosing one per
// row costs most of the encoding time.
#include <png.h>

#include <csetjmp>
#include <vector>

#include "platform/graphics/graph.h"
#include "platform/graphics/surface.h"

namespace {

void on_error(png_structp png, png_const_charp msg) {
  auto* text = static_cast<std::string*>(png_get_error_ptr(png));
  if (text) *text = msg ? msg : "libpng error";
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void append_to_string(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

void no_flush(png_structp) {}

}  // namespace

bool encode_png(std::string* out, std::string* err) { return encode_png(surface_pixels(), out, err); }

bool encode_png(const std::uint8_t* px, std::string* out, std::string* err) {
  return encode_png_part(px, 0, 0, kScreenWidth, kScreenHeight, out, err);
}

bool encode_png_part(const std::uint8_t* px, int x0, int y0, int w, int h, std::string* out,
                     std::string* err) {
  if (x0 < 0 || y0 < 0 || w <= 0 || h <= 0 || x0 + w > kScreenWidth || y0 + h > kScreenHeight) {
    if (err) *err = "the part is not on the screen";
    return false;
  }
  // Rows packed before libpng starts, so nothing needing a destructor lives
  // across its longjmp: two pixels a byte, the left one in the high nibble.
  const std::size_t stride = (static_cast<std::size_t>(w) + 1) / 2;
  std::vector<png_byte> packed(stride * static_cast<std::size_t>(h));
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* src = px + static_cast<std::size_t>(y0 + y) * kScreenWidth + x0;
    png_byte* dst = packed.data() + static_cast<std::size_t>(y) * stride;
    for (int x = 0; x + 1 < w; x += 2)
      dst[x / 2] = static_cast<png_byte>((src[x] & 15) << 4 | (src[x + 1] & 15));
    if (w % 2) dst[w / 2] = static_cast<png_byte>((src[w - 1] & 15) << 4);
  }
  std::vector<png_bytep> rows(h);
  for (int y = 0; y < h; ++y) rows[y] = packed.data() + static_cast<std::size_t>(y) * stride;
  png_color palette[16];
  for (int k = 0; k < 16; ++k) palette[k] = {kPalette[k].r, kPalette[k].g, kPalette[k].b};
  out->clear();
  std::string why;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &why, on_error, on_warning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_write_struct(&png, nullptr);
    if (err) *err = "out of memory";
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    if (err) *err = why;
    return false;
  }
  png_set_write_fn(png, out, append_to_string, no_flush);
  png_set_IHDR(png, info, w, h, 4, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_PLTE(png, info, palette, 16);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  // zlib's fastest level: the picture is long runs of a few colours, which it
  // finds nearly as well there (3.7 kB against 2.4 kB) in a third of the time.
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}
