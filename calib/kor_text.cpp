// Text of the calibration factor: reading const.kor's bytes and the general
// notation. Standard library only (the fuzzer builds this file alone), and no
// locale: a decimal comma in the user's locale must neither be written nor
// change what a file means.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "calib/calib.h"

namespace {

constexpr std::size_t kKorReadMax = 10;  // only the first 10 bytes count
constexpr std::size_t kKorReadMin = 4;   // fewer bytes: no usable file

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// White space of the C locale, whatever the user's locale says.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::optional<double> kor_parse(std::string_view bytes) {
  if (bytes.size() > kKorReadMax) bytes = bytes.substr(0, kKorReadMax);
  if (bytes.size() < kKorReadMin) return std::nullopt;
  std::size_t p = 0;
  while (p < bytes.size() && is_space(bytes[p])) ++p;
  bool negative = false;
  if (p < bytes.size() && (bytes[p] == '+' || bytes[p] == '-')) negative = bytes[p++] == '-';
  // The number proper: digits with at most one point, at least one digit;
  // then an exponent only when e/E, an optional sign and a digit follow.
  const std::size_t start = p;
  std::size_t digits = 0;
  bool point = false;
  for (; p < bytes.size(); ++p) {
    if (is_digit(bytes[p])) {
      ++digits;
    } else if (bytes[p] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  // No digit: the text does not begin with a number and gives 0.
  if (digits == 0) return std::nullopt;
  if (p < bytes.size() && (bytes[p] == 'e' || bytes[p] == 'E')) {
    std::size_t q = p + 1;
    if (q < bytes.size() && (bytes[q] == '+' || bytes[q] == '-')) ++q;
    if (q < bytes.size() && is_digit(bytes[q])) {
      while (q < bytes.size() && is_digit(bytes[q])) ++q;
      p = q;
    }
  }
  double value = 0;
  const char* first = bytes.data() + start;
  const char* last = bytes.data() + p;
  auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
  // Too large or too small for a double: not a factor to divide by.
  if (ec != std::errc() || end != last) return std::nullopt;
  if (negative) value = -value;
  if (!(value > 0) || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::string kor_text(double factor) {
  std::string text = general_notation(factor, 13);
  // A text of 1 to 3 characters (12, 0.5) would be read as no file: blanks
  // after it, where the number's conversion stops, make it one.
  if (text.size() < kKorReadMin) text.resize(kKorReadMin, ' ');
  return text;
}

std::string general_notation(double value, int sig) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, sig);
  if (ec != std::errc()) return {};
  return std::string(buf, end);
}
