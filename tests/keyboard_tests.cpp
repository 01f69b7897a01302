// The keyboard buffer, getch's two-byte keys and the key code table shared by
// the window and the key script.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/automation/automation.h"
#include "platform/bios/bios.h"
#include "platform/bios/keyboard.h"
#include "platform/bios/keycodes.h"
#include "platform/sdl/window.h"
#include "platform/host/platform.h"

namespace {

// Configures the platform with simulated ports, no sound and virtual time, and names no key
// script, so the keys a test reads are those it pushes itself. ASSERT_TRUE returns from this
// function only: after a failed setup the calling test is marked as failed but still runs on.
void setup(bool headless = true) {
  PlatformConfig c;
  c.com1 = c.com2 = "sim:100n";
  c.mute = true;
  c.headless = headless;
  c.virtual_time = true;
  std::string err;
  ASSERT_TRUE(platform_setup(c, &err)) << err;
}

// The BIOS code the key script gives for one token.
int script_code(const std::string& token) {
  std::vector<ScriptItem> items;
  std::string err;
  // The size is checked before items[0] is read, so a token that gives no item does not index an
  // empty vector. A pause, a shot or a refused token gives -1, which no table here expects as a
  // code.
  if (!key_script_parse(token, &items, &err) || items.size() != 1 ||
      items[0].kind != ScriptItem::Kind::key)
    return -1;
  return items[0].code;
}

// Tables compare codes through this text so that a failure prints both sides as the tables write
// them. A -1 becomes 0xFFFFFFFF, ten characters and the terminator, which still fits the buffer.
std::string hex(int code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%04X", code);
  return buf;
}

}  // namespace

TEST(KeyboardBuffer, LookLeavesTheKeyAndTakeKeepsTheOrder) {
  setup();
  // The high byte is the scan code and the low byte the character: 0x1C0D is scan code 0x1C with
  // carriage return 0x0D. F1 has no character, so its low byte is zero.
  ASSERT_TRUE(keyboard_push(0x1C0D));
  ASSERT_TRUE(keyboard_push(0x3B00));
  ASSERT_TRUE(keyboard_push(0x0231));
  // bioskey(1) looks and bioskey(0) takes. Looking twice before the first take shows that the
  // first look removed nothing.
  EXPECT_EQ(bioskey(1), 0x1C0D);
  EXPECT_EQ(bioskey(1), 0x1C0D) << "a look must not take the key";
  EXPECT_EQ(bioskey(0), 0x1C0D);
  EXPECT_EQ(bioskey(1), 0x3B00);
  EXPECT_EQ(bioskey(0), 0x3B00);
  EXPECT_EQ(bioskey(0), 0x0231);
  // Asked through keyboard_empty and not with another bioskey(1): in a headless run with no script
  // left, a look at an empty buffer ends the process.
  EXPECT_TRUE(keyboard_empty());
}

TEST(KeyboardBuffer, LookAtAnEmptyBufferGivesZeroAtOnce) {
  setup(/*headless=*/false);  // no window open and not headless: nothing ends the run
  EXPECT_EQ(bioskey(1), 0);
}

TEST(KeyboardBuffer, HoldsFifteenKeysAndDropsTheNext) {
  setup();
  // The codes count up from 0x1000, 0x1000 to 0x100E for fifteen keys, so each slot holds a
  // different value and a swap or a loss shows when they are read back.
  for (int i = 0; i < kKeyboardCapacity; ++i) EXPECT_TRUE(keyboard_push(0x1000 + i)) << i;
  EXPECT_FALSE(keyboard_push(0x2000)) << "a full buffer must refuse the key";
  EXPECT_EQ(bioskey(0), 0x1000);
  // 0x2001 differs from the refused 0x2000, so the last read below also fails if the refused key
  // was stored after all.
  EXPECT_TRUE(keyboard_push(0x2001)) << "taking a key makes room";
  // Starts at 1 because 0x1000 is already taken. The key pushed into the freed slot must come out
  // after these older ones.
  for (int i = 1; i < kKeyboardCapacity; ++i) EXPECT_EQ(bioskey(0), 0x1000 + i);
  EXPECT_EQ(bioskey(0), 0x2001) << "the ring must wrap around in order";
}

