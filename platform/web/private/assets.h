// The page's script and style sheet, turned into data at build time from
// platform/web/page.js and page.css (text_to_cpp.cmake).
#pragma once

#include <cstddef>

extern const unsigned char kPageJs[];
extern const std::size_t kPageJsSize;
extern const unsigned char kPageCss[];
extern const std::size_t kPageCssSize;
