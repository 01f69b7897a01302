#include "platform/remote/scpi.h"

#include <charconv>
#include <cmath>

namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string upper_copy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upper(c);
  return out;
}

// Splits text at sep outside '...' and "..." strings (a doubled quote stays
// inside). False on an unterminated string, with the parts before it.
bool split_outside_quotes(std::string_view text, char sep, std::vector<std::string_view>* parts) {
  std::size_t start = 0;
  char quote = 0;
  for (std::size_t k = 0; k < text.size(); ++k) {
    char c = text[k];
    if (quote) {
      if (c == quote) {
        if (k + 1 < text.size() && text[k + 1] == quote) ++k;
        else quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == sep) {
      parts->push_back(text.substr(start, k - start));
      start = k + 1;
    }
  }
  if (quote) return false;
  parts->push_back(text.substr(start));
  return true;
}

// A node of a written header: letters, then digits or underscores.
bool valid_node(std::string_view n) {
  if (n.empty() || !is_alpha(n[0])) return false;
  for (char c : n)
    if (!is_alpha(c) && !is_digit(c) && c != '_') return false;
  return true;
}

}  // namespace

const char* scpi_error_text(int code) {
  switch (code) {
    case kScpiNoError: return "No error";
    case kScpiCommandError: return "Command error";
    case kScpiSyntaxError: return "Syntax error";
    case kScpiDataTypeError: return "Data type error";
    case kScpiParameterNotAllowed: return "Parameter not allowed";
    case kScpiMissingParameter: return "Missing parameter";
    case kScpiUndefinedHeader: return "Undefined header";
    case kScpiDataOutOfRange: return "Data out of range";
    case kScpiIllegalParameterValue: return "Illegal parameter value";
    case kScpiDataStale: return "Data corrupt or stale";
    case kScpiQueueOverflow: return "Queue overflow";
    case kScpiInputOverrun: return "Input buffer overrun";
    default: return "Command error";
  }
}

void ScpiErrorQueue::push(int code) {
  if (code == kScpiNoError) return;
  if (codes_.size() >= kCapacity) {
    codes_.back() = kScpiQueueOverflow;
    return;
  }
  codes_.push_back(code);
}

std::string ScpiErrorQueue::next() {
  int code = kScpiNoError;
  if (!codes_.empty()) {
    code = codes_.front();
    codes_.pop_front();
  }
  return std::to_string(code) + ",\"" + scpi_error_text(code) + "\"";
}

void ScpiTree::add(std::string_view pattern, int id, bool set, bool query) {
  Command cmd{false, {}, id, set, query};
  if (!pattern.empty() && pattern[0] == '*') {
    cmd.common = true;
    cmd.nodes.push_back({upper_copy(pattern), pattern.size(), false});
    commands_.push_back(std::move(cmd));
    return;
  }
  // "[SENSe:]CAPacitance:NULL[:STATe]": brackets mark the optional nodes.
  bool in_brackets = false, node_optional = false;
  std::string text;
  auto end_node = [&] {
    if (text.empty()) return;
    std::size_t short_len = 0;
    while (short_len < text.size() && !(text[short_len] >= 'a' && text[short_len] <= 'z')) ++short_len;
    cmd.nodes.push_back({upper_copy(text), short_len, node_optional});
    text.clear();
  };
  for (char c : pattern) {
    if (c == '[' || c == ']' || c == ':') {
      end_node();
      if (c != ':') in_brackets = c == '[';
      continue;
    }
    if (text.empty()) node_optional = in_brackets;
    text += c;
  }
  end_node();
  commands_.push_back(std::move(cmd));
}

const ScpiTree::Command* ScpiTree::find(const std::vector<std::string>& given, bool common,
                                        bool query) const {
  // A header with the form asked for wins over one without it.
  const Command* without_form = nullptr;
  for (const Command& c : commands_) {
    if (c.common != common) continue;
    if (!(query ? c.query : c.set)) {
      if (!without_form && find_in(c, given)) without_form = &c;
      continue;
    }
    if (find_in(c, given)) return &c;
  }
  return without_form;
}

bool ScpiTree::find_in(const Command& c, const std::vector<std::string>& given) const {
  if (c.common) return given.size() == 1 && given[0] == c.nodes[0].long_form;
    // Every way of leaving optional nodes out, by a small recursion.
    struct Matcher {
      const std::vector<Node>& nodes;
      const std::vector<std::string>& given;
      bool at(std::size_t p, std::size_t g) const {
        if (p == nodes.size()) return g == given.size();
        const Node& n = nodes[p];
        if (n.optional && at(p + 1, g)) return true;
        if (g == given.size()) return false;
        const std::string& t = given[g];
        bool same = t == n.long_form || (t.size() == n.short_len && n.long_form.compare(0, n.short_len, t) == 0);
        return same && at(p + 1, g + 1);
      }
    };
  return Matcher{c.nodes, given}.at(0, 0);
}

