/*
 * Splits text into lines and decodes raw bytes to UTF-8, comparing both with tables of expected
 * results. Byte order marks select the decoding and are removed; malformed UTF-16 becomes U+FFFD
 * instead of an error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/TextLines.h"

namespace {

using Lines = std::vector<std::string>;

// Copies the pieces into owning strings so that they compare directly with the expected lists.
Lines Split(std::string_view text) {
  Lines out;
  for (auto l : SplitTextLines(text)) out.emplace_back(l);
  return out;
}

TEST(SplitTextLines, SplitsAtCrLfLfAndCr) {
  // A break ends a line and does not open another: "a\n" is one line, "\n" is one empty line and
  // "" is none. CR LF counts as one break.
  const struct {
    std::string text;
    Lines lines;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\n", {"a"}},
      {"a\r", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb\rc\nd", {"a", "b", "c", "d"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\n\r\nb", {"a", "", "b"}},
      {"a\r\rb", {"a", "", "b"}},
      {"a\n\rb", {"a", "", "b"}},  // LF then CR is two breaks
      {"\n", {""}},
      {"\n\n", {"", ""}},
      {std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Split(c.text), c.lines) << testing::PrintToString(c.text);
  }
}

TEST(DecodeTextBytes, HonoursByteOrderMarks) {
  // Literals are split after hexadecimal escapes because a following "a" or "b" would be read as
  // another digit. The surrogate pair D83A DF00 gives 0x10000 + 0x3A * 0x400 + 0x300 = 0x1EB00.
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"plain", "plain"},
      {"\xEF\xBB\xBF"
       "abc",
       "abc"},
      {"\xEF\xBB\xBF", ""},
      {"gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F"},  // UTF-8 passes as it is
      {std::string("\xFF\xFE"
                   "a\0b\0",
                   6),
       "ab"},
      {std::string("\xFE\xFF\0a\0b", 6), "ab"},
      {std::string("\xFF\xFE\xFC\0\x3A\xD8\x00\xDF\xAC\x20", 10),
       "\xC3\xBC\xF0\x9E\xAC\x80\xE2\x82\xAC"},  // ü, U+1EB00 (surrogate pair), €
      {std::string("\xFF\xFE\x00\xD8"
                   "a\0",
                   6),
       "\xEF\xBF\xBD"
       "a"},  // unpaired high surrogate
      {std::string("\xFF\xFE"
                   "a\0b",
                   5),
       "a\xEF\xBF\xBD"},  // odd byte at the end
      {std::string("\xFF\xFE\r\0\n\0", 6), "\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeTextBytes(c.bytes), c.text) << testing::PrintToString(c.bytes);
  }
}

}  // namespace
