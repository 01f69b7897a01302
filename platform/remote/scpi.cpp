/*
 * Turns the text of a SCPI message into matched units, values and reply text, and keeps the queue
 * of errors. scpi_message_end finds where a message stops in a receive buffer; ScpiTree::parse
 * then cuts it at semicolons outside strings and blocks and resolves each header against the
 * patterns that add stored, so the tree must be filled first. The first unit that fails ends the
 * parse, and the units before it stay in the result. The parameter functions work on a unit's
 * texts afterwards and store a value only when they succeed.
 */
#include "platform/remote/scpi.h"

#include <charconv>
#include <cmath>

namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The result is a view into the caller's text, so it must not outlive that text. Only blanks and
// tabs go; a carriage return stays.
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

// The end of a definite-length block "#<n><length><bytes>" starting at k,
// or npos when text[k] does not begin one. An indefinite block ("#0") and
// one cut short run to the end of the text.
std::size_t block_end(std::string_view text, std::size_t k) {
  if (k + 1 >= text.size() || text[k] != '#' || !is_digit(text[k + 1])) return std::string_view::npos;
  const std::size_t n = static_cast<std::size_t>(text[k + 1] - '0');
  // For "#15HELLO" at k = 0, n is 1, length becomes 5 and start is 3, so the result is 8, one past
  // the O.
  if (n == 0 || k + 2 + n > text.size()) return text.size();
  std::size_t length = 0;
  for (std::size_t d = 0; d < n; ++d) {
    char c = text[k + 2 + d];
    if (!is_digit(c)) return k + 2 + d;  // not a length: a malformed block
    length = length * 10 + static_cast<std::size_t>(c - '0');
  }
  const std::size_t start = k + 2 + n;
  // The check on n above guarantees start <= text.size(), so the subtraction cannot wrap. A length
  // beyond the text is cut to its end.
  return length > text.size() - start ? text.size() : start + length;
}

