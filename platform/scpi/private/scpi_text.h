// The characters of SCPI text, shared by the message parser (scpi.cpp) and
// the parameters (scpi_data.cpp): ASCII only, whatever the locale.
#pragma once

#include <string>
#include <string_view>

namespace scpi_text {

inline char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
inline bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

inline std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

inline std::string upper_copy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upper(c);
  return out;
}

// The length of a pattern's short form ("MINimum": 3): up to its first
// lower-case letter.
inline std::size_t short_length(std::string_view pattern) {
  std::size_t n = 0;
  while (n < pattern.size() && !(pattern[n] >= 'a' && pattern[n] <= 'z')) ++n;
  return n;
}

}  // namespace scpi_text
