// Scripted keys and the tone log: what lets a run be driven and checked
// without anyone at the keyboard (the readings log is in reading_log.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// --- Key script (--keys) ---------------------------------------------------
struct ScriptItem {
  enum class Kind { key, pause, shot } kind = Kind::key;
  std::uint16_t code = 0;     // key: its BIOS code
  std::uint64_t pause_ns = 0; // pause: the wait before the next key
  std::string file;           // shot: the PNG to write
};

// Blank-separated tokens to items. On an unknown token returns false with a
// one-line message naming it.
bool key_script_parse(std::string_view text, std::vector<ScriptItem>* items, std::string* err);
// The tokens of a key file: any white space separates them, and a # that
// begins a token begins a comment to the end of its line. False with one line in err when the file
// cannot be read.
bool key_script_read_file(const std::string& path, std::string* tokens, std::string* err);
// Starts a script; its first pause counts from now (program clock).
void key_script_load(std::vector<ScriptItem> items);
// Releases the next key into the empty keyboard buffer when it is due, and
// writes the shots that come before it.
void key_script_feed();
// A key was taken from the buffer: when it was the script's, the pauses after
// it count from now; any other key leaves them alone.
void key_script_key_taken();
// Every item used and a trailing pause over.
bool key_script_done();
// Program clock time at which the next item falls due, or the trailing pause
// ends; UINT64_MAX when nothing more will come.
std::uint64_t key_script_next_due_ns();

// --- Tone log (--tone-log) -------------------------------------------------
bool tone_log_open(const std::string& path, std::string* err);
// One line "MILLISECONDS FREQUENCY" (ms of the program's clock since the
// log was opened; 0 for silence).
void tone_log_change(unsigned frequency_hz);
void tone_log_close();
