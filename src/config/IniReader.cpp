/*
 * Parses INI text into sections and entries held in file order, and answers lookups by name.
 * FromBytes settles the encoding, decodes the bytes to one text, then walks its lines, where a
 * header opens a section and the keys after it go into that section. Index maps, one for the
 * sections and one per section for its keys, take lower-case names to the first occurrence. The
 * Read methods leave the parsed data unchanged.
 */
#include "config/IniReader.h"

#include <algorithm>

#include "config/ConfigurationFile.h"
#include "model/NumberText.h"
#include "model/TextLines.h"

namespace {

char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// How many lines or tags pass between two questions whether to stop.
constexpr size_t kStopCheckEvery = 4096;

// Cuts a UTF-8 text to MaxChars code points without splitting a sequence.
std::string_view CutToChars(std::string_view s, size_t max_chars) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Continuation bytes (10xxxxxx) aren't counted, so a cut falls only before the first byte of a
    // character. For bytes C3 A9 61 and a limit of 1, the cut comes at index 2 and keeps both
    // bytes of the first character.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (chars == max_chars) return s.substr(0, i);
    ++chars;
  }
  return s;
}

// Outer blanks go before the quotes, so blanks inside quotes survive; the length limit comes last,
// so the quotes don't count towards it. A lone quote stays, as a pair needs two characters.
std::string CleanValue(std::string_view raw) {
  std::string_view v = TrimBlanks(raw);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  return std::string(CutToChars(v, IniReader::kMaxValueLength));
}

}  // namespace

std::string LowerAscii(std::string_view s) {
  std::string lower(s);
  for (char& c : lower) c = AsciiLower(c);
  return lower;
}

// The casts keep UTF-8 bytes from 0x80 up from comparing as negative, and so being trimmed, where
// char is signed.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

bool SameTextAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

IniReader::IniReader(const std::string& file_name) {
  const ConfigurationBytes file = ReadConfigurationBytes(file_name);
  if (file.outcome == ConfigurationBytes::Outcome::kRead) *this = FromBytes(file.bytes);
}

TextEncoding GuessEncodingWithoutMark(std::string_view bytes) {
  for (std::string_view mark : {"\xEF\xBB\xBF", "\xFF\xFE", "\xFE\xFF"}) {
    if (bytes.starts_with(mark)) return TextEncoding::kEightBit;
  }
  // Looks at the start only; a configuration is mostly ASCII, whose UTF-16 has
  // a zero in every other byte, while 8-bit text has none at all.
  const size_t pairs = std::min<size_t>(bytes.size() / 2, 4096);
  if (pairs < 2) return TextEncoding::kEightBit;
  size_t zero_high = 0;
  size_t zero_low = 0;
  for (size_t k = 0; k < pairs; ++k) {
    const bool first_zero = bytes[2 * k] == '\0';
    const bool second_zero = bytes[2 * k + 1] == '\0';
    if (!first_zero && second_zero) ++zero_high;
    if (first_zero && !second_zero) ++zero_low;
  }
  // At least three quarters of the pairs must agree, which leaves room for some non-ASCII
  // characters. Bytes 41 00 42 00 give 2 pairs and zero_high 2, and 8 >= 6 means little-endian.
  if (zero_high * 4 >= pairs * 3) return TextEncoding::kUtf16Le;
  if (zero_low * 4 >= pairs * 3) return TextEncoding::kUtf16Be;
  return TextEncoding::kEightBit;
}

IniReader IniReader::FromBytes(std::string_view bytes, const StopCheck& should_stop) {
  IniReader ini;
  std::string text;
  switch (GuessEncodingWithoutMark(bytes)) {
    case TextEncoding::kUtf16Le:
      text = DecodeTextBytes("\xFF\xFE" + std::string(bytes));
      break;
    case TextEncoding::kUtf16Be:
      text = DecodeTextBytes("\xFE\xFF" + std::string(bytes));
      break;
    case TextEncoding::kEightBit:
      text = DecodeTextBytes(bytes);
      break;
  }
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t current = kNone;
  size_t line_number = 0;
  for (std::string_view line : SplitTextLines(text)) {
    if (should_stop && ++line_number % kStopCheckEvery == 0 && should_stop()) {
      throw LoadStoppedError();
    }
    // Cut before trimming: TrimBlanks also strips NULs, so the other order would turn a line of
    // NUL and abc into abc instead of an empty one.
    line = line.substr(0, line.find('\0'));
    line = TrimBlanks(line);
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      // A trigger section is itself a tag text and may end in an element
      // index, as in [c1000.flags[2]], so the name runs to the last "]".
      std::string_view name = line.substr(1);
      const size_t close = name.rfind(']');
      if (close != std::string_view::npos) name = name.substr(0, close);
      current = ini.sections_.size();
      ini.sections_.push_back({std::string(TrimBlanks(name)), {}, {}});
      // try_emplace keeps the first index, so a repeated section is stored and listed, but a
      // lookup never finds its keys.
      ini.first_section_.try_emplace(LowerAscii(ini.sections_.back().name), current);
      continue;
    }
    if (current == kNone) continue;
    const size_t eq = line.find('=');
    const std::string_view key = TrimBlanks(line.substr(0, eq));
    if (key.empty()) continue;
    ParsedSection& section = ini.sections_[current];
    // The index is taken before push_back, when size() is the new entry's position. A line without
    // = becomes a key with an empty value.
    section.first_entry.try_emplace(LowerAscii(key), section.entries.size());
    section.entries.push_back({std::string(key), eq == std::string_view::npos
                                                     ? std::string()
                                                     : CleanValue(line.substr(eq + 1))});
  }
  return ini;
}

// The maps hold positions, not pointers, so they stay right while the vectors grow and when a
// whole reader is assigned, as the constructor does.
const IniReader::ParsedSection* IniReader::FindSection(std::string_view section) const {
  const auto it = first_section_.find(LowerAscii(section));
  return it == first_section_.end() ? nullptr : &sections_[it->second];
}

std::vector<std::string> IniReader::ReadSections() const {
  std::vector<std::string> names;
  names.reserve(sections_.size());
  for (const ParsedSection& s : sections_) names.push_back(s.name);
  return names;
}

std::vector<std::string> IniReader::ReadSection(std::string_view section) const {
  std::vector<std::string> keys;
  if (const ParsedSection* s = FindSection(section)) {
    for (const Entry& e : s->entries) keys.push_back(e.key);
  }
  return keys;
}

std::string IniReader::ReadString(std::string_view section, std::string_view ident,
                                  const std::string& default_value) const {
  if (const ParsedSection* s = FindSection(section)) {
    const auto it = s->first_entry.find(LowerAscii(ident));
    // A key that is there with an empty value gives that empty text, not the default.
    if (it != s->first_entry.end()) return s->entries[it->second].value;
  }
  return default_value;
}

int32_t IniReader::ReadInteger(std::string_view section, std::string_view ident,
                               int32_t default_value) const {
  int32_t value = default_value;
  TryParseIntegerText(ReadString(section, ident, ""), value);
  return value;
}

bool IniReader::ReadBool(std::string_view section, std::string_view ident,
                         bool default_value) const {
  return ReadInteger(section, ident, default_value ? 1 : 0) != 0;
}
