// UTF-8 text to code page 866 characters, one at a time.
#pragma once

#include <cstdint>

// Decodes the character at p (p < end) and advances p past it. A valid UTF-8
// sequence gives its CP866 code ('?' when the code page lacks it); a byte that
// starts no valid sequence is taken as a CP866 code and p moves by one.
std::uint8_t next_cp866(const unsigned char*& p, const unsigned char* end);

// The Unicode code point shown by a CP866 code (0..127 map to themselves).
char32_t cp866_to_unicode(std::uint8_t code);
