/*
 * Turns a text of key names, pauses and screenshot requests into items and plays them into the
 * keyboard buffer against the program clock. Parsing yields the item list, loading installs it and
 * starts the clock, and each feed then releases at most one key. Pauses after a key run from the
 * moment it is taken, not pushed, so the code that takes keys has to report each one through
 * key_script_key_taken. The position, the pauses met so far and the time they count from are
 * shared by all the playing functions.
 */
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <cstdio>
#include <string>
#include <utility>

#include "platform/automation/automation.h"
#include "platform/bios/bios.h"
#include "platform/bios/keyboard.h"
#include "platform/bios/keycodes.h"
#include "platform/graphics/surface.h"
#include "platform/output/output.h"

namespace {

std::vector<ScriptItem> g_items;
std::size_t g_next = 0;
// Pauses met since the script's last key was taken, and when that was.
std::uint64_t g_pending_ns = 0;
std::uint64_t g_taken_at = 0;
// The script's key is in the keyboard buffer: the next key taken is it (the
// script pushes only into an empty buffer). Keys from anywhere else leave
// the script's pauses alone.
bool g_own_key_waiting = false;

void restart_pauses() {
  g_taken_at = clock_ns();
  g_pending_ns = 0;
}

bool parse_pause(std::string_view t, std::uint64_t* ns) {
  // "+Nms" or "+Ns", N a whole number.
  if (t.size() < 3 || t[0] != '+') return false;
  std::uint64_t scale;
  std::string_view digits;
  // The "ms" test comes first because such a token also ends in "s". "+5ms" leaves the digits "5";
  // "+ms" is too short for this branch and fails below on the digit "m".
  if (t.size() > 3 && t.substr(t.size() - 2) == "ms") {
    scale = 1000000ULL;
    digits = t.substr(1, t.size() - 3);
  } else if (t.back() == 's') {
    scale = 1000000000ULL;
    digits = t.substr(1, t.size() - 2);
  } else {
    return false;
  }
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The whole text must be digits: an empty number, a sign or a fraction such as "1.5" is refused.
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  // Keeps the product within 64 bits; in seconds the largest N accepted is 18446744073.
  if (n > UINT64_MAX / scale) return false;
  *ns = n * scale;
  return true;
}

// The size test in the loop leaves at least one character for the key, so "C--" means Ctrl with
// the minus key.
bool parse_key(std::string_view t, std::uint16_t* code) {
  unsigned mods = 0;
  // Prefixes C- A- S-, in any order; what follows must still be a key.
  while (t.size() > 2 && t[1] == '-') {
    char p = static_cast<char>(t[0] & ~0x20);  // either case
    if (p != 'C' && p != 'A' && p != 'S') break;
    mods |= p == 'C' ? kModCtrl : p == 'A' ? kModAlt : kModShift;
    t.remove_prefix(2);
  }
  std::uint16_t key;
  unsigned char_mods = 0;
  if (t.size() == 1) {
    if (!key_for_char(t[0], &key, &char_mods)) return false;
  } else if (!key_for_name(t, &key)) {
    return false;
  }
  *code = bios_code(key, mods | char_mods);
  // A combination for which bios_code gives 0 is refused like an unknown name.
  return *code != 0;
}

// g_pending_ns already holds the pauses the feed has passed; only those still ahead of the next
// key or shot are added.
std::uint64_t due_of_next() {
  std::uint64_t due = g_taken_at + g_pending_ns;
  for (std::size_t i = g_next; i < g_items.size() && g_items[i].kind == ScriptItem::Kind::pause; ++i)
    due += g_items[i].pause_ns;
  return due;
}

}  // namespace

// On failure the items before the bad token stay in the list.
bool key_script_parse(std::string_view text, std::vector<ScriptItem>* items, std::string* err) {
  items->clear();
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == '\t' || text[i] == '\n') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\t' && text[j] != '\n') ++j;
    std::string_view t = text.substr(i, j - i);
    i = j;
    ScriptItem item;
    // A bare "shot:" without a file name falls through and ends as an unknown token.
    if (t.size() > 5 && t.substr(0, 5) == "shot:") {
      item.kind = ScriptItem::Kind::shot;
      item.file = std::string(t.substr(5));
    } else if (parse_pause(t, &item.pause_ns)) {
      item.kind = ScriptItem::Kind::pause;
    } else if (parse_key(t, &item.code)) {
      item.kind = ScriptItem::Kind::key;
    } else {
      *err = "unknown key in --keys: \"" + std::string(t) + "\"";
      return false;
    }
    items->push_back(std::move(item));
  }
  return true;
}

bool key_script_read_file(const std::string& path, std::string* tokens, std::string* err) {
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (!f) {
    *err = "cannot read the key file " + path + ": " + std::strerror(errno);
    return false;
  }
  tokens->clear();
  bool comment = false;
  bool token_start = true;
  for (int ch; (ch = std::fgetc(f)) != EOF;) {
    // A # that begins a token begins a comment, as in a shell script.
    if (ch == '\n') comment = false;
    else if (ch == '#' && token_start) comment = true;
    // Comments and all white space become blanks, since the parser doesn't split on characters
    // such as a carriage return.
    if (comment || std::isspace(ch)) ch = ' ';
    token_start = ch == ' ';
    tokens->push_back(static_cast<char>(ch));
  }
  const bool failed = std::ferror(f);
  // Kept before fclose, which may overwrite errno.
  const int error = errno;
  std::fclose(f);
  if (failed) {
    *err = "cannot read the key file " + path + ": " + std::strerror(error);
    return false;
  }
  return true;
}

void key_script_load(std::vector<ScriptItem> items) {
  g_items = std::move(items);
  g_next = 0;
  g_own_key_waiting = false;
  restart_pauses();
}

// With "F1 +500ms F2", if F1 is taken at 2.0 s, F2 is pushed by the first feed from 2.5 s on that
// finds the buffer empty.
void key_script_feed() {
  if (g_next >= g_items.size() || !keyboard_empty()) return;
  std::uint64_t now = clock_ns();
  while (g_next < g_items.size()) {
    ScriptItem& item = g_items[g_next];
    if (item.kind == ScriptItem::Kind::pause) {
      // The pause is added and stepped over at once, so a later feed doesn't count it twice.
      g_pending_ns += item.pause_ns;
      ++g_next;
      continue;
    }
    if (now < g_taken_at + g_pending_ns) return;
    ++g_next;
    if (item.kind == ScriptItem::Kind::key) {
      keyboard_push(item.code);
      g_own_key_waiting = true;
      return;  // its pauses count from when it is taken
    }
    std::string err;
    if (!write_png(item.file, &err)) output_failed(err);
    // Pauses after a shot count from when it was written. As now was read before that, the next
    // item usually waits for another feed.
    restart_pauses();
  }
}

void key_script_key_taken() {
  if (!g_own_key_waiting) return;
  g_own_key_waiting = false;
  restart_pauses();
}

bool key_script_done() {
  // The last key counts as used once pushed, even if nobody has taken it yet.
  return g_next >= g_items.size() && clock_ns() >= g_taken_at + g_pending_ns;
}

// The time may already be past when an item is overdue.
std::uint64_t key_script_next_due_ns() {
  if (key_script_done()) return UINT64_MAX;
  return due_of_next();
}
