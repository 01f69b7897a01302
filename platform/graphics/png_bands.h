// The whole screen's PNG, its image data compressed in bands of rows, each
// on its own: an encoder kept from frame to frame (the web page's) compresses
// again only the bands with a changed pixel and copies the rest, and gives
// byte for byte what encode_png gives for the same screen.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/graphics/deflate.h"

class PngBands {
 public:
  static constexpr int kBandRows = 16;
  static constexpr int kBands = 480 / kBandRows;

  // The PNG of a copy of the screen's 640*480 palette indices; false with
  // err when zlib or libpng fails. One thread at a time.
  bool encode(const std::uint8_t* pixels, std::string* out, std::string* err);
  // Bands compressed by the last encode (kBands the first time).
  int bands_made() const { return made_; }

 private:
  struct Band {
    std::string deflated;  // its rows as the image data holds them, compressed
    std::uint32_t adler = 0;
    bool valid = false;
  };
  std::array<Band, kBands> bands_;
  std::vector<std::uint8_t> last_;  // the pixels the bands are of
  std::vector<std::uint8_t> rows_;
  DeflatePieces deflate_;
  int made_ = 0;
};
