/*
 * Checks how a remote key parameter becomes a 16-bit key code, by two routes that accept different
 * text: scpi_key_name takes a character, a key's name or a #H code, and scpi_key_code takes a
 * number. Both return an error number and pass the code back through a pointer, and the tables
 * pair each text with what must come out.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/scpi/keys.h"
#include "platform/scpi/scpi.h"

TEST(RemoteKeys, AKeyIsWhatTheUserTypes) {
  // Codes as a PC's BIOS gives them (scan code * 256 + character).
  struct Case {
    const char* param;
    std::uint16_t code;
  };
  // The high byte is the key and the low byte its character: n and N share scan code 0x31 and
  // differ in 0x6E and 0x4E. The case of a name such as F3 or ENTER changes nothing.
  const Case cases[] = {
      {"1", 0x0231},       {"\"1\"", 0x0231}, {"'1'", 0x0231},  // the port prompt's answer
      {"n", 0x316E},       {"N", 0x314E},     {"y", 0x1579},     {"\"Y\"", 0x1559},
      {"F3", 0x3D00},      {"f3", 0x3D00},    {"\"F3\"", 0x3D00}, {"ENTER", 0x1C0D},
      {"enter", 0x1C0D},   {"Esc", 0x011B},   {"\" \"", 0x3920},  {"SPACE", 0x3920},
      {"C-F1", 0x5E00},    {"'\"'", 0x2822},  {"#H3B00", 0x3B00},  // a raw code in its own form
      {"#h0231", 0x0231},
  };
  for (const Case& c : cases) {
    std::uint16_t code = 0;
    EXPECT_EQ(scpi_key_name(c.param, &code), kScpiNoError) << c.param;
    EXPECT_EQ(code, c.code) << c.param;
  }
  std::uint16_t end = 0;
  ASSERT_EQ(scpi_key_name("END", &end), kScpiNoError);
  std::uint16_t end_lower = 0;
  ASSERT_EQ(scpi_key_name("\"end\"", &end_lower), kScpiNoError);
  EXPECT_EQ(end, end_lower);
  EXPECT_EQ(end >> 8, 0x4F) << "End's scan code";
}

TEST(RemoteKeys, WhatIsNoKeyIsRefused) {
  struct Case {
    const char* param;
    int error;
  };
  const Case cases[] = {
      {"NoSuchKey", kScpiIllegalParameterValue}, {"\"1 n\"", kScpiIllegalParameterValue},
      {"12", kScpiIllegalParameterValue},        {"\"\"", kScpiIllegalParameterValue},
      {"+5s", kScpiIllegalParameterValue},       {"shot:x.png", kScpiIllegalParameterValue},
      {"#HFFFF", kScpiDataOutOfRange},           {"#H0", kScpiDataOutOfRange},
      {"#HXYZ", kScpiSyntaxError},
  };
  for (const Case& c : cases) {
    // 7 is a marker: a refused text must leave the caller's code as it was.
    std::uint16_t code = 7;
    EXPECT_EQ(scpi_key_name(c.param, &code), c.error) << c.param;
    EXPECT_EQ(code, 7) << c.param;
  }
}

TEST(RemoteKeys, RawCodesInAnyNumericForm) {
  struct Case {
    const char* param;
    int error;
    std::uint16_t code;
  };
  // The text 1 is code 1 here, where scpi_key_name makes it the key 0x0231.
  const Case cases[] = {
      {"15360", kScpiNoError, 0x3C00},     {"#H3C00", kScpiNoError, 0x3C00},
      {"1", kScpiNoError, 1},              {"0", kScpiDataOutOfRange, 0},
      {"65536", kScpiDataOutOfRange, 0},   {"65535", kScpiDataOutOfRange, 0},  // remote control's own
      {"1.5", kScpiDataOutOfRange, 0},     {"F3", kScpiDataTypeError, 0},
      {"10 NF", kScpiSuffixNotAllowed, 0},
  };
  for (const Case& c : cases) {
    std::uint16_t code = 0;
    EXPECT_EQ(scpi_key_code(c.param, &code), c.error) << c.param;
    EXPECT_EQ(code, c.code) << c.param;
  }
}
