// The screen, or a part of it, as PNG bytes: the 16-colour palette image it
// is (4 bits a pixel, the palette's colours in PLTE), one encoder for
// screenshot files, remote control's screen dump and the web page's frames.
// Rows go unfiltered: a filter only helps photographs, and choosing one per
// row costs most of the encoding time. The whole screen's image data is
// compressed a band of rows at a time (PngBands), so that a frame made
// again after a key costs the bands it redrew.
#include <png.h>

#include <bit>
#include <csetjmp>
#include <cstring>
#include <vector>

#include "platform/graphics/graph.h"
#include "platform/graphics/png_bands.h"
#include "platform/graphics/surface.h"

namespace {

// libpng requires that an error handler never return. The message goes into the caller's string
// first, since the jump abandons libpng's frames.
void on_error(png_structp png, png_const_charp msg) {
  auto* text = static_cast<std::string*>(png_get_error_ptr(png));
  if (text) *text = msg ? msg : "libpng error";
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

// libpng hands over the file in pieces, in order; appending them builds the whole image.
void append_to_string(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

void no_flush(png_structp) {}

// w pixels two a byte, the left one in the high nibble; eight at a time
// where the bytes' order allows (a byte at a time was a third of the
// encoding).
void pack_pairs(const std::uint8_t* src, int w, png_byte* dst) {
  int x = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; x + 8 <= w; x += 8) {
      std::uint64_t v;
      std::memcpy(&v, src + x, 8);
      v &= 0x0F0F0F0F0F0F0F0FULL;
      // Each pair's left pixel shifted up beside its right, in the pair's low byte ...
      v = ((v << 4) | (v >> 8)) & 0x00FF00FF00FF00FFULL;
      // ... and the four low bytes moved together.
      v = (v | (v >> 8)) & 0x0000FFFF0000FFFFULL;
      v = (v | (v >> 16)) & 0xFFFFFFFFULL;
      const auto four = static_cast<std::uint32_t>(v);
      std::memcpy(dst + x / 2, &four, 4);
    }
  }
  for (; x + 1 < w; x += 2)
    dst[x / 2] = static_cast<png_byte>((src[x] & 15) << 4 | (src[x + 1] & 15));
  if (w % 2) dst[w / 2] = static_cast<png_byte>((src[w - 1] & 15) << 4);
}

// The palette image's header chunks, as every encoder here writes them.
void write_header(png_structp png, png_infop info, int w, int h) {
  png_color palette[16];
  for (int k = 0; k < 16; ++k) palette[k] = {kPalette[k].r, kPalette[k].g, kPalette[k].b};
  png_set_IHDR(png, info, w, h, 4, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_PLTE(png, info, palette, 16);
  png_write_info(png, info);
}

// Rows of the screen as the image data holds them, each a filter byte
// (none) and its 4-bit pixels.
constexpr std::size_t kPngRowBytes = 1 + kScreenWidth / 2;

void png_pack_rows(const std::uint8_t* px, int y0, int rows, std::uint8_t* out) {
  for (int y = y0; y < y0 + rows; ++y, out += kPngRowBytes) {
    out[0] = PNG_FILTER_VALUE_NONE;
    pack_pairs(px + static_cast<std::size_t>(y) * kScreenWidth, kScreenWidth, out + 1);
  }
}

// A PNG into out, written by write(png, info, context) under libpng's error
// handling: its errors come back in err. libpng's errors longjmp out of
// write, so nothing of write's may need a destructor.
bool write_png(std::string* out, std::string* err,
               void (*write)(png_structp png, png_infop info, const void* context),
               const void* context) {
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
  write(png, info, context);
  png_destroy_write_struct(&png, &info);
  return true;
}

// The whole screen's PNG around zlib_data, a zlib stream of all its rows.
bool png_of_image_data(const std::string& zlib_data, std::string* out, std::string* err) {
  return write_png(
      out, err,
      [](png_structp png, png_infop info, const void* context) {
        const std::string& data = *static_cast<const std::string*>(context);
        write_header(png, info, kScreenWidth, kScreenHeight);
        // The data as it is, in one chunk: libpng frames it and sums it.
        png_write_chunk(png, reinterpret_cast<png_const_bytep>("IDAT"),
                        reinterpret_cast<png_const_bytep>(data.data()), data.size());
        png_write_chunk(png, reinterpret_cast<png_const_bytep>("IEND"), nullptr, 0);
      },
      &zlib_data);
}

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
  if (w == kScreenWidth && h == kScreenHeight) {
    // The whole screen as the web page's frames are made: the same bytes.
    PngBands bands;
    return bands.encode(px, out, err);
  }
  // Rows packed before libpng starts, so nothing needing a destructor lives
  // across its longjmp: two pixels a byte, the left one in the high nibble.
  const std::size_t stride = (static_cast<std::size_t>(w) + 1) / 2;
  std::vector<png_byte> packed(stride * static_cast<std::size_t>(h));
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* src = px + static_cast<std::size_t>(y0 + y) * kScreenWidth + x0;
    pack_pairs(src, w, packed.data() + static_cast<std::size_t>(y) * stride);
  }
  std::vector<png_bytep> rows(h);
  for (int y = 0; y < h; ++y) rows[y] = packed.data() + static_cast<std::size_t>(y) * stride;
  struct Part {
    int w, h;
    png_bytep* rows;
  } part{w, h, rows.data()};
  return write_png(
      out, err,
      [](png_structp png, png_infop info, const void* context) {
        const Part& p = *static_cast<const Part*>(context);
        png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
        // zlib's fastest level: the picture is long runs of a few colours,
        // which it finds nearly as well there (3.7 kB against 2.4 kB) in a
        // third of the time.
        png_set_compression_level(png, 1);
        write_header(png, info, p.w, p.h);
        png_write_image(png, p.rows);
        png_write_end(png, nullptr);
      },
      &part);
}

static_assert(PngBands::kBands * PngBands::kBandRows == kScreenHeight);

bool PngBands::encode(const std::uint8_t* pixels, std::string* out, std::string* err) {
  constexpr std::size_t kBandPixels = static_cast<std::size_t>(kScreenWidth) * kBandRows;
  constexpr std::size_t kBandBytes = kPngRowBytes * kBandRows;
  made_ = 0;
  last_.resize(kBandPixels * kBands);
  rows_.resize(kBandBytes);
  std::array<const std::string*, kBands> pieces{};
  std::uint32_t adler = zlib_checksum(nullptr, 0);
  for (int b = 0; b < kBands; ++b) {
    Band& band = bands_[b];
    // The pixels compared, not their packed rows: only a changed band is packed.
    std::uint8_t* last = last_.data() + kBandPixels * b;
    const std::uint8_t* now = pixels + kBandPixels * b;
    if (!band.valid || std::memcmp(now, last, kBandPixels) != 0) {
      std::memcpy(last, now, kBandPixels);
      png_pack_rows(pixels, b * kBandRows, kBandRows, rows_.data());
      band.valid = deflate_.piece(rows_.data(), kBandBytes, &band.deflated);
      if (!band.valid) {
        if (err) *err = "zlib failed";
        return false;
      }
      band.adler = zlib_checksum(rows_.data(), kBandBytes);
      ++made_;
    }
    pieces[b] = &band.deflated;
    adler = zlib_checksum_join(adler, band.adler, kBandBytes);
  }
  return png_of_image_data(DeflatePieces::stream(pieces.data(), kBands, adler), out, err);
}
