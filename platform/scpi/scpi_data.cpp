// Parameters and answers: numbers with suffixes, MIN/MAX/DEF, booleans, words; NR3 and blocks.
#include <charconv>
#include <cmath>
#include <cstdint>

#include "platform/scpi/private/scpi_text.h"
#include "platform/scpi/scpi.h"

using scpi_text::is_alpha;
using scpi_text::is_blank;
using scpi_text::is_digit;
using scpi_text::short_length;
using scpi_text::trim;
using scpi_text::upper;
using scpi_text::upper_copy;

namespace {

// A suffix's multiplier for farads ("N", "UF", "pf"), or 0 when it is none.
double farad_scale(std::string_view suffix) {
  std::string f = upper_copy(suffix);
  double scale = 1;
  switch (f[0]) {
    case 'P': scale = 1e-12; break;
    case 'N': scale = 1e-9; break;
    case 'U': scale = 1e-6; break;
    case 'M': scale = 1e-3; break;
    default: break;
  }
  // A scale still at 1 means no multiplier letter was found, so the whole text must be the unit:
  // "NF" leaves "F", while "F" is kept as it is.
  std::string_view unit = std::string_view(f).substr(scale == 1 ? 0 : 1);
  if (unit == "F") return scale;
  return unit.empty() && scale != 1 ? scale : 0;
}

// A suffix as 488.2 writes one: letters, then letters, digits, '/' or '.'.
bool suffix_shaped(std::string_view t) {
  if (t.empty() || !is_alpha(t[0])) return false;
  for (char c : t)
    if (!is_alpha(c) && !is_digit(c) && c != '/' && c != '.') return false;
  return true;
}

// Expects s to start with '#' and hold at least two characters, as scpi_number has checked.
// "#H4F00" gives 20224; no suffix is read here.
int non_decimal(std::string_view s, double* value) {
  int base = 0;
  switch (upper(s[1])) {
    case 'H': base = 16; break;
    case 'Q': base = 8; break;
    case 'B': base = 2; break;
    default: return kScpiSyntaxError;
  }
  std::string_view digits = s.substr(2);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, base);
  // On overflow from_chars still moves past all the digits, so this test can come first: seventeen
  // F's after "#H" pass it and give -222, while "#HFZ" stops short and gives -102.
  if (digits.empty() || end != digits.data() + digits.size()) return kScpiSyntaxError;
  if (ec != std::errc()) return kScpiDataOutOfRange;
  *value = static_cast<double>(n);
  return kScpiNoError;
}

}  // namespace

// Copies the number into a plain spelling that from_chars can read, converts it, then scales it by
// the suffix. *value is written on success only.
int scpi_number(std::string_view text, ScpiUnitKind unit, double* value) {
  std::string_view s = trim(text);
  if (s.size() >= 2 && s[0] == '#') return non_decimal(s, value);
  // Mantissa and exponent, as 488.2's decimal numeric data writes them:
  // white space may stand on either side of the E.
  std::string number;
  std::size_t k = 0;
  // from_chars takes no leading '+', so only a '-' is copied.
  if (k < s.size() && (s[k] == '+' || s[k] == '-')) {
    if (s[k] == '-') number += '-';
    ++k;
  }
  std::size_t digits = 0;
  while (k < s.size() && is_digit(s[k])) number += s[k++], ++digits;
  if (k < s.size() && s[k] == '.') {
    number += s[k++];
    while (k < s.size() && is_digit(s[k])) number += s[k++], ++digits;
  }
  // Text with nothing numeric at its start ("ABC", or empty) is of another type; a lone sign or
  // point is a broken number.
  if (digits == 0) return k == 0 ? kScpiDataTypeError : kScpiSyntaxError;
  // e looks ahead while k stays behind the mantissa, so in "4.7 uF", where no exponent follows,
  // the suffix is still read from k.
  std::size_t e = k;
  while (e < s.size() && is_blank(s[e])) ++e;
  if (e < s.size() && (s[e] == 'e' || s[e] == 'E')) {
    std::size_t x = e + 1;
    while (x < s.size() && is_blank(s[x])) ++x;
    std::string exponent = "e";
    if (x < s.size() && (s[x] == '+' || s[x] == '-')) exponent += s[x++];
    std::size_t exp_digits = 0;
    while (x < s.size() && is_digit(s[x])) exponent += s[x++], ++exp_digits;
    // An E followed by letters is a suffix's (exa is not one of ours).
    bool letters_follow = x < s.size() && is_alpha(s[x]) && exp_digits == 0;
    // "1E" is refused here, but "1EF" goes on with k still before the E, and "EF" is then judged
    // as a suffix.
    if (exp_digits == 0 && !letters_follow) return kScpiSyntaxError;
    if (exp_digits > 0) {
      number += exponent;
      k = x;
    }
  }
  double v = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (end != number.data() + number.size()) return kScpiSyntaxError;
  if (ec == std::errc::result_out_of_range || !std::isfinite(v)) return kScpiDataOutOfRange;
  if (ec != std::errc()) return kScpiSyntaxError;

  std::string_view suffix = trim(s.substr(k));
  if (!suffix.empty()) {
    // Shape is judged before meaning: "5!" gives -102 whatever the unit, "5V" gives -138 without a
    // unit and -131 for farads.
    if (!suffix_shaped(suffix)) return kScpiSyntaxError;
    if (unit == ScpiUnitKind::none) return kScpiSuffixNotAllowed;
    double scale = farad_scale(suffix);
    if (scale == 0) return kScpiInvalidSuffix;
    v *= scale;
  }
  *value = v;
  return kScpiNoError;
}

