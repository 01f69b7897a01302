// zlib's uses: the web page's static parts compressed once, at its start,
// and the screen's image data a piece at a time.
#include "platform/graphics/deflate.h"

#include <zlib.h>

std::string gzip_text(const std::string& text) {
  z_stream z{};
  // 15 window bits, plus 16: a gzip header and trailer.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    return "";
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int ret = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return ret == Z_STREAM_END ? out : std::string();
}

struct DeflatePieces::Deflater {
  z_stream z{};
  bool ok = false;
};

DeflatePieces::DeflatePieces() : z_(std::make_unique<Deflater>()) {
  // Raw deflate (no header of its own): the stream's header and checksum
  // are written once, around all the pieces.
  z_->ok = deflateInit2(&z_->z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

DeflatePieces::~DeflatePieces() {
  if (z_->ok) deflateEnd(&z_->z);
}

bool DeflatePieces::piece(const std::uint8_t* data, std::size_t n, std::string* out) {
  out->clear();
  if (!z_->ok || deflateReset(&z_->z) != Z_OK) return false;
  z_stream& z = z_->z;
  // A sync flush ends the piece on a byte boundary with its blocks not
  // final (5 bytes more than the bound).
  out->resize(deflateBound(&z, static_cast<uLong>(n)) + 16);
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(n);
  z.next_out = reinterpret_cast<Bytef*>(out->data());
  z.avail_out = static_cast<uInt>(out->size());
  const int ret = deflate(&z, Z_SYNC_FLUSH);
  if (ret != Z_OK || z.avail_in != 0 || z.avail_out == 0) {
    out->clear();
    return false;
  }
  out->resize(out->size() - z.avail_out);
  return true;
}

std::string DeflatePieces::stream(const std::string* const* pieces, std::size_t count,
                                  std::uint32_t adler) {
  std::size_t bytes = 2 + 2 + 4;
  for (std::size_t k = 0; k < count; ++k) bytes += pieces[k]->size();
  std::string out;
  out.reserve(bytes);
  // Deflate with a 32 KiB window, the fastest level (the header's check
  // bits make it a multiple of 31).
  out += '\x78';
  out += '\x01';
  for (std::size_t k = 0; k < count; ++k) out += *pieces[k];
  // The last block: final, fixed codes, nothing but its end.
  out += '\x03';
  out += '\x00';
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((adler >> shift) & 0xFF);
  return out;
}

std::uint32_t zlib_checksum(const std::uint8_t* data, std::size_t n) {
  return static_cast<std::uint32_t>(adler32_z(adler32(0, nullptr, 0), data, n));
}

std::uint32_t zlib_checksum_join(std::uint32_t first, std::uint32_t second,
                                 std::size_t second_bytes) {
  return static_cast<std::uint32_t>(
      adler32_combine(first, second, static_cast<z_off_t>(second_bytes)));
}