TEST(Getch, SplitsKeysWithoutACharacterIntoZeroAndScanCode) {
  // A BIOS code and the bytes getch must return for it, in order: one byte when the low byte holds
  // a character, otherwise a zero and then the scan code.
  struct Case {
    int code;
    std::vector<int> bytes;
  } cases[] = {
      {0x1C0D, {0x0D}},        // Enter
      {0x1579, {0x79}},        // y
      {0x1559, {0x59}},        // Y
      {0x3B00, {0x00, 0x3B}},  // F1
      {0x3100, {0x00, 0x31}},  // Alt+N: its second byte reads as '1'
      {0x3200, {0x00, 0x32}},  // Alt+M: as '2'
      {0x4F00, {0x00, 0x4F}},  // End
      {0x0231, {0x31}},        // 1
  };
  setup();
  std::vector<int> want;
  for (const Case& c : cases) {
    // The whole table is pushed before the first getch, so it must not grow beyond
    // kKeyboardCapacity entries.
    ASSERT_TRUE(keyboard_push(static_cast<std::uint16_t>(c.code)));
    want.insert(want.end(), c.bytes.begin(), c.bytes.end());
  }
  std::vector<int> seen;
  // Counts bytes, not keys: the eight keys give twelve calls. One call more would find the buffer
  // empty and end the headless run. Reading them as one stream makes a lost or extra half shift
  // everything after it.
  for (std::size_t i = 0; i < want.size(); ++i) seen.push_back(getch());
  EXPECT_EQ(seen, want);
}

TEST(Getch, ClearingTheBufferForgetsAHalfReadKey) {
  setup();
  keyboard_push(0x3C00);
  EXPECT_EQ(getch(), 0);
  // At this point getch has returned F2's zero and still owes 0x3C. The clear has to drop that
  // owed byte as well as the buffered keys, or the next getch would give 0x3C and not the 0x32 of
  // the new key.
  keyboard_clear();
  keyboard_push(0x0332);
  EXPECT_EQ(getch(), 0x32) << "the F2 scan code must not come after a clear";
}

TEST(KeyCodes, ScriptTokensGiveTheBiosCodes) {
  // A script token and its BIOS code. C-, S- and A- stand for Ctrl, Shift and Alt. The rows fix
  // these rules: key names and prefixes ignore case, but a single letter keeps it (y and Y
  // differ). Alt wins over Ctrl and Ctrl over Shift, as A-C-F1 and C-S-F1 show. In C-- the last
  // character is the minus key itself.
  struct Case {
    const char* token;
    int code;
  } cases[] = {
      {"Enter", 0x1C0D}, {",", 0x332C},     {"<", 0x333C},      {".", 0x342E},     {">", 0x343E},
      {"F1", 0x3B00},    {"F2", 0x3C00},    {"F3", 0x3D00},     {"F4", 0x3E00},    {"F5", 0x3F00},
      {"F6", 0x4000},    {"F10", 0x4400},   {"F11", 0x8500},    {"F12", 0x8600},   {"End", 0x4F00},
      {"Home", 0x4700},  {"C-F1", 0x5E00},  {"S-F1", 0x5400},   {"A-F1", 0x6800},  {"Esc", 0x011B},
      {"Space", 0x3920}, {"Tab", 0x0F09},   {"Backspace", 0x0E08}, {"1", 0x0231}, {"2", 0x0332},
      {"0", 0x0B30},     {"q", 0x1071},     {"y", 0x1579},      {"Y", 0x1559},     {"S-y", 0x1559},
      {"n", 0x316E},     {"m", 0x326D},     {"A-n", 0x3100},    {"A-N", 0x3100},   {"A-m", 0x3200},
      {"C-a", 0x1E01},   {"C-z", 0x2C1A},   {"c-f1", 0x5E00},   {"!", 0x0221},     {"@", 0x0340},
      {"+", 0x0D2B},     {"*", 0x092A},     {"-", 0x0C2D},      {"C--", 0x0C1F},   {"/", 0x352F},
      {"?", 0x353F},     {"Up", 0x4800},    {"Down", 0x5000},   {"Left", 0x4B00},  {"Right", 0x4D00},
      {"PgUp", 0x4900},  {"PgDn", 0x5100},  {"Ins", 0x5200},    {"Del", 0x5300},   {"enter", 0x1C0D},
      {"C-End", 0x7500}, {"S-Tab", 0x0F00}, {"C-S-F1", 0x5E00}, {"A-C-F1", 0x6800},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(script_code(c.token)), hex(c.code)) << c.token;
}

