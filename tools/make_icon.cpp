// Build-time: the window's icon, drawn by the meter's own screen code. A
// small indicator window of its own holds the first two digits of 8.888,
// every segment and the point lit ("8.8"), in the indicator's colours.
//
// Usage: make_icon ICON.png ICON.cpp
// ICON.png goes into the icon theme; ICON.cpp holds the same square as
// palette indices, row by row, for the window's icon at run time.
#include <cstdio>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_icon ICON.png ICON.cpp\n");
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
  return 0;
}
