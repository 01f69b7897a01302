// gzip (RFC 1952) of a whole text, for clients that accept it.
#pragma once

#include <string>

// Empty when zlib fails.
std::string gzip_text(const std::string& text);
