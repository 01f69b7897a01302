// Capacitance text for the simulated probe: "22p", "100n", "4.7uF", "1".
#include <charconv>
#include <cmath>
#include <string_view>

#include "platform/serial/serial.h"

bool parse_capacitance(const std::string& text, double* farads) {
  std::string_view s = text;
  // Plain decimal digits with at most one point; no sign, exponent, nan or inf.
  std::size_t n = 0, digits = 0;
  bool point = false;
  for (; n < s.size(); ++n) {
    char c = s[n];
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits == 0) return false;
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + n, value, std::chars_format::fixed);
  if (ec != std::errc() || end != s.data() + n) return false;
  std::string_view rest = s.substr(n);
  double scale = 1;  // a bare number is in farads
  struct Prefix { std::string_view text; double scale; };
  static constexpr Prefix kPrefixes[] = {
      {"p", 1e-12}, {"n", 1e-9}, {"u", 1e-6}, {"\u00b5", 1e-6}, {"m", 1e-3}};
  for (const Prefix& p : kPrefixes) {
    if (rest.substr(0, p.text.size()) == p.text) {
      scale = p.scale;
      rest.remove_prefix(p.text.size());
      break;
    }
  }
  if (rest == "F" || rest == "f") rest = {};
  if (!rest.empty()) return false;
  double f = value * scale;
  if (!(f > 0) || !std::isfinite(f)) return false;
  *farads = f;
  return true;
}
