#include <gtest/gtest.h>

#include <string>

#include "output/JsonText.h"

namespace {

TEST(JsonText, StringsEscapeWhatJsonAndMarkupNeedAndNothingElse) {
  const struct {
    std::string text;
    const char* json;
  } cases[] = {
      {"", R"("")"},
      {"c1000.level", R"("c1000.level")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\temp", R"("C:\\temp")"},
      // Control characters as \u escapes, never the short forms, and DEL with them.
      {std::string("a\nb\0c\td\x1f", 8), R"("a\u000ab\u0000c\u0009d\u001f")"},
      {"\x7f", R"("\u007f")"},
      // No body reads as markup.
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      // The solidus, blanks and UTF-8 go as they are.
      {"a/b c", R"("a/b c")"},
      {"\xc3\xa9 \xe2\x82\xac", "\"\xc3\xa9 \xe2\x82\xac\""},
      // Escapes at both ends and side by side.
      {"\"\\\n", R"("\"\\\u000a")"},
  };
  for (const auto& c : cases) {
    std::string out = "x";  // appended, not replaced
    AppendJsonString(out, c.text);
    EXPECT_EQ(out, std::string("x") + c.json);
  }
}

}  // namespace
