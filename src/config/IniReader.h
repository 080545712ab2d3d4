#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The configuration file as the profile reader sees it: section and key names
// match without regard to ASCII letter case; a value comes back without the
// blanks around it and without one pair of enclosing quotes, cut to 2047
// characters; sections and keys are listed in file order, and where a section
// or a key occurs twice, a lookup finds the first one. Files may start with a
// UTF-8 or UTF-16 byte-order mark and use CR LF or LF line ends; UTF-16 without
// a mark is told by its zero bytes. A line ends at a NUL byte, as a text read
// through C strings does, so a NUL never reaches a name or a value.
// Without the characters up to U+0020 around it (blanks and control characters).
std::string_view TrimBlanks(std::string_view s);
// Equal but for ASCII letter case, as section and key names are compared.
bool SameTextAscii(std::string_view a, std::string_view b);
// ASCII letters in lower case, the other bytes as they are.
std::string LowerAscii(std::string_view s);

// A load given up because the program is ending.
class LoadStoppedError : public std::runtime_error {
 public:
  LoadStoppedError() : std::runtime_error("load stopped") {}
};

// Asked now and then during a long load; true ends it with LoadStoppedError.
using StopCheck = std::function<bool()>;

// Which encoding a text file without byte-order mark has, from its zero bytes:
// ASCII text in UTF-16 has a zero in every other byte. A file with a mark is
// left to the mark (kEightBit).
enum class TextEncoding : uint8_t { kEightBit, kUtf16Le, kUtf16Be };
TextEncoding GuessEncodingWithoutMark(std::string_view bytes);

class IniReader {
 public:
  static constexpr size_t kMaxValueLength = 2047;

  IniReader() = default;
  // A file that cannot be read or is refused (see ReadConfigurationBytes) gives
  // an empty configuration.
  explicit IniReader(const std::string& file_name);
  static IniReader FromBytes(std::string_view bytes, const StopCheck& should_stop = {});

  // Section names in file order, as written (a repeated name is listed again).
  std::vector<std::string> ReadSections() const;
  // Key names of the first section of that name, in file order, repeats included.
  std::vector<std::string> ReadSection(std::string_view section) const;
  std::string ReadString(std::string_view section, std::string_view ident,
                         const std::string& default_value) const;
  // A signed 32-bit integer text; a missing key or a value that does not parse
  // gives Default.
  int32_t ReadInteger(std::string_view section, std::string_view ident,
                      int32_t default_value) const;
  // An integer read with Default as 0 or 1; any non-zero value is true.
  bool ReadBool(std::string_view section, std::string_view ident, bool default_value) const;

 private:
  struct Entry {
    std::string key;
    std::string value;
  };
  struct ParsedSection {
    std::string name;
    std::vector<Entry> entries;
    // Lower-case key name -> its first entry, so a lookup costs the same in a
    // section of ten keys and of a hundred thousand.
    std::unordered_map<std::string, size_t> first_entry;
  };

  const ParsedSection* FindSection(std::string_view section) const;

  std::vector<ParsedSection> sections_;
  // Lower-case section name -> its first section.
  std::unordered_map<std::string, size_t> first_section_;
};
