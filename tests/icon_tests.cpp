// The window's icon: drawn at build time by the meter's own indicator, the
// same picture in the icon theme's file and on the window.
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "platform/graphics/surface.h"
#include "tests/indicator_support.h"
#include "tests/test_support.h"
#include "tests/window_support.h"

namespace {

constexpr int kSize = 64;
// Where the icon was drawn on the screen, around the indicator's first digits.
constexpr int kLeft = 164, kTop = 187;

const std::string kIconPng = std::string(TOVRAKS_BINARY_DIR) + "/app/tovraks.png";

// A PNG as 0xRRGGBB, row by row; empty unless it is size square.
std::vector<unsigned> icon_rgb(const std::string& path = kIconPng, int size = kSize) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
  image.format = PNG_FORMAT_RGB;
  if (image.width != unsigned(size) || image.height != unsigned(size)) {
    png_image_free(&image);
    return {};
  }
  std::vector<unsigned char> rgb(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return {};
  std::vector<unsigned> out(size_t(size) * size);
  for (size_t p = 0; p < out.size(); ++p)
    out[p] = unsigned(rgb[3 * p]) << 16 | unsigned(rgb[3 * p + 1]) << 8 | rgb[3 * p + 2];
  return out;
}

int palette_index(unsigned rgb) {
  for (int c = 0; c < 16; ++c)
    if ((unsigned(kPalette[c].r) << 16 | unsigned(kPalette[c].g) << 8 | kPalette[c].b) == rgb) return c;
  return -1;
}

TEST(Icon, IsTheIndicatorShowingEightPointEightInItsFrame) {
  const std::vector<unsigned> icon = icon_rgb();
  ASSERT_EQ(icon.size(), size_t(kSize * kSize)) << kIconPng << " is no " << kSize << "x" << kSize << " PNG";
  // Its inside put back where it was drawn, the indicator's own decoder
  // reads it (the frame would pass for the next point).
  std::vector<int> screen(640 * 480, 0);
  for (int y = 2; y < kSize - 2; ++y)
    for (int x = 2; x < kSize - 2; ++x)
      screen[size_t(kTop + y) * 640 + kLeft + x] = palette_index(icon[size_t(y) * kSize + x]);
  EXPECT_EQ(indicator_text(screen), "8.8XX");
  // Framed two pixels deep in dark grey, as the panel frames its indicator;
  // inside only the indicator's black and light green.
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x) {
      const bool frame = x < 2 || y < 2 || x >= kSize - 2 || y >= kSize - 2;
      const int c = palette_index(icon[size_t(y) * kSize + x]);
      if (frame ? c != 8 : c != 0 && c != 10) {
        ADD_FAILURE() << "colour " << c << " at x=" << x << ", y=" << y;
        return;
      }
    }
}

// xprop's numbers of the window's _NET_WM_ICON: width, height, then ARGB.
std::vector<unsigned long> window_icon(const Xvfb& x, const std::string& id) {
  std::string cmd = "DISPLAY=" + x.display() + " timeout 10 xprop -id " + id + " -notype 32c _NET_WM_ICON";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string text;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  pclose(p);
  std::vector<unsigned long> values;
  const size_t eq = text.find('=');
  if (eq == std::string::npos) return {};
  std::istringstream in(text.substr(eq + 1));
  for (std::string v; std::getline(in, v, ',');) values.push_back(std::stoul(v));
  return values;
}

TEST(Icon, TheWindowCarriesIt) {
  Xvfb x("1024x768");
  ASSERT_TRUE(x.ok()) << x.error();
  const std::vector<unsigned> icon = icon_rgb();
  ASSERT_EQ(icon.size(), size_t(kSize * kSize));
  const std::string dir = fresh_dir("icon-window");
  pid_t pid = start_tovraks({"--sim", "100n", "--virtual-time", "--mute"}, dir,
                            {"DISPLAY=" + x.display(), "SDL_VIDEODRIVER="});
  const std::string id = x.find_window("tovraks");
  ASSERT_FALSE(id.empty()) << whole_file(dir + "/err.txt");
  const std::vector<unsigned long> shown = window_icon(x, id);
  kill(pid, SIGTERM);
  EXPECT_EQ(wait_tovraks(pid, 20), 0) << whole_file(dir + "/err.txt");
  ASSERT_EQ(shown.size(), 2u + kSize * kSize) << "_NET_WM_ICON holds one " << kSize << "x" << kSize << " icon";
  EXPECT_EQ(shown[0], unsigned(kSize));
  EXPECT_EQ(shown[1], unsigned(kSize));
  for (size_t p = 0; p < icon.size(); ++p)
    if (shown[2 + p] != (0xFF000000ul | icon[p])) {
      ADD_FAILURE() << "first pixel difference at x=" << p % kSize << ", y=" << p / kSize << ": seen 0x"
                    << std::hex << shown[2 + p] << ", expected 0x" << (0xFF000000ul | icon[p]);
      break;
    }
}

// The larger icons are the same picture, every pixel a block; the scalable
// one, drawn by a real SVG renderer at any of those sizes, is too.
TEST(Icon, LargerAndScalableIconsAreTheSamePicture) {
  const std::vector<unsigned> icon = icon_rgb();
  ASSERT_EQ(icon.size(), size_t(kSize * kSize));
  const std::string built = std::string(TOVRAKS_BINARY_DIR) + "/app/";
  const std::string dir = fresh_dir("icon-sizes");
  struct Case {
    std::string name;
    std::string png;  // the file to compare, made from the SVG when svg is set
    int scale;
    bool svg;
  };
  const Case cases[] = {
      {"128 pixels", built + "tovraks-128.png", 2, false},
      {"256 pixels", built + "tovraks-256.png", 4, false},
      {"scalable at 64", dir + "/svg-64.png", 1, true},
      {"scalable at 256", dir + "/svg-256.png", 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int size = kSize * c.scale;
    if (c.svg) {
      const std::string cmd = "rsvg-convert -w " + std::to_string(size) + " -h " + std::to_string(size) + " " + built +
                              "tovraks.svg -o " + c.png;
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    const std::vector<unsigned> seen = icon_rgb(c.png, size);
    ASSERT_EQ(seen.size(), size_t(size) * size) << c.png << " is no " << size << "x" << size << " PNG";
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x)
        if (seen[size_t(y) * size + x] != icon[size_t(y / c.scale) * kSize + x / c.scale]) {
          ADD_FAILURE() << "first pixel difference at x=" << x << ", y=" << y << ": seen 0x" << std::hex
                        << seen[size_t(y) * size + x] << ", expected 0x"
                        << icon[size_t(y / c.scale) * kSize + x / c.scale];
          y = size;
          break;
        }
  }
}

}  // namespace