ScpiLine ScpiTree::parse(std::string_view line) const {
  ScpiLine out;
  std::vector<std::string_view> units;
  // An open string: the units before it still stand.
  const bool closed = split_outside_quotes(line, ';', &units);
  std::vector<std::string> path;  // the previous unit's nodes but its last
  for (std::string_view raw : units) {
    std::string_view u = trim(raw);
    if (u.empty()) continue;
    std::size_t h = 0;
    while (h < u.size() && !is_blank(u[h])) ++h;
    std::string_view header = u.substr(0, h);
    std::string_view rest = trim(u.substr(h));

    ScpiUnit unit;
    if (!header.empty() && header.back() == '?') {
      unit.query = true;
      header.remove_suffix(1);
    }
    bool common = !header.empty() && header[0] == '*';
    bool absolute = !header.empty() && header[0] == ':';
    std::vector<std::string> nodes;
    bool ok = !header.empty();
    if (common) {
      ok = header.size() > 1;
      for (std::size_t k = 1; k < header.size() && ok; ++k) ok = is_alpha(header[k]);
      nodes.push_back(upper_copy(header));
    } else if (ok) {
      std::string_view body = absolute ? header.substr(1) : header;
      std::vector<std::string_view> parts;
      split_outside_quotes(body, ':', &parts);
      for (std::string_view p : parts) {
        if (!valid_node(p)) ok = false;
        nodes.push_back(upper_copy(p));
      }
    }
    if (!ok) {
      out.error = kScpiSyntaxError;
      return out;
    }

    const Command* cmd = nullptr;
    if (common) {
      cmd = find(nodes, true, unit.query);
    } else {
      if (!absolute && !path.empty()) {
        std::vector<std::string> joined = path;
        joined.insert(joined.end(), nodes.begin(), nodes.end());
        cmd = find(joined, false, unit.query);
        if (cmd) nodes = std::move(joined);
      }
      if (!cmd) cmd = find(nodes, false, unit.query);
    }
    if (!cmd || (unit.query ? !cmd->query : !cmd->set)) {
      out.error = kScpiUndefinedHeader;
      return out;
    }
    unit.id = cmd->id;
    if (!common) path.assign(nodes.begin(), nodes.end() - 1);

    if (!rest.empty()) {
      std::vector<std::string_view> params;
      split_outside_quotes(rest, ',', &params);
      for (std::string_view p : params) {
        p = trim(p);
        if (p.empty()) {
          out.error = kScpiSyntaxError;
          return out;
        }
        unit.params.emplace_back(p);
      }
    }
    out.units.push_back(std::move(unit));
  }
  if (!closed) out.error = kScpiSyntaxError;
  return out;
}

int scpi_number(std::string_view text, double* value) {
  std::string_view s = trim(text);
  if (s.size() >= 2 && s[0] == '#') {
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
    if (digits.empty() || end != digits.data() + digits.size()) return kScpiSyntaxError;
    if (ec != std::errc()) return kScpiDataOutOfRange;
    *value = static_cast<double>(n);
    return kScpiNoError;
  }
  // Mantissa and exponent, as SCPI's decimal numeric data writes them.
  std::size_t k = 0;
  if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
  std::size_t digits = 0;
  while (k < s.size() && is_digit(s[k])) ++k, ++digits;
  if (k < s.size() && s[k] == '.') {
    ++k;
    while (k < s.size() && is_digit(s[k])) ++k, ++digits;
  }
  if (digits == 0) return k == 0 ? kScpiDataTypeError : kScpiSyntaxError;
  if (k < s.size() && (s[k] == 'e' || s[k] == 'E')) {
    std::size_t e = k + 1;
    if (e < s.size() && (s[e] == '+' || s[e] == '-')) ++e;
    std::size_t exp_digits = 0;
    while (e < s.size() && is_digit(s[e])) ++e, ++exp_digits;
    if (exp_digits == 0) return kScpiSyntaxError;
    k = e;
  }
  std::string_view number = s.substr(0, k);
  if (number[0] == '+') number.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (end != number.data() + number.size()) return kScpiSyntaxError;
  if (ec == std::errc::result_out_of_range || !std::isfinite(v)) return kScpiDataOutOfRange;
  if (ec != std::errc()) return kScpiSyntaxError;

  std::string suffix = upper_copy(trim(s.substr(k)));
  if (!suffix.empty()) {
    double scale = 1;
    std::string_view f = suffix;
    switch (f[0]) {
      case 'P': scale = 1e-12; f.remove_prefix(1); break;
      case 'N': scale = 1e-9; f.remove_prefix(1); break;
      case 'U': scale = 1e-6; f.remove_prefix(1); break;
      case 'M': scale = 1e-3; f.remove_prefix(1); break;
      default: break;
    }
    if (!(f.empty() || f == "F") || (f.empty() && scale == 1)) return kScpiSyntaxError;
    v *= scale;
  }
  *value = v;
  return kScpiNoError;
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
  double v = 0;
  int err = scpi_number(s, &v);
  if (err == kScpiDataTypeError) return kScpiIllegalParameterValue;
  if (err) return err;
  *value = std::lround(v) != 0;
  return kScpiNoError;
}

bool scpi_word(std::string_view text, std::string_view pattern) {
  std::string t = upper_copy(trim(text));
  std::size_t short_len = 0;
  while (short_len < pattern.size() && !(pattern[short_len] >= 'a' && pattern[short_len] <= 'z')) ++short_len;
  return t == upper_copy(pattern) || t == upper_copy(pattern.substr(0, short_len));
}

std::string scpi_nr3(double value) {
  // SCPI's not-a-number and the infinities.
  if (std::isnan(value)) value = 9.91e37;
  else if (std::isinf(value)) value = value > 0 ? 9.9e37 : -9.9e37;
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
  std::string length = std::to_string(bytes.size());
  std::string out = "#" + std::to_string(length.size()) + length;
  out.append(bytes);
  return out;
}