int scpi_numeric(std::string_view text, const ScpiNumeric& rule, double* value) {
  double v = 0;
  if (scpi_word(text, "MINimum"))
    v = rule.min;
  else if (scpi_word(text, "MAXimum"))
    v = rule.max;
  else if (scpi_word(text, "DEFault"))
    v = rule.def;
  else if (int err = scpi_number(text, rule.unit, &v))
    return err;
  // Rounded before the bounds are checked: with a maximum of 10, 10.4 passes as 10 and 10.6 fails
  // as 11. Halves go to the even number in the default rounding mode, so 4.5 becomes 4.
  if (rule.integer) v = std::nearbyint(v);
  if (!(v >= rule.min && v <= rule.max)) return kScpiDataOutOfRange;
  *value = v;
  return kScpiNoError;
}

bool scpi_bound_query(const std::vector<std::string>& params, const ScpiNumeric& rule,
                      double* value, int* error) {
  *error = kScpiNoError;
  if (params.empty()) return false;
  if (params.size() > 1)
    *error = kScpiParameterNotAllowed;
  else if (scpi_word(params[0], "MINimum"))
    *value = rule.min;
  else if (scpi_word(params[0], "MAXimum"))
    *value = rule.max;
  else if (scpi_word(params[0], "DEFault"))
    *value = rule.def;
  else
    *error = kScpiIllegalParameterValue;
  // False with *error still 0 means a query without parameters; *value is left alone whenever the
  // result is false.
  return *error == kScpiNoError;
}

int scpi_bool(std::string_view text, bool* value) {
  std::string_view s = trim(text);
  if (scpi_word(s, "ON")) {
    *value = true;
    return kScpiNoError;
  }
  if (scpi_word(s, "OFF")) {
    *value = false;
    return kScpiNoError;
  }
  // A string is the wrong type; a word that is neither ON nor OFF the wrong value.
  if (!s.empty() && (s[0] == '"' || s[0] == '\'')) return kScpiDataTypeError;
  // The number is rounded to a whole one before it is tested: 0.4 is OFF, 0.5 is ON.
  double v = 0;
  int err = scpi_number(s, ScpiUnitKind::none, &v);
  // Here -104 means a bare word such as "MAYBE", so it becomes -224; the other errors pass
  // through, like -138 for "1F".
  if (err == kScpiDataTypeError) return kScpiIllegalParameterValue;
  if (err) return err;
  *value = std::lround(v) != 0;
  return kScpiNoError;
}

bool scpi_word(std::string_view text, std::string_view pattern) {
  std::string t = upper_copy(trim(text));
  // Nothing between the two forms matches: for "MINimum", MIN and MINIMUM do, MINI does not.
  return t == upper_copy(pattern) || t == upper_copy(pattern.substr(0, short_length(pattern)));
}

std::string scpi_nr3(double value) {
  // SCPI's not-a-number and the infinities.
  if (std::isnan(value))
    value = 9.91e37;
  else if (std::isinf(value))
    value = value > 0 ? 9.9e37 : -9.9e37;
  // to_chars never looks at the locale: always a point.
  char buf[40];
  buf[0] = '+';
  char* start = value < 0 ? buf : buf + 1;
  char* end = std::to_chars(start, buf + sizeof buf, value, std::chars_format::scientific, 8).ptr;
  for (char* p = buf; p != end; ++p)
    if (*p == 'e') *p = 'E';
  return std::string(buf, end);
}

std::string scpi_block(std::string_view bytes) {
  // 12 bytes give "#212" and then the bytes, none give "#10". The digit count must itself be one
  // digit, which holds up to 999999999 bytes.
  std::string length = std::to_string(bytes.size());
  std::string out = "#" + std::to_string(length.size()) + length;
  out.append(bytes);
  return out;
}