// Splits text at sep outside '...' and "..." strings (a doubled quote stays
// inside) and blocks. False on an unterminated string, with the parts before
// it.
bool split_outside_quotes(std::string_view text, char sep, std::vector<std::string_view>* parts) {
  std::size_t start = 0;
  char quote = 0;
  for (std::size_t k = 0; k < text.size(); ++k) {
    char c = text[k];
    if (quote) {
      if (c == quote) {
        // Skips the second quote of a doubled pair, so 'it''s' stays one string.
        if (k + 1 < text.size() && text[k + 1] == quote) ++k;
        else quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (std::size_t end = block_end(text, k); end != std::string_view::npos) {
      // The loop's own ++k then lands on the first byte after the block. Separators and quotes
      // among the block's bytes are never looked at.
      k = end - 1;
    } else if (c == sep) {
      parts->push_back(text.substr(start, k - start));
      start = k + 1;
    }
  }
  if (quote) return false;
  // There is one part more than there are separators, so an empty text gives one empty part.
  // Callers decide whether an empty part is an error.
  parts->push_back(text.substr(start));
  return true;
}

// A node of a written header: letters, then digits or underscores.
bool valid_node(std::string_view n) {
  // The empty case refuses a doubled or trailing colon, as in "SENS::CAP", because splitting there
  // leaves an empty node.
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
    case kScpiHeaderSuffixOutOfRange: return "Header suffix out of range";
    case kScpiInvalidSuffix: return "Invalid suffix";
    case kScpiSuffixNotAllowed: return "Suffix not allowed";
    case kScpiBlockNotAllowed: return "Block data not allowed";
    case kScpiExecutionError: return "Execution error";
    case kScpiCommandProtected: return "Command protected";
    case kScpiSettingsConflict: return "Settings conflict";
    case kScpiDataOutOfRange: return "Data out of range";
    case kScpiIllegalParameterValue: return "Illegal parameter value";
    case kScpiDataStale: return "Data corrupt or stale";
    case kScpiQueueOverflow: return "Queue overflow";
    case kScpiInputOverrun: return "Input buffer overrun";
    case kScpiQueryInterrupted: return "Query INTERRUPTED";
    default: return "Command error";
  }
}

std::string scpi_error_string(int code, std::string_view detail) {
  std::string out = std::to_string(code) + ",\"" + scpi_error_text(code);
  if (!detail.empty()) {
    out += ';';
    // The detail is a string's content: a quote in it is doubled, and
    // what is no printable ASCII becomes a blank or '?'.
    for (char c : detail.substr(0, 80)) {
      // Compared as unsigned: where char is signed, a byte from 0x80 up would be negative, count
      // as below 0x20 and become a blank instead of '?'.
      const auto b = static_cast<unsigned char>(c);
      if (c == '"') out += '"';
      out += b < 0x20 ? ' ' : b >= 0x7F ? '?' : c;
    }
  }
  return out + '"';
}

void ScpiErrorQueue::push(int code, std::string_view detail) {
  if (code == kScpiNoError) return;
  // Overwriting the last entry keeps the older errors in place, and further pushes while full only
  // write the same marker again.
  if (entries_.size() >= kCapacity) {
    entries_.back() = {kScpiQueueOverflow, {}};
    return;
  }
  entries_.push_back({code, std::string(detail)});
}

std::string ScpiErrorQueue::next() {
  if (entries_.empty()) return scpi_error_string(kScpiNoError);
  // The entry is moved out before pop_front, which destroys the element it refers to.
  Entry e = std::move(entries_.front());
  entries_.pop_front();
  return scpi_error_string(e.code, e.detail);
}

// Empties the queue into one reply, the entries joined by commas. With nothing queued it still
// answers, through next, with the "No error" entry.
std::string ScpiErrorQueue::all() {
  if (entries_.empty()) return next();
  std::string out;
  while (!entries_.empty()) {
    if (!out.empty()) out += ',';
    out += next();
  }
  return out;
}

void ScpiTree::add(std::string_view pattern, int id, bool set, bool query) {
  Command cmd{false, {}, id, set, query};
  if (!pattern.empty() && pattern[0] == '*') {
    cmd.common = true;
    // The star stays in the stored word, as parse keeps it in the node it looks up. find_in
    // compares common commands whole, so short_len plays no part for them.
    cmd.nodes.push_back({upper_copy(pattern), pattern.size(), false});
    commands_.push_back(std::move(cmd));
    return;
  }
  // "[SENSe:]CAPacitance:NULL[:STATe]": brackets mark the optional nodes.
  bool in_brackets = false, node_optional = false;
  std::string text;
  // Runs at every bracket and colon and once after the loop. Neighbouring marks such as ":]" or
  // "[:" leave text empty, and returning early keeps them from adding empty nodes.
  auto end_node = [&] {
    if (text.empty()) return;
    // Counts up to the first lower-case letter: "CAPacitance" gives 3, while "NULL" gives 4, so
    // its two forms are the same.
    std::size_t short_len = 0;
    while (short_len < text.size() && !(text[short_len] >= 'a' && text[short_len] <= 'z')) ++short_len;
    cmd.nodes.push_back({upper_copy(text), short_len, node_optional});
    text.clear();
  };
  for (char c : pattern) {
    if (c == '[' || c == ']' || c == ':') {
      end_node();
      // A colon leaves the bracket state alone, so in "[:STATe]" the node after the colon is still
      // optional.
      if (c != ':') in_brackets = c == '[';
      continue;
    }
    // Fixed at the node's first character. In "[SENSe:]CAPacitance" the S is read inside the
    // brackets and the C after they closed, so only SENSe is optional.
    if (text.empty()) node_optional = in_brackets;
    text += c;
  }
  end_node();
  commands_.push_back(std::move(cmd));
}

// Commands are tried in the order they were added, and the first match with the right form is
// returned. A match lacking that form is still returned, which keeps parse from trying the same
// header again from the root; parse then reports it as undefined.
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
      // True when the pattern's nodes from p on match exactly the given nodes from g on.
      bool at(std::size_t p, std::size_t g) const {
        if (p == nodes.size()) return g == given.size();
        const Node& n = nodes[p];
        // Leaving the node out is tried before matching it. "CAP:NULL" against
        // "[SENSe:]CAPacitance:NULL[:STATe]" skips SENSe, matches the next two nodes and skips
        // STATe with nothing left over. This must come before the end-of-input test below, or
        // trailing optional nodes could not be omitted.
        if (n.optional && at(p + 1, g)) return true;
        if (g == given.size()) return false;
        const std::string& t = given[g];
        // The short form needs its exact length: "CAP" and "CAPACITANCE" match, "CAPA" does not.
        // Both sides are upper case already.
        bool same = t == n.long_form || (t.size() == n.short_len && n.long_form.compare(0, n.short_len, t) == 0);
        return same && at(p + 1, g + 1);
      }
    };
  return Matcher{c.nodes, given}.at(0, 0);
}

