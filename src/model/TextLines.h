#pragma once

#include <string>
#include <string_view>
#include <vector>

// Bytes of a text file as UTF-8: a UTF-8 byte-order mark is dropped, a UTF-16
// (LE or BE) byte-order mark converts the rest from UTF-16 (unpaired surrogates
// and a dangling odd byte become U+FFFD); without a mark the bytes are taken as
// they are, UTF-8 being the 8-bit code page here.
std::string DecodeTextBytes(std::string_view bytes);

// The same without copying where no conversion is needed: the result points
// into Bytes, or into Storage after a UTF-16 conversion.
std::string_view DecodeTextBytes(std::string_view bytes, std::string& storage);

// Lines split at CR LF, LF or CR. A line break at the very end starts no further
// line, so "a\n" is one line and the empty text none. The views point into Text.
std::vector<std::string_view> SplitTextLines(std::string_view text);
