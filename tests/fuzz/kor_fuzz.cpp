// Arbitrary bytes as the head of const.kor: the reader must give either no
// factor or a positive finite one, with no crash or undefined behaviour.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "calib/calib.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto factor = kor_parse(bytes);
  if (factor && !(*factor > 0 && std::isfinite(*factor))) std::abort();
  // Only the first 10 bytes count: what follows them cannot change the result.
  if (size > 10) {
    const auto head = kor_parse(bytes.substr(0, 10));
    if (head.has_value() != factor.has_value() || (head && *head != *factor)) std::abort();
  }
  return 0;
}
