# Turns a code page 866 8x8 PSF1 font into the glyph table of the screen.
# Run as: cmake -DPSF=<font.psf> -DOUT=<glyphs.cpp> -P psf_to_cpp.cmake
if(NOT DEFINED PSF OR NOT DEFINED OUT)
  message(FATAL_ERROR "psf_to_cpp.cmake needs -DPSF=<font.psf> -DOUT=<file.cpp>")
endif()
if(NOT EXISTS "${PSF}")
  message(FATAL_ERROR "glyph font ${PSF} not found (Debian package console-cyrillic, "
                      "or set TOVRAKS_FONT_PSF)")
endif()

file(READ "${PSF}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
# 4-byte header, then 256 glyphs of 8 rows; a unicode table may follow.
set(glyph_bytes 2048)
math(EXPR need "4 + ${glyph_bytes}")
if(size LESS need)
  message(FATAL_ERROR "${PSF}: ${size} bytes, too short for a 256-glyph 8x8 PSF1 font "
                      "(needs at least ${need})")
endif()
string(SUBSTRING "${hex}" 0 4 magic)
string(SUBSTRING "${hex}" 6 2 charsize)
if(NOT magic STREQUAL "3604")
  message(FATAL_ERROR "${PSF}: not a PSF1 font (magic ${magic}, expected 3604)")
endif()
if(NOT charsize STREQUAL "08")
  message(FATAL_ERROR "${PSF}: glyphs are 0x${charsize} rows high, expected 8")
endif()

math(EXPR glyph_hex_len "${glyph_bytes} * 2")
string(SUBSTRING "${hex}" 8 ${glyph_hex_len} glyphs)
# One glyph (16 hex digits) per line.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," glyphs "${glyphs}")
set(byte "0x[0-9a-f][0-9a-f],")
string(REGEX REPLACE "(${byte}${byte}${byte}${byte}${byte}${byte}${byte}${byte})" "    \\1\n"
       glyphs "${glyphs}")

set(text "// Generated from ${PSF} at build time; do not edit.\n")
string(APPEND text "#include \"platform/graphics/private/font.h\"\n\n")
string(APPEND text "alignas(64) const std::uint8_t kFontGlyphs[256 * 8] = {\n${glyphs}};\n")

# Rewrite only on change so an unchanged font does not rebuild the library.
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
