// SCPI program messages: a header tree of long and short forms, parameters,
// responses, and the error queue. Knows nothing of what the commands do.
//
// A command is added with its header as SCPI manuals write it,
// "[SENSe:]CAPacitance:NULL[:STATe]": each node matches its long form or its
// short form (the node's upper-case letters), in any case, and a node in
// brackets may be left out. A header ending in '?' is the query form.
//
// A line holds program message units separated by ';'. A header beginning
// with ':' starts at the root, a '*' header is a common command, and any
// other is tried first below the previous unit's path (SCPI's compound rule:
// "SENS:CAP:RANG 1e-9;RANG:AUTO ON") and then from the root. The first unit
// that does not parse ends the line: its error is kept and the units after
// it are dropped, as SCPI discards the rest of a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

// Standard SCPI error codes.
enum ScpiError : int {
  kScpiNoError = 0,
  kScpiCommandError = -100,
  kScpiSyntaxError = -102,
  kScpiDataTypeError = -104,
  kScpiParameterNotAllowed = -108,
  kScpiMissingParameter = -109,
  kScpiUndefinedHeader = -113,
  kScpiDataOutOfRange = -222,
  kScpiIllegalParameterValue = -224,
  kScpiDataStale = -230,
  kScpiQueueOverflow = -350,
  kScpiInputOverrun = -363,
};

// The standard text of a code ("Undefined header").
const char* scpi_error_text(int code);

// The error queue: oldest first. When full, the newest entry becomes
// -350 Queue overflow and further errors are lost until one is read.
class ScpiErrorQueue {
 public:
  static constexpr std::size_t kCapacity = 20;
  void push(int code);
  // Takes the oldest: `-113,"Undefined header"`, or `0,"No error"`.
  std::string next();
  bool empty() const { return codes_.empty(); }
  std::size_t size() const { return codes_.size(); }
  void clear() { codes_.clear(); }

 private:
  std::deque<int> codes_;
};

// One unit of a line, matched to a command.
struct ScpiUnit {
  int id = -1;          // the id the command was added with
  bool query = false;   // header ended in '?'
  std::vector<std::string> params;  // each trimmed; quoted strings keep their quotes
};

// A parsed line: the units up to the first that failed, and its error.
struct ScpiLine {
  std::vector<ScpiUnit> units;
  int error = kScpiNoError;
};

class ScpiTree {
 public:
  // Adds a header pattern; set and query say which forms exist. A form
  // that does not exist answers -113 Undefined header.
  void add(std::string_view pattern, int id, bool set, bool query);
  ScpiLine parse(std::string_view line) const;

 private:
  struct Node {
    std::string long_form;   // upper case
    std::size_t short_len;   // its first short_len letters are the short form
    bool optional;
  };
  struct Command {
    bool common;             // "*IDN": matched as one word
    std::vector<Node> nodes;
    int id;
    bool set, query;
  };
  const Command* find(const std::vector<std::string>& nodes, bool common, bool query) const;
  bool find_in(const Command& c, const std::vector<std::string>& nodes) const;
  std::vector<Command> commands_;
};

// --- Parameters ------------------------------------------------------------
// A decimal number (NR1, NR2, NR3: "1", "-2.5", "1.5E-9", ".5") or a
// non-decimal one (#H4F00, #Q117, #B1010), with an optional unit suffix for
// capacitance: F with a multiplier P, N, U, M (milli) as in "100NF", "4.7 uF",
// or the multiplier alone ("100n"). A text that is no number gives
// -104 Data type error; a malformed number or suffix -102 Syntax error.
int scpi_number(std::string_view text, double* value);
// ON, OFF, 1, 0 (any number: non-zero is ON).
int scpi_bool(std::string_view text, bool* value);
// Character data against a pattern such as "MINimum": long or short form,
// any case.
bool scpi_word(std::string_view text, std::string_view pattern);

// --- Responses -------------------------------------------------------------
// NR3 with 9 significant digits: "+1.00040000E-07".
std::string scpi_nr3(double value);
// IEEE 488.2 definite-length block: "#<n><length><bytes>".
std::string scpi_block(std::string_view bytes);
