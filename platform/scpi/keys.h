// Keys as SYSTem:KEY names them: as the user types them, in the words of
// --keys, so a script and a remote client say the same.
//
//   SYSTem:KEY <key>        a character ("1", "n", "Y", "?") or a name
//                           (F1..F12, ENTER, END, ESC, SPACE, UP, ... in any
//                           case), with C-, A-, S- for Ctrl, Alt, Shift
//                           ("C-F1"); quoted or not. A character keeps its
//                           case: "Y" is Shift+y.
//   SYSTem:KEY <#H code>    a raw BIOS code (scan code * 256 + character)
//   SYSTem:KEY:CODE <code>  a raw BIOS code in any numeric form: 15360,
//                           #H3C00
//
// A digit is always the key that types it, never a code.
#pragma once

#include <cstdint>
#include <string_view>

// The BIOS code of a named key: 0 (kScpiNoError) or -224 Illegal
// parameter value.
int scpi_key_name(std::string_view param, std::uint16_t* code);
// A raw code: 0, a number's own error, or -222 Data out of range (0, over
// 0xFFFF, not whole, or the code remote control keeps for itself).
int scpi_key_code(std::string_view param, std::uint16_t* code);