TEST(KeyCodes, EveryPrintableCharacterTypesItself) {
  // Space is tested by its name, because a blank in a script only separates tokens.
  EXPECT_EQ(script_code("Space"), 0x3920);
  for (int c = 0x21; c < 0x7F; ++c) {
    std::string token(1, static_cast<char>(c));
    int code = script_code(token);
    // A refused character is caught here: script_code gives -1, whose low byte 0xFF lies outside
    // the loop's range. The scan code check below would let -1 pass.
    EXPECT_EQ(code & 0xFF, c) << "'" << token << "' gives " << hex(code);
    EXPECT_NE(code >> 8, 0) << "'" << token << "' has no scan code";
  }
}

TEST(KeyCodes, LetterKeysFollowTheCtrlAndAltRules) {
  for (char c = 'a'; c <= 'z'; ++c) {
    std::string letter(1, c);
    // The plain letter's scan code is the reference for the other three forms: a gives 0x1E61, so
    // 0x1E.
    int scan = script_code(letter) >> 8;
    EXPECT_EQ(script_code(std::string(1, static_cast<char>(c - 32))) >> 8, scan) << c;
    // Ctrl keeps the low five bits of the letter: z is 0x7A, which leaves 0x1A, and with scan code
    // 0x2C the result is 0x2C1A.
    EXPECT_EQ(hex(script_code("C-" + letter)), hex(scan << 8 | (c & 0x1F))) << c;
    // Alt leaves the character byte zero, so getch later splits such a key into two bytes.
    EXPECT_EQ(hex(script_code("A-" + letter)), hex(scan << 8)) << c;
  }
}

