// The window's icon: drawn at build time by the meter's own indicator, the
// same picture in the icon theme's file and on the window.
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>

#include <cstdio>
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

// The built icon as 0xRRGGBB, row by row; empty unless it is kSize square.
std::vector<unsigned> icon_rgb() {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, kIconPng.c_str())) return {};
  image.format = PNG_FORMAT_RGB;
  if (image.width != kSize || image.height != kSize) {
    png_image_free(&image);
    return {};
  }
  std::vector<unsigned char> rgb(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return {};
  std::vector<unsigned> out(kSize * kSize);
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

}  // namespace
