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
// it are dropped, as SCPI discards the rest of a message. A node may carry
// the numeric suffix 1 ("CALC1:LIM?" is "CALC:LIM?"): this meter has one of
// each.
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
  kScpiHeaderSuffixOutOfRange = -114,
  kScpiInvalidSuffix = -131,
  kScpiSuffixNotAllowed = -138,
  kScpiBlockNotAllowed = -168,
  kScpiExpressionNotAllowed = -178,
  kScpiExecutionError = -200,
  kScpiCommandProtected = -203,
  kScpiSettingsConflict = -221,
  kScpiDataOutOfRange = -222,
  kScpiIllegalParameterValue = -224,
  kScpiDataStale = -230,
  kScpiQueueOverflow = -350,
  kScpiInputOverrun = -363,
  kScpiQueryInterrupted = -410,
  kScpiQueryUnterminated = -420,
  kScpiQueryAfterIndefinite = -440,
};

// The standard text of a code ("Undefined header").
const char* scpi_error_text(int code);
// One error as the queue answers it: `-113,"Undefined header;ABCD"`, the
// detail (what was wrong, in the device's words) after a ';' when given.
std::string scpi_error_string(int code, std::string_view detail = {});

// The error queue: oldest first. When full, the newest entry becomes
// -350 Queue overflow and further errors are lost until one is read.
// Not locked: its owner (ScpiStatus) is.
class ScpiErrorQueue {
 public:
  static constexpr std::size_t kCapacity = 20;
  void push(int code, std::string_view detail = {});
  // Takes the oldest: `-113,"Undefined header;FOO"`, or `0,"No error"`.
  std::string next();
  // Takes them all, oldest first, separated by commas; `0,"No error"` when
  // there are none.
  std::string all();
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  void clear() { entries_.clear(); }

 private:
  struct Entry {
    int code;
    std::string detail;
  };
  std::deque<Entry> entries_;
};

// One unit of a line, matched to a command.
struct ScpiUnit {
  int id = -1;          // the id the command was added with
  bool query = false;   // header ended in '?'
  std::vector<std::string> params;  // each trimmed; quoted strings keep their quotes
};

// A parsed line: the units up to the first that failed, and its error with
// the text it was found in.
struct ScpiLine {
  std::vector<ScpiUnit> units;
  int error = kScpiNoError;
  std::string detail;
};

// Where the program message at the start of buf ends: the index of its line
// feed, or npos while it is incomplete. A line feed inside a quoted string or
// inside a definite-length block ("#15ab\ncd") is data, not the end.
std::size_t scpi_message_end(std::string_view buf);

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
  // A unit's command: below the previous unit's path first, then from the
  // root; *nodes becomes the path it was found at.
  const Command* resolve(std::vector<std::string>* nodes, bool common, bool absolute, bool query,
                         const std::vector<std::string>& path) const;
  std::vector<Command> commands_;
};

// --- Parameters ------------------------------------------------------------
// The unit a numeric parameter is in: none, or capacitance.
enum class ScpiUnitKind { none, farad };

// A decimal number (NR1, NR2, NR3: "1", "-2.5", "1.5E-9", ".5", "1.5 E -9")
// or a non-decimal one (#H4F00, #Q117, #B1010), then a suffix where the
// parameter has a unit: for capacitance F with a multiplier P, N, U, M
// (milli) as in "100NF", "4.7 uF", or the multiplier alone ("100n"). A text
// that is no number gives -104 Data type error, a malformed number -102
// Syntax error, a suffix on a number without a unit -138 Suffix not allowed,
// a suffix that is not the parameter's unit -131 Invalid suffix.
int scpi_number(std::string_view text, ScpiUnitKind unit, double* value);
// The same for a capacitance.
inline int scpi_number(std::string_view text, double* value) {
  return scpi_number(text, ScpiUnitKind::farad, value);
}

// A numeric setting: its bounds, its default, its unit, and whether it
// counts (a decimal value then rounds to the nearest whole number, as
// IEEE 488.2 has it: 4.6 sets 5).
struct ScpiNumeric {
  double min = 0, max = 0, def = 0;
  ScpiUnitKind unit = ScpiUnitKind::none;
  bool integer = false;
};
// A setting's parameter: MINimum, MAXimum, DEFault or a number, rounded
// when it counts, then checked against the bounds (-222 Data out of range).
int scpi_numeric(std::string_view text, const ScpiNumeric& rule, double* value);
// The query form "SAMP:COUN? MIN": true with the bound asked for when the
// query has one parameter MINimum, MAXimum or DEFault; false without one.
// *error is set for any other parameter (-224) or more than one (-108).
bool scpi_bound_query(const std::vector<std::string>& params, const ScpiNumeric& rule, double* value,
                      int* error);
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