namespace {

// Takes a written node's numeric suffix off: "CALC1" is "CALC". False for
// another number ("CALC2"), which this meter has no instance of.
bool drop_suffix(std::string* node) {
  std::size_t k = node->size();
  while (k > 0 && is_digit((*node)[k - 1])) --k;
  // No digits at the end, or nothing but digits: the node stays as it is.
  if (k == node->size() || k == 0) return true;
  std::size_t n = 0;
  // Stopping once n reaches 10 keeps a long run of digits from overflowing; by then the answer is
  // no anyway. "CALC01" gives 1 and passes, "CALC12" gives 12 and does not.
  for (std::size_t d = k; d < node->size() && n < 10; ++d) n = n * 10 + static_cast<std::size_t>((*node)[d] - '0');
  // The digits go even when the number is refused, so parse can still look the header up and tell
  // a wrong suffix from an unknown header.
  node->resize(k);
  return n == 1;
}

// Leaves out->units alone, so the units parsed before the error are still carried out. The detail
// is copied because it is a view into the line.
void fail(ScpiLine* out, int code, std::string_view detail) {
  out->error = code;
  out->detail = std::string(detail);
}

}  // namespace

ScpiLine ScpiTree::parse(std::string_view line) const {
  ScpiLine out;
  std::vector<std::string_view> units;
  // An open string: the units before it still stand.
  const bool closed = split_outside_quotes(line, ';', &units);
  std::vector<std::string> path;  // the previous unit's nodes but its last
  for (std::string_view raw : units) {
    std::string_view u = trim(raw);
    // Empty units are no error: "A;;B" and a trailing semicolon are accepted.
    if (u.empty()) continue;
    std::size_t h = 0;
    while (h < u.size() && !is_blank(u[h])) ++h;
    std::string_view header = u.substr(0, h);
    // Kept with its '?' and in the sender's own case, for the error's detail.
    const std::string_view written = header;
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
    bool other_suffix = false;
    if (common) {
      ok = header.size() > 1;
      // After the star only letters are taken, and at least one.
      for (std::size_t k = 1; k < header.size() && ok; ++k) ok = is_alpha(header[k]);
      nodes.push_back(upper_copy(header));
    } else if (ok) {
      std::string_view body = absolute ? header.substr(1) : header;
      std::vector<std::string_view> parts;
      split_outside_quotes(body, ':', &parts);
      for (std::string_view p : parts) {
        if (!valid_node(p)) ok = false;
        nodes.push_back(upper_copy(p));
        if (!drop_suffix(&nodes.back())) other_suffix = true;
      }
    }
    if (!ok) {
      fail(&out, kScpiSyntaxError, written);
      return out;
    }

    const Command* cmd = nullptr;
    if (common) {
      cmd = find(nodes, true, unit.query);
    } else {
      if (!absolute && !path.empty()) {
        // After "SENS:CAP:RANG 1e-9" path holds SENS and CAP, so "RANG:AUTO" is looked up as
        // SENS:CAP:RANG:AUTO. On a match nodes takes the joined header, so that the next unit's
        // path is the full one.
        std::vector<std::string> joined = path;
        joined.insert(joined.end(), nodes.begin(), nodes.end());
        cmd = find(joined, false, unit.query);
        if (cmd) nodes = std::move(joined);
      }
      if (!cmd) cmd = find(nodes, false, unit.query);
    }
    if (!cmd || (unit.query ? !cmd->query : !cmd->set)) {
      fail(&out, kScpiUndefinedHeader, written);
      return out;
    }
    // Tested only after the lookup: a header that is unknown as well as wrongly numbered counts as
    // undefined.
    if (other_suffix) {
      fail(&out, kScpiHeaderSuffixOutOfRange, written);
      return out;
    }
    unit.id = cmd->id;
    // A common command leaves the path as it was, so a '*' unit between two others does not
    // disturb the compound rule.
    if (!common) path.assign(nodes.begin(), nodes.end() - 1);

    if (!rest.empty()) {
      std::vector<std::string_view> params;
      split_outside_quotes(rest, ',', &params);
      for (std::string_view p : params) {
        p = trim(p);
        // An empty place between commas, as in "1,,2", or after the last comma is refused. A
        // header with nothing after it never gets here and has no parameters.
        if (p.empty()) {
          fail(&out, kScpiSyntaxError, rest);
          return out;
        }
        // No parameter of this meter takes binary data.
        if (block_end(p, 0) != std::string_view::npos) {
          fail(&out, kScpiBlockNotAllowed, written);
          return out;
        }
        unit.params.emplace_back(p);
      }
    }
    out.units.push_back(std::move(unit));
  }
  // Set after the loop, so the complete units before the open string still stand. An earlier
  // failure has returned already and keeps its own error.
  if (!closed) fail(&out, kScpiSyntaxError, "unterminated string");
  return out;
}

