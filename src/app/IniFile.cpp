/*
 * Parses a configuration into a list of sections with their entries and answers lookups by linear
 * search. A file's bytes are decoded to text, split into lines and trimmed; a bracket line opens a
 * section, and the lines after it add entries to that section. Parsing drops what it cannot use
 * instead of reporting it, so a lookup shows a problem only by returning its default. The typed
 * readers build on ReadString.
 */
#include "IniFile.h"

#include <fstream>
#include <iterator>

#include "uNumberText.h"
#include "uTextLines.h"

namespace {

char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Cuts a UTF-8 text to MaxChars code points without splitting a sequence.
std::string_view CutToChars(std::string_view s, size_t MaxChars) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 sequence and are not counted. The cut comes at
    // the first byte of the character after the last allowed one, so "aé" cut to one character is
    // "a" and never half of the "é".
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (chars == MaxChars) return s.substr(0, i);
    ++chars;
  }
  return s;
}

std::string CleanValue(std::string_view raw) {
  std::string_view v = TrimBlanks(raw);
  // The size test keeps a value that is one lone quote as it is. Both ends must carry the same
  // kind of quote.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    // Nothing is trimmed after this, so quotes are the way to keep blanks at the ends of a value.
    v = v.substr(1, v.size() - 2);
  }
  return std::string(CutToChars(v, TIniFile::MaxValueLength));
}

}  // namespace

std::string_view TrimBlanks(std::string_view S) {
  while (!S.empty() && static_cast<unsigned char>(S.front()) <= ' ') S.remove_prefix(1);
  while (!S.empty() && static_cast<unsigned char>(S.back()) <= ' ') S.remove_suffix(1);
  return S;
}

bool SameTextAscii(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i) {
    if (AsciiLower(A[i]) != AsciiLower(B[i])) return false;
  }
  return true;
}

TIniFile::TIniFile(const std::string& FileName) {
  std::ifstream in(FileName, std::ios::binary);
  // An unreadable file leaves the object without sections, and lookups then give their defaults.
  if (!in) return;
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  *this = FromBytes(bytes);
}

TIniFile TIniFile::FromBytes(std::string_view Bytes) {
  TIniFile ini;
  const std::string text = DecodeTextBytes(Bytes);
  // Points into ini.fSections, whose elements can move when a section is added, so it is set anew
  // after each push_back.
  TSection* current = nullptr;
  for (std::string_view line : SplitTextLines(text)) {
    line = TrimBlanks(line);
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      // A trigger section is itself a tag text and may end in an element
      // index, as in [c1000.flags[2]], so the name runs to the last "]".
      std::string_view name = line.substr(1);
      // For [c1000.flags[2]] this leaves c1000.flags[2]; the first closing bracket would cut the
      // index short. With no closing bracket the rest of the line is the name.
      const size_t close = name.rfind(']');
      if (close != std::string_view::npos) name = name.substr(0, close);
      ini.fSections.push_back({std::string(TrimBlanks(name)), {}});
      current = &ini.fSections.back();
      continue;
    }
    // Entries ahead of the first section belong nowhere and are skipped.
    if (current == nullptr) continue;
    const size_t eq = line.find('=');
    // Without an equals sign find gives npos and the whole line becomes the key, with an empty
    // value. Only the first equals sign divides, so a=b=c gives key a and value b=c.
    const std::string_view key = TrimBlanks(line.substr(0, eq));
    if (key.empty()) continue;
    current->Entries.push_back({std::string(key), eq == std::string_view::npos
                                                      ? std::string()
                                                      : CleanValue(line.substr(eq + 1))});
  }
  return ini;
}

const TIniFile::TSection* TIniFile::FindSection(std::string_view Section) const {
  // Stops at the first match, so the entries of a later section with the same name are out of
  // reach of lookups.
  for (const TSection& s : fSections) {
    if (SameTextAscii(s.Name, Section)) return &s;
  }
  return nullptr;
}

std::vector<std::string> TIniFile::ReadSections() const {
  std::vector<std::string> names;
  names.reserve(fSections.size());
  for (const TSection& s : fSections) names.push_back(s.Name);
  return names;
}

std::vector<std::string> TIniFile::ReadSection(std::string_view Section) const {
  std::vector<std::string> keys;
  if (const TSection* s = FindSection(Section)) {
    for (const TEntry& e : s->Entries) keys.push_back(e.Key);
  }
  return keys;
}

std::string TIniFile::ReadString(std::string_view Section, std::string_view Ident,
                                 const std::string& Default) const {
  if (const TSection* s = FindSection(Section)) {
    for (const TEntry& e : s->Entries) {
      // A key that is present with an empty value returns that empty text, not Default.
      if (SameTextAscii(e.Key, Ident)) return e.Value;
    }
  }
  return Default;
}

int32_t TIniFile::ReadInteger(std::string_view Section, std::string_view Ident,
                              int32_t Default) const {
  int32_t value = Default;
  // The result is not looked at: value starts as Default and is replaced only by a successful
  // parse.
  TryParseIntegerText(ReadString(Section, Ident, ""), value);
  return value;
}

bool TIniFile::ReadBool(std::string_view Section, std::string_view Ident, bool Default) const {
  return ReadInteger(Section, Ident, Default ? 1 : 0) != 0;
}
