// The panel's picture as PNG: the 4-bit palette image without row filters
// that the screenshots, the screen dump and the web page's frames use,
// against the 8-bit RGB image with libpng's default filters that it
// replaced (made here with libpng directly). Counters: bytes of the PNG.
#include <benchmark/benchmark.h>
#include <png.h>

#include <csetjmp>
#include <string>
#include <vector>

#include "platform/graphics/graph.h"
#include "platform/graphics/surface.h"
#include "screen/screen.h"

namespace {

const std::uint8_t* panel_pixels() {
  static bool drawn = false;
  if (!drawn) {
    int driver = 0, mode = 0;
    initgraph(&driver, &mode, "");
    panel();
    drawn = true;
  }
  return surface_pixels();
}

void append(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}

// The encoder as it was: RGB, libpng's choice of filter per row.
bool rgb_png(const std::uint8_t* px, std::string* out) {
  std::vector<png_byte> rgb(std::size_t(kScreenWidth) * kScreenHeight * 3);
  for (int k = 0; k < kScreenWidth * kScreenHeight; ++k) {
    const Rgb& c = kPalette[px[k] & 15];
    rgb[3 * k] = c.r, rgb[3 * k + 1] = c.g, rgb[3 * k + 2] = c.b;
  }
  std::vector<png_bytep> rows(kScreenHeight);
  for (int y = 0; y < kScreenHeight; ++y) rows[y] = rgb.data() + std::size_t(y) * kScreenWidth * 3;
  out->clear();
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, append, nullptr);
  png_set_IHDR(png, info, kScreenWidth, kScreenHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

void BM_PalettePng(benchmark::State& state) {
  const std::uint8_t* px = panel_pixels();
  std::string out, err;
  for (auto _ : state) {
    if (!encode_png(px, &out, &err)) state.SkipWithError(err.c_str());
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_PalettePng)->Unit(benchmark::kMillisecond);

void BM_RgbPngAsBefore(benchmark::State& state) {
  const std::uint8_t* px = panel_pixels();
  std::string out;
  for (auto _ : state) {
    if (!rgb_png(px, &out)) state.SkipWithError("libpng failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_RgbPngAsBefore)->Unit(benchmark::kMillisecond);

}  // namespace