// Returns the index of the line feed that ends the first message, or npos while the message is
// incomplete. The quote state starts afresh on each call, so buf must begin at the start of a
// message.
std::size_t scpi_message_end(std::string_view buf) {
  char quote = 0;
  for (std::size_t k = 0; k < buf.size(); ++k) {
    char c = buf[k];
    if (quote) {
      // A doubled quote reads as two quotes: closed and opened again.
      if (c == quote) quote = 0;
      continue;
    }
    // Reached only outside strings and definite blocks, whose line feeds are data. An indefinite
    // "#0" block is not skipped below, so the next line feed ends it.
    if (c == '\n') return k;
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#' && k + 1 < buf.size() && buf[k + 1] >= '1' && buf[k + 1] <= '9') {
      // A definite block not yet whole (bytes, or the line feed after it):
      // wait for more.
      std::size_t end = block_end(buf, k);
      if (end >= buf.size()) return std::string_view::npos;
      k = end - 1;
    }
  }
  return std::string_view::npos;
}

namespace {

// A suffix's multiplier for farads ("N", "UF", "pf"), or 0 when it is none.
double farad_scale(std::string_view suffix) {
  // The suffix must not be empty, since its first letter chooses the scale; scpi_number makes sure
  // of that through suffix_shaped.
  std::string f = upper_copy(suffix);
  double scale = 1;
  switch (f[0]) {
    case 'P': scale = 1e-12; break;
    case 'N': scale = 1e-9; break;
    case 'U': scale = 1e-6; break;
    case 'M': scale = 1e-3; break;
    default: break;
  }
  // A scale still at 1 means no multiplier was taken off. "UF" leaves "F" and gives 1e-6, "N"
  // leaves nothing and gives 1e-9, "F" stays whole and gives 1, and "HZ" gives 0.
  std::string_view unit = std::string_view(f).substr(scale == 1 ? 0 : 1);
  if (unit == "F") return scale;
  return unit.empty() && scale != 1 ? scale : 0;
}

// A suffix as 488.2 writes one: letters, then letters, digits, '/' or '.'.
bool suffix_shaped(std::string_view t) {
  // Tells a malformed suffix, a syntax error, from a well-formed one that merely is no farad unit.
  if (t.empty() || !is_alpha(t[0])) return false;
  for (char c : t)
    if (!is_alpha(c) && !is_digit(c) && c != '/' && c != '.') return false;
  return true;
}

// Needs at least two characters, the first being '#'. "#HFF" gives 255.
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
  // Tested before the range error: from_chars consumes every valid digit even when the value
  // overflows 64 bits, so a number that is merely too large gets past this line, while a stray
  // character does not.
  if (digits.empty() || end != digits.data() + digits.size()) return kScpiSyntaxError;
  if (ec != std::errc()) return kScpiDataOutOfRange;
  *value = static_cast<double>(n);
  return kScpiNoError;
}

}  // namespace

int scpi_number(std::string_view text, ScpiUnitKind unit, double* value) {
  std::string_view s = trim(text);
  if (s.size() >= 2 && s[0] == '#') return non_decimal(s, value);
  // Mantissa and exponent, as 488.2's decimal numeric data writes them:
  // white space may stand on either side of the E.
  std::string number;
  // The number is rebuilt in a string because from_chars takes neither a leading plus nor blanks
  // around the E.
  std::size_t k = 0;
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
  // Digits on either side of the point count, so "5." and ".5" pass. Text like "ABC", where
  // nothing was consumed, is another data type; a lone sign or point is a broken number.
  if (digits == 0) return k == 0 ? kScpiDataTypeError : kScpiSyntaxError;
  // e looks ahead while k stays at the end of the mantissa, so that without an exponent the suffix
  // is read from k.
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
    // "1E" and "1E+" are refused here. "1EF" goes on with k still before the E, so "EF" is judged
    // as a suffix.
    if (exp_digits == 0 && !letters_follow) return kScpiSyntaxError;
    if (exp_digits > 0) {
      number += exponent;
      // In "4.7 E -9 F" number is now "4.7e-9" and only " F" is left for the suffix.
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
    if (!suffix_shaped(suffix)) return kScpiSyntaxError;
    if (unit == ScpiUnitKind::none) return kScpiSuffixNotAllowed;
    double scale = farad_scale(suffix);
    if (scale == 0) return kScpiInvalidSuffix;
    // "100NF" becomes 100 * 1e-9, which is 1e-7 farads.
    v *= scale;
  }
  *value = v;
  return kScpiNoError;
}

