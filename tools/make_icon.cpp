// Build-time: the window's icon, drawn by the meter's own screen code. A
// small indicator window of its own holds the first two digits of 8.888,
// every segment and the point lit ("8.8"), in the indicator's colours.
//
// Usage: make_icon ICON.png ICON.cpp [ICON.svg] [N:ICON-N.png ...]
// ICON.png goes into the icon theme; ICON.cpp holds the same square as
// palette indices, row by row, for the window's icon at run time; ICON.svg
// is the same square as a scalable picture, one rectangle per run of a
// colour in a row; each N:FILE the square N times as large, every pixel an
// N x N block, for launchers that want more pixels.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/graphics/graph.h"
#include "platform/graphics/surface.h"
#include "screen/screen.h"
#include "state/state.h"

namespace {

// The square around the indicator's first two digits (its digit area starts
// at 173, 194 and is 50 rows high): 9 columns left of the first digit, 7
// rows above and below.
constexpr int kSize = 64;
constexpr int kLeft = 164, kTop = 187;

bool write_source(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  std::fprintf(f,
               "// Made by tools/make_icon from the meter's indicator; not edited by hand.\n"
               "#include \"app/window_icon.h\"\n\n"
               "const int kWindowIconSize = %d;\n"
               "const unsigned char kWindowIcon[%d * %d] = {\n",
               kSize, kSize, kSize);
  const std::uint8_t* px = surface_pixels();
  for (int y = 0; y < kSize; ++y) {
    std::fprintf(f, "   ");
    for (int x = 0; x < kSize; ++x) std::fprintf(f, " %d,", px[(kTop + y) * kScreenWidth + kLeft + x]);
    std::fprintf(f, "\n");
  }
  std::fprintf(f, "};\n");
  return std::fclose(f) == 0;
}

std::uint8_t icon_at(int x, int y) { return surface_pixels()[(kTop + y) * kScreenWidth + kLeft + x]; }

bool write_svg(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  std::fprintf(f,
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<!-- Made by tools/make_icon from the meter's indicator; not edited by hand. -->\n"
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
               "shape-rendering=\"crispEdges\">\n",
               kSize, kSize, kSize, kSize);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize;) {
      const std::uint8_t c = icon_at(x, y);
      int run = 1;
      while (x + run < kSize && icon_at(x + run, y) == c) ++run;
      std::fprintf(f, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"1\" fill=\"#%02x%02x%02x\"/>\n", x, y, run,
                   kPalette[c].r, kPalette[c].g, kPalette[c].b);
      x += run;
    }
  }
  std::fprintf(f, "</svg>\n");
  return std::fclose(f) == 0;
}

// The square n times as large, drawn into a copy of the screen at its top
// left corner, and written from there.
bool write_scaled_png(int n, const std::string& path, std::string* err) {
  if (n < 1 || kSize * n > kScreenHeight) {
    *err = "no room for the icon " + std::to_string(n) + " times as large";
    return false;
  }
  std::vector<std::uint8_t> copy(surface_pixels(), surface_pixels() + kScreenWidth * kScreenHeight);
  for (int y = 0; y < kSize * n; ++y)
    for (int x = 0; x < kSize * n; ++x) copy[y * kScreenWidth + x] = icon_at(x / n, y / n);
  std::string bytes;
  if (!encode_png_part(copy.data(), 0, 0, kSize * n, kSize * n, &bytes, err)) return false;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
    if (f) std::fclose(f);
    *err = "cannot write " + path;
    return false;
  }
  if (std::fclose(f) != 0) {
    *err = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: make_icon ICON.png ICON.cpp [ICON.svg] [N:ICON-N.png ...]\n");
    return 2;
  }
  int gdriver = 0, gmode = 0;
  initgraph(&gdriver, &gmode, "");  // no display: the screen in memory
  res_t = 8.888;
  ind();
  // The indicator window's frame, as the panel draws its own.
  box(kLeft, kTop, kLeft + kSize, kTop + kSize, 8, 2);
  std::string err;
  if (!write_png_part(argv[1], kLeft, kTop, kSize, kSize, &err)) {
    std::fprintf(stderr, "make_icon: %s\n", err.c_str());
    return 1;
  }
  if (!write_source(argv[2])) {
    std::fprintf(stderr, "make_icon: cannot write %s\n", argv[2]);
    return 1;
  }
  for (int k = 3; k < argc; ++k) {
    const std::string arg = argv[k];
    const std::size_t colon = arg.find(':');
    if (colon == std::string::npos) {
      if (!write_svg(arg)) {
        std::fprintf(stderr, "make_icon: cannot write %s\n", arg.c_str());
        return 1;
      }
    } else if (!write_scaled_png(std::atoi(arg.substr(0, colon).c_str()), arg.substr(colon + 1), &err)) {
      std::fprintf(stderr, "make_icon: %s\n", err.c_str());
      return 1;
    }
  }
  return 0;
}
