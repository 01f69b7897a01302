// Screenshots: the framebuffer, or a part of it, as an RGB PNG in the
// palette's colours.
#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/graphics/graph.h"
#include "platform/graphics/surface.h"
#include "platform/output/output.h"

namespace {

struct PngErr {
  std::string text;
  int error = 0;  // errno of a failed write
};

void on_error(png_structp png, png_const_charp msg) {
  const int error = errno;
  auto* e = static_cast<PngErr*>(png_get_error_ptr(png));
  if (e) {
    e->text = msg ? msg : "libpng error";
    e->error = error;
  }
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void set_err(std::string* err, const std::string& text) {
  if (err) *err = text;
}

}  // namespace

namespace {
bool write_png_of(const std::string& path, const std::uint8_t* px, int x0, int y0, int w, int h, std::string* err);
}  // namespace

bool write_png(const std::string& path, std::string* err) {
  return write_png_part(path, 0, 0, kScreenWidth, kScreenHeight, err);
}

bool write_png(const std::string& path, const std::uint8_t* pixels, std::string* err) {
  return write_png_of(path, pixels, 0, 0, kScreenWidth, kScreenHeight, err);
}

bool write_png_part(const std::string& path, int x0, int y0, int w, int h, std::string* err) {
  return write_png_of(path, surface_pixels(), x0, y0, w, h, err);
}

namespace {

bool write_png_of(const std::string& path, const std::uint8_t* px, int x0, int y0, int w, int h, std::string* err) {
  if (x0 < 0 || y0 < 0 || w <= 0 || h <= 0 || x0 + w > kScreenWidth || y0 + h > kScreenHeight) {
    set_err(err, "cannot write " + path + ": the part is not on the screen");
    return false;
  }
  // Rows converted before libpng starts, so nothing needing a destructor
  // lives across its longjmp.
  std::vector<png_byte> rgb(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const Rgb& c = kPalette[px[static_cast<size_t>(y0 + y) * kScreenWidth + x0 + x] & 15];
      png_byte* out = rgb.data() + (static_cast<size_t>(y) * w + x) * 3;
      out[0] = c.r;
      out[1] = c.g;
      out[2] = c.b;
    }
  std::vector<png_bytep> rows(h);
  for (int y = 0; y < h; ++y) rows[y] = rgb.data() + static_cast<size_t>(y) * w * 3;

  std::string open_err;
  std::FILE* f = output_open(path, "screenshot", false, &open_err);
  if (!f) {
    set_err(err, open_err);
    return false;
  }
  PngErr perr;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &perr, on_error, on_warning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_write_struct(&png, nullptr);
    std::fclose(f);
    set_err(err, "cannot write screenshot " + path + ": out of memory");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    // A failed write (a full disk) by its own cause, not libpng's words.
    const bool write_failed = std::ferror(f) && perr.error != 0;
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    set_err(err, "cannot write screenshot " + path + ": " + (write_failed ? std::strerror(perr.error) : perr.text));
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // A full disk shows up at the flush.
  if (std::fflush(f) != 0 || std::ferror(f)) {
    const int e = errno;
    std::fclose(f);
    set_err(err, "cannot write screenshot " + path + ": " + std::strerror(e));
    return false;
  }
  if (std::fclose(f) != 0) {
    set_err(err, "cannot write screenshot " + path + ": " + std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace
