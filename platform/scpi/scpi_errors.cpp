// SCPI's error codes in words, and the instrument's error queue.
#include <string>

#include "platform/scpi/scpi.h"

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
    case kScpiExpressionNotAllowed: return "Expression data not allowed";
    case kScpiExecutionError: return "Execution error";
    case kScpiCommandProtected: return "Command protected";
    case kScpiSettingsConflict: return "Settings conflict";
    case kScpiDataOutOfRange: return "Data out of range";
    case kScpiIllegalParameterValue: return "Illegal parameter value";
    case kScpiDataStale: return "Data corrupt or stale";
    case kScpiQueueOverflow: return "Queue overflow";
    case kScpiInputOverrun: return "Input buffer overrun";
    case kScpiQueryInterrupted: return "Query INTERRUPTED";
    case kScpiQueryUnterminated: return "Query UNTERMINATED";
    case kScpiQueryAfterIndefinite: return "Query UNTERMINATED after indefinite response";
    // Covers unlisted codes too, so the result is never null and scpi_error_string can append it
    // as it is.
    default: return "Command error";
  }
}

// The detail is cut to 80 bytes before its quotes are doubled, so it can take up to 160 in the
// answer. Code -113 with the detail A"B gives -113,"Undefined header;A""B".
std::string scpi_error_string(int code, std::string_view detail) {
  std::string out = std::to_string(code) + ",\"" + scpi_error_text(code);
  if (!detail.empty()) {
    out += ';';
    // The detail is a string's content: a quote in it is doubled, and
    // what is no printable ASCII becomes a blank or '?'.
    for (char c : detail.substr(0, 80)) {
      // Without the cast, a byte above 0x7F would be negative where char is signed and come out as
      // a blank, not '?'.
      const auto b = static_cast<unsigned char>(c);
      if (c == '"') out += '"';
      out += b < 0x20 ? ' ' : b >= 0x7F ? '?' : c;
    }
  }
  return out + '"';
}

void ScpiErrorQueue::push(int code, std::string_view detail) {
  // A queued 0 would answer "No error" while real entries still wait behind it.
  if (code == kScpiNoError) return;
  if (entries_.size() >= kCapacity) {
    // With 20 held, the 21st error replaces the 20th and the 19 oldest stay; later ones write the
    // same entry again until a read makes room.
    entries_.back() = {kScpiQueueOverflow, {}};
    return;
  }
  entries_.push_back({code, std::string(detail)});
}

std::string ScpiErrorQueue::next() {
  if (entries_.empty()) return scpi_error_string(kScpiNoError);
  // Moved out first, because pop_front destroys the entry.
  Entry e = std::move(entries_.front());
  entries_.pop_front();
  return scpi_error_string(e.code, e.detail);
}

std::string ScpiErrorQueue::all() {
  if (entries_.empty()) return next();
  std::string out;
  while (!entries_.empty()) {
    // next() never returns an empty text, so out is empty only before the first entry. Each call
    // also removes one entry, which ends the loop.
    if (!out.empty()) out += ',';
    out += next();
  }
  return out;
}
