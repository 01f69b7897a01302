// Program messages: where one ends, its units, their headers found in the tree, their parameters.
#include <string>
#include <vector>

#include "platform/scpi/private/scpi_text.h"
#include "platform/scpi/scpi.h"

using scpi_text::is_alpha;
using scpi_text::is_blank;
using scpi_text::is_digit;
using scpi_text::short_length;
using scpi_text::trim;
using scpi_text::upper_copy;

namespace {

// The end of a definite-length block "#<n><length><bytes>" starting at k,
// or npos when text[k] does not begin one. An indefinite block ("#0") and
// one cut short run to the end of the text.
std::size_t block_end(std::string_view text, std::size_t k) {
  if (k + 1 >= text.size() || text[k] != '#' || !is_digit(text[k + 1])) return std::string_view::npos;
  const std::size_t n = static_cast<std::size_t>(text[k + 1] - '0');
  if (n == 0 || k + 2 + n > text.size()) return text.size();
  std::size_t length = 0;
  for (std::size_t d = 0; d < n; ++d) {
    char c = text[k + 2 + d];
    if (!is_digit(c)) return k + 2 + d;  // not a length: a malformed block
    length = length * 10 + static_cast<std::size_t>(c - '0');
  }
  const std::size_t start = k + 2 + n;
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
        if (k + 1 < text.size() && text[k + 1] == quote) ++k;
        else quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (std::size_t end = block_end(text, k); end != std::string_view::npos) {
      k = end - 1;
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
    cmd.nodes.push_back({upper_copy(text), short_length(text), node_optional});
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

namespace {

// Takes a written node's numeric suffix off: "CALC1" is "CALC". False for
// another number ("CALC2"), which this meter has no instance of.
bool drop_suffix(std::string* node) {
  std::size_t k = node->size();
  while (k > 0 && is_digit((*node)[k - 1])) --k;
  if (k == node->size() || k == 0) return true;
  std::size_t n = 0;
  for (std::size_t d = k; d < node->size() && n < 10; ++d) n = n * 10 + static_cast<std::size_t>((*node)[d] - '0');
  node->resize(k);
  return n == 1;
}

// A unit's header as written, "SENS1:CAP:RANG?": its kind and its nodes in
// upper case, their numeric suffixes off.
struct Header {
  std::string_view written;  // as the unit gives it, the '?' and all
  bool query = false;
  bool common = false;        // "*IDN"
  bool absolute = false;      // ":SENS...": from the root
  bool other_suffix = false;  // a node numbered other than 1
  std::vector<std::string> nodes;
};

// False when the header is not one (-102 Syntax error).
bool read_header(std::string_view written, Header* h) {
  h->written = written;
  std::string_view header = written;
  if (!header.empty() && header.back() == '?') {
    h->query = true;
    header.remove_suffix(1);
  }
  if (header.empty()) return false;
  h->common = header[0] == '*';
  h->absolute = header[0] == ':';
  if (h->common) {
    bool ok = header.size() > 1;
    for (std::size_t k = 1; k < header.size() && ok; ++k) ok = is_alpha(header[k]);
    h->nodes.push_back(upper_copy(header));
    return ok;
  }
  std::vector<std::string_view> parts;
  split_outside_quotes(h->absolute ? header.substr(1) : header, ':', &parts);
  bool ok = true;
  for (std::string_view p : parts) {
    if (!valid_node(p)) ok = false;
    h->nodes.push_back(upper_copy(p));
    if (!drop_suffix(&h->nodes.back())) h->other_suffix = true;
  }
  return ok;
}

void fail(ScpiLine* out, int code, std::string_view detail) {
  out->error = code;
  out->detail = std::string(detail);
}

// A unit's parameters, each trimmed, into params; false with the line's
// error set when one is empty or a block.
bool read_params(std::string_view rest, std::string_view written, std::vector<std::string>* params,
                 ScpiLine* out) {
  if (rest.empty()) return true;
  std::vector<std::string_view> parts;
  split_outside_quotes(rest, ',', &parts);
  for (std::string_view p : parts) {
    p = trim(p);
    if (p.empty()) {
      fail(out, kScpiSyntaxError, rest);
      return false;
    }
    // No parameter of this meter takes binary data or an expression (a
    // channel list "(@1)" among them).
    if (block_end(p, 0) != std::string_view::npos) {
      fail(out, kScpiBlockNotAllowed, written);
      return false;
    }
    if (p.front() == '(') {
      fail(out, kScpiExpressionNotAllowed, written);
      return false;
    }
    params->emplace_back(p);
  }
  return true;
}

}  // namespace

const ScpiTree::Command* ScpiTree::resolve(std::vector<std::string>* nodes, bool common,
                                           bool absolute, bool query,
                                           const std::vector<std::string>& path) const {
  if (common) return find(*nodes, true, query);
  if (!absolute && !path.empty()) {
    std::vector<std::string> joined = path;
    joined.insert(joined.end(), nodes->begin(), nodes->end());
    if (const Command* cmd = find(joined, false, query)) {
      *nodes = std::move(joined);
      return cmd;
    }
  }
  return find(*nodes, false, query);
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
    Header header;
    if (!read_header(u.substr(0, h), &header)) {
      fail(&out, kScpiSyntaxError, header.written);
      return out;
    }
    const Command* cmd = resolve(&header.nodes, header.common, header.absolute, header.query, path);
    if (!cmd || (header.query ? !cmd->query : !cmd->set)) {
      fail(&out, kScpiUndefinedHeader, header.written);
      return out;
    }
    if (header.other_suffix) {
      fail(&out, kScpiHeaderSuffixOutOfRange, header.written);
      return out;
    }
    ScpiUnit unit;
    unit.id = cmd->id;
    unit.query = header.query;
    if (!header.common) path.assign(header.nodes.begin(), header.nodes.end() - 1);
    if (!read_params(trim(u.substr(h)), header.written, &unit.params, &out)) return out;
    out.units.push_back(std::move(unit));
  }
  if (!closed) fail(&out, kScpiSyntaxError, "unterminated string");
  return out;
}

std::size_t scpi_message_end(std::string_view buf) {
  char quote = 0;
  for (std::size_t k = 0; k < buf.size(); ++k) {
    char c = buf[k];
    if (quote) {
      // A doubled quote reads as two quotes: closed and opened again.
      if (c == quote) quote = 0;
      if (c != '\n') continue;
      // A line feed in a string is data when the string closes before the
      // next line feed; else it ends the message, so an unclosed quote never
      // swallows the lines after it.
      const std::size_t next = buf.find_first_of(std::string{quote, '\n'}, k + 1);
      if (next == std::string_view::npos) return std::string_view::npos;
      if (buf[next] == '\n') return k;
      continue;
    }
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