TEST(KeyCodes, WindowKeysGiveTheSameCodesByPosition) {
  // An SDL scancode, which names a key by its position, with a KMOD mask and the expected code.
  // Zero means that the press gives no key, as for a modifier alone or Ctrl+1. Num Lock turns
  // keypad 1 from End into a digit. Caps Lock acts on letters only, and Shift cancels it there.
  struct Case {
    int scancode;
    unsigned mods;
    int code;
  } cases[] = {
      {SDL_SCANCODE_RETURN, 0, 0x1C0D},         {SDL_SCANCODE_KP_ENTER, 0, 0x1C0D},
      {SDL_SCANCODE_COMMA, 0, 0x332C},          {SDL_SCANCODE_COMMA, KMOD_LSHIFT, 0x333C},
      {SDL_SCANCODE_PERIOD, 0, 0x342E},         {SDL_SCANCODE_PERIOD, KMOD_RSHIFT, 0x343E},
      {SDL_SCANCODE_F1, 0, 0x3B00},             {SDL_SCANCODE_F5, 0, 0x3F00},
      {SDL_SCANCODE_F1, KMOD_LCTRL, 0x5E00},    {SDL_SCANCODE_F1, KMOD_RCTRL, 0x5E00},
      {SDL_SCANCODE_F1, KMOD_LSHIFT, 0x5400},   {SDL_SCANCODE_F1, KMOD_LALT, 0x6800},
      {SDL_SCANCODE_F11, 0, 0x8500},            {SDL_SCANCODE_F12, 0, 0x8600},
      {SDL_SCANCODE_END, 0, 0x4F00},            {SDL_SCANCODE_HOME, 0, 0x4700},
      {SDL_SCANCODE_KP_1, 0, 0x4F00},           {SDL_SCANCODE_KP_1, KMOD_NUM, 0x4F31},
      {SDL_SCANCODE_N, KMOD_LALT, 0x3100},      {SDL_SCANCODE_M, KMOD_LALT, 0x3200},
      {SDL_SCANCODE_Y, 0, 0x1579},              {SDL_SCANCODE_Y, KMOD_LSHIFT, 0x1559},
      {SDL_SCANCODE_Y, KMOD_CAPS, 0x1559},      {SDL_SCANCODE_Y, KMOD_CAPS | KMOD_LSHIFT, 0x1579},
      {SDL_SCANCODE_1, 0, 0x0231},              {SDL_SCANCODE_1, KMOD_CAPS, 0x0231},
      {SDL_SCANCODE_0, 0, 0x0B30},              {SDL_SCANCODE_2, 0, 0x0332},
      {SDL_SCANCODE_Q, 0, 0x1071},              {SDL_SCANCODE_A, KMOD_LCTRL, 0x1E01},
      {SDL_SCANCODE_ESCAPE, 0, 0x011B},         {SDL_SCANCODE_SPACE, 0, 0x3920},
      {SDL_SCANCODE_TAB, 0, 0x0F09},            {SDL_SCANCODE_BACKSPACE, 0, 0x0E08},
      {SDL_SCANCODE_UP, 0, 0x4800},             {SDL_SCANCODE_DOWN, KMOD_NUM, 0x5000},
      {SDL_SCANCODE_LSHIFT, KMOD_LSHIFT, 0},    {SDL_SCANCODE_RCTRL, KMOD_RCTRL, 0},
      {SDL_SCANCODE_LALT, KMOD_LALT, 0},        {SDL_SCANCODE_CAPSLOCK, 0, 0},
      {SDL_SCANCODE_1, KMOD_LCTRL, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hex(window_key_code(c.scancode, c.mods)), hex(c.code))
        << SDL_GetScancodeName(static_cast<SDL_Scancode>(c.scancode)) << " mods " << hex(static_cast<int>(c.mods));
}

TEST(KeyCodes, WindowAndScriptAgreeOnEveryPrintableKey) {
  // Typing a character in the window, by the key of a US keyboard, gives
  // what the script gives for it.
  for (int sc = SDL_SCANCODE_A; sc <= SDL_SCANCODE_SLASH; ++sc) {
    for (unsigned mods : {0u, static_cast<unsigned>(KMOD_LSHIFT)}) {
      int code = window_key_code(sc, mods);
      int c = code & 0xFF;
      // Skips what has no one-character token: keys that give zero, control characters such as
      // Enter's 0x0D, and Space, 0x20.
      if (c < 0x21 || c > 0x7E) continue;
      EXPECT_EQ(hex(script_code(std::string(1, static_cast<char>(c)))), hex(code))
          << SDL_GetScancodeName(static_cast<SDL_Scancode>(sc));
    }
  }
}

TEST(KeyCodes, TypedCharactersGiveTheUsKeysCode) {
  struct Case {
    const char* text;
    int code;
  } cases[] = {
      {"y", 0x1579}, {"Y", 0x1559}, {"n", 0x316E}, {"1", 0x0231}, {"2", 0x0332}, {",", 0x332C},
      {".", 0x342E}, {"<", 0x333C}, {">", 0x343E}, {";", 0x273B}, {"@", 0x0340}, {"\\", 0x2B5C},
      // Not one printable ASCII character: none (the window then goes by position).
      {"", 0},       {"yy", 0},     {"\xD0\xBD", 0} /* Cyrillic en */, {"\t", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(typed_char_code(c.text)), hex(c.code)) << '"' << c.text << '"';
  // Which keys wait for their text: the main block's character keys only.
  for (std::uint16_t key : {0x02, 0x15, 0x2C, 0x33, 0x34, 0x56}) EXPECT_TRUE(key_types_character(key)) << hex(key);
  // These go by position at once: Esc, Backspace, Tab, Enter, Space, F1 and End among them. Space
  // does type a character, yet it does not wait for its text.
  for (std::uint16_t key : {0x01, 0x0E, 0x0F, 0x1C, 0x39, 0x3B, 0x4F, kExtendedKey | 0x4F, 0x37})
    EXPECT_FALSE(key_types_character(key)) << hex(key);
}

// Any window size: the largest whole scale that fits, centred; smaller
// than the screen, scale 1 with the screen's middle in the window.
TEST(WindowScale, LargestWholeScaleThatFitsCentred) {
  // A window size with the expected scale and top left corner of the 640x480 screen. For 1920x1040
  // the width allows 3 and the height 2, so the scale is 2, x is (1920 - 1280) / 2 = 320 and y is
  // (1040 - 960) / 2 = 40. Odd remainders round towards zero, also below it: a width of 1 gives
  // -639 / 2 = -319.
  struct Case {
    int w, h, scale, x, y;
  } cases[] = {{640, 480, 1, 0, 0},         {1024, 768, 1, 192, 144},   {1280, 960, 2, 0, 0},
               {1279, 960, 1, 319, 240},    {1280, 959, 1, 320, 239},   {1920, 1040, 2, 320, 40},
               {3840, 2160, 4, 640, 120},   {7680, 4320, 9, 960, 0},    {1000, 700, 1, 180, 110},
               {300, 200, 1, -170, -140},   {64, 64, 1, -288, -208},    {1, 1, 1, -319, -239}};
  for (const Case& c : cases) {
    WindowPlacement p = window_placement(c.w, c.h);
    EXPECT_EQ(p.scale, c.scale) << c.w << "x" << c.h;
    EXPECT_EQ(p.x, c.x) << c.w << "x" << c.h;
    EXPECT_EQ(p.y, c.y) << c.w << "x" << c.h;
    EXPECT_EQ(window_fit_scale(c.w, c.h), c.scale) << "the default scale on a desktop of " << c.w << "x" << c.h;
  }
}
