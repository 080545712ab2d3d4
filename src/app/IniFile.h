#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The configuration file as the profile reader sees it: section and key names
// match without regard to ASCII letter case; a value comes back without the
// blanks around it and without one pair of enclosing quotes, cut to 2047
// characters; sections and keys are listed in file order, and where a section
// or a key occurs twice, a lookup finds the first one. Files may start with a
// UTF-8 or UTF-16 byte-order mark and use CR LF or LF line ends.
// Without the characters up to U+0020 around it (blanks and control characters).
std::string_view TrimBlanks(std::string_view S);
// Equal but for ASCII letter case, as section and key names are compared.
bool SameTextAscii(std::string_view A, std::string_view B);

class TIniFile {
 public:
  static constexpr size_t MaxValueLength = 2047;

  TIniFile() = default;
  // A file that cannot be read gives an empty configuration.
  explicit TIniFile(const std::string& FileName);
  static TIniFile FromBytes(std::string_view Bytes);

  // Section names in file order, as written (a repeated name is listed again).
  std::vector<std::string> ReadSections() const;
  // Key names of the first section of that name, in file order, repeats included.
  std::vector<std::string> ReadSection(std::string_view Section) const;
  std::string ReadString(std::string_view Section, std::string_view Ident,
                         const std::string& Default) const;
  // A signed 32-bit integer text; a missing key or a value that does not parse
  // gives Default.
  int32_t ReadInteger(std::string_view Section, std::string_view Ident, int32_t Default) const;
  // An integer read with Default as 0 or 1; any non-zero value is true.
  bool ReadBool(std::string_view Section, std::string_view Ident, bool Default) const;

 private:
  struct TEntry {
    std::string Key;
    std::string Value;
  };
  struct TSection {
    std::string Name;
    std::vector<TEntry> Entries;
  };

  const TSection* FindSection(std::string_view Section) const;

  std::vector<TSection> fSections;
};
