// Screenshots: the framebuffer, or a part of it, encoded in memory and
// written to its file, a failed write reported by its own cause.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/graphics/graph.h"
#include "platform/graphics/surface.h"
#include "platform/output/output.h"

namespace {

bool fail(std::string* err, const std::string& path, const std::string& why) {
  if (err) *err = "cannot write screenshot " + path + ": " + why;
  return false;
}

bool write_png_of(const std::string& path, const std::uint8_t* px, int x0, int y0, int w, int h,
                  std::string* err) {
  std::string bytes, why;
  if (!encode_png_part(px, x0, y0, w, h, &bytes, &why)) return fail(err, path, why);
  std::string open_err;
  std::FILE* f = output_open(path, "screenshot", false, &open_err);
  if (!f) {
    if (err) *err = open_err;
    return false;
  }
  // A full disk shows up at the write or the flush.
  if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fflush(f) != 0) {
    const int e = errno;
    std::fclose(f);
    return fail(err, path, std::strerror(e));
  }
  if (std::fclose(f) != 0) return fail(err, path, std::strerror(errno));
  return true;
}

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