int scpi_numeric(std::string_view text, const ScpiNumeric& rule, double* value) {
  double v = 0;
  // The words are tried first because scpi_number would report them as the wrong data type.
  if (scpi_word(text, "MINimum")) v = rule.min;
  else if (scpi_word(text, "MAXimum")) v = rule.max;
  else if (scpi_word(text, "DEFault")) v = rule.def;
  else if (int err = scpi_number(text, rule.unit, &v)) return err;
  // Rounded before the range check: with a maximum of 10, 10.4 becomes 10 and passes, while 10.6
  // becomes 11 and is refused.
  if (rule.integer) v = std::nearbyint(v);
  // Written as a negated condition so that a NaN, for which both comparisons are false, is refused
  // too.
  if (!(v >= rule.min && v <= rule.max)) return kScpiDataOutOfRange;
  *value = v;
  return kScpiNoError;
}

bool scpi_bound_query(const std::vector<std::string>& params, const ScpiNumeric& rule, double* value,
                      int* error) {
  *error = kScpiNoError;
  // False with *error at zero means that no bound was asked for; false with an error set means
  // that the parameter was refused.
  if (params.empty()) return false;
  if (params.size() > 1) *error = kScpiParameterNotAllowed;
  else if (scpi_word(params[0], "MINimum")) *value = rule.min;
  else if (scpi_word(params[0], "MAXimum")) *value = rule.max;
  else if (scpi_word(params[0], "DEFault")) *value = rule.def;
  else *error = kScpiIllegalParameterValue;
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
  double v = 0;
  int err = scpi_number(s, ScpiUnitKind::none, &v);
  // Words are allowed here, so an unknown one such as "MAYBE" is a bad value rather than a wrong
  // data type.
  if (err == kScpiDataTypeError) return kScpiIllegalParameterValue;
  // The number is rounded before the test: 0.4 is OFF, 0.5 and -1 are ON.
  if (err) return err;
  *value = std::lround(v) != 0;
  return kScpiNoError;
}

bool scpi_word(std::string_view text, std::string_view pattern) {
  std::string t = upper_copy(trim(text));
  std::size_t short_len = 0;
  while (short_len < pattern.size() && !(pattern[short_len] >= 'a' && pattern[short_len] <= 'z')) ++short_len;
  // "MINimum" accepts "min" and "MINIMUM" but not "MINI".
  return t == upper_copy(pattern) || t == upper_copy(pattern.substr(0, short_len));
}

std::string scpi_nr3(double value) {
  // SCPI's not-a-number and the infinities.
  if (std::isnan(value)) value = 9.91e37;
  else if (std::isinf(value)) value = value > 0 ? 9.9e37 : -9.9e37;
  // to_chars never looks at the locale: always a point.
  char buf[40];
  // Room for the plus, which to_chars does not write. A negative value starts at buf itself and
  // its minus overwrites this one.
  buf[0] = '+';
  char* start = value < 0 ? buf : buf + 1;
  // Eight decimals after the first digit make nine significant ones. With sign and a three-digit
  // exponent that is 16 characters, well inside buf.
  char* end = std::to_chars(start, buf + sizeof buf, value, std::chars_format::scientific, 8).ptr;
  for (char* p = buf; p != end; ++p)
    if (*p == 'e') *p = 'E';
  return std::string(buf, end);
}

std::string scpi_block(std::string_view bytes) {
  // "HELLO" becomes "#15HELLO": one digit of length, then the length 5. No bytes at all gives
  // "#10".
  std::string length = std::to_string(bytes.size());
  std::string out = "#" + std::to_string(length.size()) + length;
  out.append(bytes);
  return out;
}
