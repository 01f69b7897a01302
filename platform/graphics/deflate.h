// zlib, the program's one user of it: gzip (RFC 1952) of a whole text, for
// the web page's clients that accept it, and the pieces of one zlib stream
// (RFC 1950) compressed apart, which the screen's PNG is made of.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Empty when zlib fails.
std::string gzip_text(const std::string& text);

// Compresses pieces (at zlib's fastest level) that join one after another
// into one stream: each refers to nothing before it and ends on a byte.
// One deflater's memory is kept from piece to piece.
class DeflatePieces {
 public:
  DeflatePieces();
  ~DeflatePieces();
  DeflatePieces(const DeflatePieces&) = delete;
  DeflatePieces& operator=(const DeflatePieces&) = delete;
  // The piece of data's n bytes into out; false when zlib fails.
  bool piece(const std::uint8_t* data, std::size_t n, std::string* out);
  // The zlib stream of pieces whose data's checksum, in their order, is
  // adler (zlib_checksum, zlib_checksum_join): its header, the pieces, the
  // end.
  static std::string stream(const std::string* const* pieces, std::size_t count,
                            std::uint32_t adler);

 private:
  struct Deflater;
  std::unique_ptr<Deflater> z_;
};

// The Adler-32 of n bytes; of two runs of data one after the other.
std::uint32_t zlib_checksum(const std::uint8_t* data, std::size_t n);
std::uint32_t zlib_checksum_join(std::uint32_t first, std::uint32_t second,
                                 std::size_t second_bytes);
