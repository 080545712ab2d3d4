/*
 * Pins down how IniReader turns raw bytes into sections, keys and typed values. The tests feed
 * literal bytes to FromBytes, except the last, which goes through the file constructor, and then
 * compare lookups and listings. Expectations build on each other: encoding and NUL handling decide
 * what a line is, trimming and quotes what a value is, and number parsing works on that value. A
 * lookup's default often serves as a marker that tells an absent key from an empty value.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/IniReader.h"
#include "tests/common/TempDir.h"

using testing::ElementsAre;

namespace {

// The bytes a Windows editor writes for an ASCII or Latin-1 text saved as UTF-16LE.
std::string Utf16Le(const std::string& ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out += c;
    // The zero is the high byte, so this holds only for characters up to U+00FF: "A" becomes 41
    // 00.
    out += '\0';
  }
  return out;
}

}  // namespace

TEST(IniFile, NamesMatchWithoutRegardToCase) {
  const auto ini = IniReader::FromBytes("[GENERAL]\nPASSWORD=secret\n[1Min]\nvar1=x\n");
  EXPECT_EQ(ini.ReadString("General", "Password", "-"), "secret");
  EXPECT_EQ(ini.ReadString("general", "password", "-"), "secret");
  EXPECT_EQ(ini.ReadString("1MIN", "VAR1", "-"), "x");
  EXPECT_EQ(ini.ReadString("General", "Missing", "-"), "-");
  EXPECT_EQ(ini.ReadString("Missing", "Password", "-"), "-");
  // Section names keep their letter case in the list.
  EXPECT_THAT(ini.ReadSections(), ElementsAre("GENERAL", "1Min"));
}

// Outer blanks go first and quotes second, so blanks inside the quotes survive. A pair counts only
// if both ends carry the same quote character, and a lone quote is not a pair. Only the first
// equals sign separates key from value. A key without a value reads as empty, not as the default.
TEST(IniFile, ValuesLoseSurroundingBlanksAndOnePairOfQuotes) {
  const struct {
    const char* line;
    const char* value;
  } cases[] = {
      {"k=plain", "plain"},
      {"k =  spaced out \t", "spaced out"},
      {"k=\"quoted value\"", "quoted value"},
      {"k='single'", "single"},
      {"k=\" inner blanks \"", " inner blanks "},
      {"k=\"\"twice\"\"", "\"twice\""},
      {"k=\"mixed'", "\"mixed'"},
      {"k=\"", "\""},
      {"k=\"\"", ""},
      {"k=a=b", "a=b"},
      {"k=", ""},
      {"k", ""},
  };
  for (const auto& c : cases) {
    const auto ini = IniReader::FromBytes(std::string("[s]\n") + c.line + "\n");
    EXPECT_EQ(ini.ReadString("s", "k", "default"), c.value) << c.line;
  }
}

TEST(IniFile, ValuesAreCutTo2047Characters) {
  const std::string long_value(3000, 'v');
  EXPECT_EQ(IniReader::FromBytes("[s]\nk=" + long_value).ReadString("s", "k", ""),
            long_value.substr(0, 2047));
  // Characters, not bytes: a two-byte character counts once and is never split.
  std::string wide;
  // Each character is the two bytes C3 A4, so 2100 of them make 4200 bytes and the cut leaves
  // 4094. A cut at 2047 bytes would keep 1023 characters and half of the next.
  for (int i = 0; i < 2100; ++i) wide += "\xC3\xA4";
  const std::string cut = IniReader::FromBytes("[s]\nk=" + wide).ReadString("s", "k", "");
  EXPECT_EQ(cut, wide.substr(0, 2 * 2047));
}

TEST(IniFile, ListsKeepFileOrderAndRepeatsFindTheFirst) {
  const auto ini = IniReader::FromBytes(
      "top=ignored\n"
      "[b]\n"
      "Var2=second\n"
      "; a comment\n"
      "Var1=first\n"
      "Var2=again\n"
      "\n"
      "[a]\n"
      "k=1\n"
      "[B]\n"
      "Var9=hidden\n");
  // The line before the first header creates no section, and names differing only in case are
  // listed separately.
  EXPECT_THAT(ini.ReadSections(), ElementsAre("b", "a", "B"));
  // The key list keeps repeats and skips the comment line, while the lookup of Var2 stops at its
  // first value.
  EXPECT_THAT(ini.ReadSection("b"), ElementsAre("Var2", "Var1", "Var2"));
  EXPECT_EQ(ini.ReadString("b", "Var2", ""), "second");
  // The repeated section is listed, but every lookup finds the first one.
  EXPECT_THAT(ini.ReadSection("B"), ElementsAre("Var2", "Var1", "Var2"));
  EXPECT_EQ(ini.ReadString("B", "Var9", "none"), "none");
}

// With the last bracket as the end, an index such as [2] stays part of the name. Blanks inside the
// header are trimmed, and a header that is never closed runs to the end of its line.
TEST(IniFile, SectionNamesRunToTheLastBracket) {
  const auto ini = IniReader::FromBytes("[ c1000.flags[2] ]\nVar1=x\n[c1000.open\nk=v\n");
  EXPECT_THAT(ini.ReadSections(), ElementsAre("c1000.flags[2]", "c1000.open"));
  EXPECT_EQ(ini.ReadString("c1000.flags[2]", "Var1", ""), "x");
}

TEST(IniFile, ReadsByteOrderMarksAndBothLineEnds) {
  const std::string text = "[General]\r\nPassword=\"p w\"\r\n[10s]\r\nVar1=c1000.t\r\n";
  std::string lf_only = text;
  std::erase(lf_only, '\r');
  const std::string files[] = {text, lf_only, "\xEF\xBB\xBF" + text, Utf16Le(text),
                               Utf16Le(lf_only)};
  for (const std::string& bytes : files) {
    const auto ini = IniReader::FromBytes(bytes);
    // Names the failing variant by its bytes, since all five share the same expectations.
    SCOPED_TRACE(testing::PrintToString(bytes));
    EXPECT_THAT(ini.ReadSections(), ElementsAre("General", "10s"));
    EXPECT_EQ(ini.ReadString("General", "Password", ""), "p w");
    EXPECT_EQ(ini.ReadString("10s", "Var1", ""), "c1000.t");
  }
  // Non-ASCII text survives the UTF-16 conversion.
  const std::string utf16 = std::string("\xFF\xFE[\0s\0]\0\n\0k\0=\0\xE4\0", 16);
  // E4 00 is U+00E4, which comes back as UTF-8 C3 A4. The explicit length of 16 is needed because
  // the text contains zeros, and the last line counts without a line end.
  EXPECT_EQ(IniReader::FromBytes(utf16).ReadString("s", "k", ""), "\xC3\xA4");
}

// Saved by an editor as UTF-16 without a mark, the file was read as 8-bit text
// with a zero after every character and found no section.
TEST(IniFile, ReadsUtf16WithoutByteOrderMark) {
  const std::string text = "[General]\r\nLogFormat=csv\r\n[1s]\r\nVar1=c1000.t\r\n";
  std::string le, be;
  for (char c : text) {
    // Little endian puts the zero after the character, big endian before it.
    le += {c, '\0'};
    be += {'\0', c};
  }
  for (const std::string& bytes : {le, be}) {
    const auto ini = IniReader::FromBytes(bytes);
    EXPECT_THAT(ini.ReadSections(), ElementsAre("General", "1s"));
    EXPECT_EQ(ini.ReadString("1s", "Var1", ""), "c1000.t");
  }
  // Plain text and text with a mark are left to what they are.
  EXPECT_EQ(GuessEncodingWithoutMark(text), TextEncoding::kEightBit);
  // With a mark in front there is nothing to guess, so the answer is the same as for plain text.
  EXPECT_EQ(GuessEncodingWithoutMark("\xFF\xFE" + le), TextEncoding::kEightBit);
  // The four zeros sit at offsets 2 to 5, two even and two odd, so they point to neither byte
  // order.
  EXPECT_EQ(GuessEncodingWithoutMark(std::string("k=\0\0\0\0v\n", 8)), TextEncoding::kEightBit);
}

// A NUL ends the line where it stands, so it never reaches a name or a value
// (and from there the data file).
TEST(IniFile, NulEndsTheLine) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded zeros; a plain literal would end at the first one.
  const auto ini = IniReader::FromBytes(
      "[General]\nLogFormat=csv\0junk\nPass\0word=x\n[1s\0]\nVar1=c1000.a\0b\n\0\0\0\n"s);
  EXPECT_EQ(ini.ReadString("General", "LogFormat", ""), "csv");
  // The line is cut to "Pass", which becomes a key without a value, and the rest does not join up
  // to form Password.
  EXPECT_EQ(ini.ReadString("General", "Password", "-"), "-");
  EXPECT_THAT(ini.ReadSection("General"), ElementsAre("LogFormat", "Pass"));
  // The zero also cuts off the closing bracket of [1s, which then reads like any unclosed header.
  // The line of zeros adds no section.
  EXPECT_THAT(ini.ReadSections(), ElementsAre("General", "1s"));
  EXPECT_EQ(ini.ReadString("1s", "Var1", ""), "c1000.a");
}

TEST(IniFile, IntegersAndFlagsFallBackToTheDefault) {
  // 99 appears nowhere in the input, so getting it proves the fallback. Prefixes 0x, $ and x all
  // mean hexadecimal: $1F is 31 and x20 is 32. The value of huge is one above the int32_t maximum
  // of 2147483647 and falls back instead of wrapping; an empty value and a fraction fall back too.
  const auto ini = IniReader::FromBytes(
      "[g]\n"
      "dec=-12\nhex=0x10\ndollar=$1F\nx=x20\nword=true\nhuge=2147483648\nempty=\n"
      "spaced= 7 \nquoted=\"8\"\nfloat=1.5\n");
  const struct {
    const char* key;
    int32_t expected;
  } cases[] = {{"dec", -12},  {"hex", 16},   {"dollar", 31}, {"x", 32},
               {"word", 99},  {"huge", 99},  {"empty", 99},  {"missing", 99},
               {"spaced", 7}, {"quoted", 8}, {"float", 99}};
  for (const auto& c : cases) EXPECT_EQ(ini.ReadInteger("g", c.key, 99), c.expected) << c.key;

  // Any number other than zero is true, negatives included. Numeric cases pass the opposite
  // default, so the result cannot come from the fallback; "word" is no number and is asked with
  // both defaults to show that it follows them.
  const auto flags = IniReader::FromBytes("[g]\non=1\ntwo=2\noff=0\nword=true\nminus=-1\n");
  EXPECT_TRUE(flags.ReadBool("g", "on", false));
  EXPECT_TRUE(flags.ReadBool("g", "two", false));
  EXPECT_TRUE(flags.ReadBool("g", "minus", false));
  EXPECT_FALSE(flags.ReadBool("g", "off", true));
  EXPECT_FALSE(flags.ReadBool("g", "word", false));
  EXPECT_TRUE(flags.ReadBool("g", "word", true));
}

TEST(IniFile, MissingFileIsEmpty) {
  TempDir dir;
  // A file that does not exist gives a reader without sections instead of an exception, and
  // lookups return their defaults.
  const IniReader ini(dir.File("none.ini"));
  EXPECT_TRUE(ini.ReadSections().empty());
  EXPECT_EQ(ini.ReadString("General", "Password", "d"), "d");

  dir.Write("there.ini", "[General]\nAutorun=1\n");
  // The same constructor on an existing file shows that the emptiness above came from the missing
  // file.
  EXPECT_TRUE(IniReader(dir.File("there.ini")).ReadBool("General", "Autorun", false));
}
