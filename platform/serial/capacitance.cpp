// Capacitance and read time text for the simulated probe: "22p", "100n",
// "4.7uF", "1"; "1ms", "250us".
#include <charconv>
#include <cmath>
#include <string_view>

#include "platform/serial/serial.h"

namespace {

// Plain decimal digits with at most one point at the start of s (no sign,
// exponent, nan or inf); the rest of s is left in rest.
bool leading_number(std::string_view s, double* value, std::string_view* rest) {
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
  auto [end, ec] = std::from_chars(s.data(), s.data() + n, *value, std::chars_format::fixed);
  if (ec != std::errc() || end != s.data() + n) return false;
  *rest = s.substr(n);
  return true;
}

}  // namespace

bool parse_capacitance(const std::string& text, double* farads) {
  double value = 0;
  std::string_view rest;
  if (!leading_number(text, &value, &rest)) return false;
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

bool parse_read_time(const std::string& text, std::uint64_t* ns) {
  double value = 0;
  std::string_view rest;
  if (!leading_number(text, &value, &rest)) return false;
  struct Unit { std::string_view text; double ns; };
  static constexpr Unit kUnits[] = {
      {"ns", 1}, {"us", 1e3}, {"\u00b5s", 1e3}, {"ms", 1e6}, {"s", 1e9}};
  for (const Unit& u : kUnits) {
    if (rest != u.text) continue;
    const double t = std::round(value * u.ns);
    if (!(t >= 1) || t > kLongestReadTimeNs) return false;
    *ns = static_cast<std::uint64_t>(t);
    return true;
  }
  return false;
}
