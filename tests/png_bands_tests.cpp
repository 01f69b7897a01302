// The screen's PNG made band by band, as the web page's frames are: whatever
// changed since the last frame, the PNG decodes (libpng's own reader, which
// checks every chunk's CRC and the image data's Adler-32) to the frame's
// pixels and is byte for byte a screenshot's, and only the bands with a
// changed pixel are compressed again.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/graphics/graph.h"
#include "platform/graphics/png_bands.h"
#include "platform/graphics/surface.h"

namespace {

// The palette indices of a PNG of w x h, by libpng's reader (-1 for a
// colour not in the palette); empty when it does not read.
std::vector<int> decoded(const std::string& png, int w = kScreenWidth, int h = kScreenHeight) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {};
  image.format = PNG_FORMAT_RGB;
  std::vector<png_byte> rgb(PNG_IMAGE_SIZE(image));
  const bool read = static_cast<int>(image.width) == w && static_cast<int>(image.height) == h &&
                    png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr);
  png_image_free(&image);
  if (!read) return {};
  std::vector<int> out(static_cast<std::size_t>(w) * h, -1);
  for (std::size_t k = 0; k < out.size(); ++k)
    for (int c = 0; c < 16; ++c)
      if (kPalette[c].r == rgb[3 * k] && kPalette[c].g == rgb[3 * k + 1] &&
          kPalette[c].b == rgb[3 * k + 2])
        out[k] = c;
  return out;
}

std::vector<int> as_indices(const std::vector<std::uint8_t>& pixels) {
  std::vector<int> out(pixels.size());
  for (std::size_t k = 0; k < pixels.size(); ++k) out[k] = pixels[k] & 15;
  return out;
}

// Stripes and steps, so that no two bands are alike and every row has runs.
std::vector<std::uint8_t> picture() {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(kScreenWidth) * kScreenHeight);
  for (int y = 0; y < kScreenHeight; ++y)
    for (int x = 0; x < kScreenWidth; ++x)
      px[y * kScreenWidth + x] = static_cast<std::uint8_t>((x / 7 + y / 3) % 16);
  return px;
}

TEST(PngBands, EachFrameDecodesToItsPixelsAndOnlyChangedBandsAreMadeAgain) {
  PngBands encoder;
  std::vector<std::uint8_t> px = picture();
  std::string png, err, screenshot;
  ASSERT_TRUE(encoder.encode(px.data(), &png, &err)) << err;
  EXPECT_EQ(encoder.bands_made(), PngBands::kBands);
  EXPECT_EQ(decoded(png), as_indices(px));

  constexpr int kRows = PngBands::kBandRows;
  struct Case {
    const char* what;
    int x0, y0, w, h;  // the part changed
    int bands;         // compressed again
  };
  const Case cases[] = {
      {"nothing changed", 0, 0, 0, 0, 0},
      {"the first pixel", 0, 0, 1, 1, 1},
      {"the last pixel", kScreenWidth - 1, kScreenHeight - 1, 1, 1, 1},
      {"the last row of a band", 100, kRows - 1, 3, 1, 1},
      {"two rows across a band's edge", 344, 2 * kRows - 1, 26, 2, 2},
      // A key's look: a narrow column down several bands.
      {"a column down the panel", 344, 190, 26, 115, 304 / kRows - 190 / kRows + 1},
      {"everything", 0, 0, kScreenWidth, kScreenHeight, PngBands::kBands},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = png;
    for (int y = c.y0; y < c.y0 + c.h; ++y)
      for (int x = c.x0; x < c.x0 + c.w; ++x)
        px[y * kScreenWidth + x] = (px[y * kScreenWidth + x] + 5) & 15;
    ASSERT_TRUE(encoder.encode(px.data(), &png, &err)) << err;
    EXPECT_EQ(encoder.bands_made(), c.bands);
    EXPECT_EQ(decoded(png), as_indices(px));
    ASSERT_TRUE(encode_png(px.data(), &screenshot, &err)) << err;
    EXPECT_EQ(png, screenshot);
    if (c.bands == 0) {
      EXPECT_EQ(png, before);
    }
  }
}

// The bits above the palette's index are dropped, by the screenshot's
// encoder alike; a part of the screen is its own picture.
TEST(PngBands, IndicesAreMaskedAndPartsStandAlone) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(kScreenWidth) * kScreenHeight);
  std::uint32_t seed = 12345;
  for (auto& p : px) p = static_cast<std::uint8_t>((seed = seed * 1103515245 + 12345) >> 24);
  PngBands encoder;
  std::string ours, screenshot, err;
  ASSERT_TRUE(encoder.encode(px.data(), &ours, &err)) << err;
  ASSERT_TRUE(encode_png(px.data(), &screenshot, &err)) << err;
  EXPECT_EQ(ours, screenshot);
  EXPECT_EQ(decoded(ours), as_indices(px));
  // A part at an odd offset and of an odd width: the last pixel of each row
  // alone in its byte, the rest packed eight at a time.
  constexpr int x0 = 3, y0 = 5, w = 101, h = 7;
  std::string part;
  ASSERT_TRUE(encode_png_part(px.data(), x0, y0, w, h, &part, &err)) << err;
  std::vector<int> want;
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x) want.push_back(px[y * kScreenWidth + x] & 15);
  EXPECT_EQ(decoded(part, w, h), want);
}

}  // namespace
