/*
 * Turns allocation text into a list of controller variables and keeps each variable's value in two
 * forms, a raw 32-bit pattern and a typed Variant. Files and streams are read whole and pass
 * through LoadFromBytes to LoadLines, which hands the text line by line to ParseAlcLine, where the
 * variables are created. Setting a value ends in SetControllerValue, so both forms change
 * together; Value then reads the raw pattern, while ControllerValue reads the typed one.
 */
#include "model/ControllerVariable.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <istream>

#include "model/NumberText.h"
#include "model/TextLines.h"

namespace {

bool IsConverting(VariableType t) {
  return t >= kTypeBit && t <= kTypeReal;
}

// The typed value a raw pattern stands for.
Variant ValueFromRaw(int32_t r, VariableType typ) {
  // Bits above the type's width are dropped: 0x1FFFF gives 65535 as a word, 255 as a bit and -1 as
  // an int, whose sign comes from bit 15.
  const auto u = static_cast<uint32_t>(r);
  switch (typ) {
    case kTypeBit:
      return Variant(static_cast<uint8_t>(u & 0xFF));
    case kTypeWord:
      return Variant(static_cast<uint16_t>(u & 0xFFFF));
    case kTypeInt:
      return Variant(static_cast<int16_t>(u & 0xFFFF));
    case kTypeReal:
      return Variant(static_cast<double>(SingleFromBits(r)));
    default:
      return Variant(r);
  }
}

// Characters up to and including U+0020 count as blanks at the ends of fields.
bool IsBlank(char c) {
  // Where char is signed, bytes from 0x80 up would compare as negative without the cast, and UTF-8
  // text at a field's end would be trimmed away.
  return static_cast<unsigned char>(c) <= 0x20;
}

std::string_view TrimLeft(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  return s.substr(i);
}

std::string_view TrimRight(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && IsBlank(s[n - 1])) --n;
  return s.substr(0, n);
}

// Fields are short; a plain loop beats a memchr call here.
size_t FindSpace(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ' ') return i;
  }
  return std::string_view::npos;
}

// ASCII-lowercased comparison with a lower-case word.
bool EqualsLower(std::string_view s, std::string_view lower_word) {
  if (s.size() != lower_word.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_word[i]) return false;
  }
  return true;
}

// Marks an unreadable field, so a field that does parse to -1 is refused as well.
constexpr int32_t kInvalid = -1;

int32_t IntegerField(std::string_view field) {
  int32_t v;
  return TryParseIntegerText(field, v) ? v : kInvalid;
}

// Address and flags are read as "$" followed by the field, so they take
// hexadecimal digits only.
int32_t HexField(std::string_view field) {
  char small[64];
  std::string large;
  char* text = small;
  if (field.size() + 1 > sizeof small) {
    large.resize(field.size() + 1);
    text = large.data();
  }
  text[0] = '$';
  // An empty view may carry a null pointer, which memcpy must not get even for zero bytes.
  if (!field.empty()) std::memcpy(text + 1, field.data(), field.size());
  return IntegerField(std::string_view(text, field.size() + 1));
}

}  // namespace

ControllerVariable::ControllerVariable(std::string name, int32_t addr, int32_t size, int32_t array,
                                       int32_t array_index, int32_t aoffset, VariableScope scope,
                                       VariableType typ, VariableVisibility visibility,
                                       VariableAccess access_type, std::string description,
                                       const Variant& value)
    : address_(addr),
      size_(size),
      array_count_(array),
      offset_(aoffset),
      scope_(scope),
      typ_(typ),
      visibility_(visibility),
      access_type_(access_type),
      name_(std::move(name)),
      description_(std::move(description)),
      value_(value),
      array_index_(array_index) {}

void ControllerVariable::Assign(const ControllerVariable* var) {
  if (var == nullptr || var == this) return;
  typ_ = var->typ_;
  visibility_ = var->visibility_;
  access_type_ = var->access_type_;
  name_ = var->name_;
  description_ = var->description_;
  address_ = var->address_;
  size_ = var->size_;
  scope_ = var->scope_;
  offset_ = var->offset_;
  array_count_ = var->array_count_;
  array_index_ = var->array_index_;
  write_req_ = var->write_req_;
  discard_next_read_ = var->discard_next_read_;
  controller_value_ = var->controller_value_;
  value_ = var->Value();
}

void ControllerVariable::ValueForPLC(const Variant& value) {
  // Comes first because it can throw: flags raised earlier would leave a write request standing
  // for a value that was never set.
  SetValue(value);
  write_req_ = true;
  discard_next_read_ = true;
}

Variant ControllerVariable::Value() const {
  return ValueFromRaw(controller_value_, typ_);
}

void ControllerVariable::SetValue(const Variant& value) {
  if (typ_ == kTypeReal) {
    const float f = ToSingle(value.ToDouble());
    value_ = Variant(static_cast<double>(f));
    SetControllerValue(SingleBits(f));
  } else {
    // The conversion comes before any member changes, since it can throw. SetControllerValue then
    // replaces value_ with the type's reading of i: 70000 in a word leaves 70000 as the raw
    // pattern and 4464 as the typed value.
    const int32_t i = value.ToInt32();
    value_ = Variant(i);
    SetControllerValue(i);
  }
}

int32_t ControllerVariable::ControllerValue() const {
  switch (typ_) {
    case kTypeBit:
      return value_.ToInt32() & 0xFF;
    case kTypeWord:
      return value_.ToInt32() & 0xFFFF;
    case kTypeInt:
      // Sign-extends bit 15, so an int of -1 gives -1 here, while a word of 65535 stays 65535.
      return static_cast<int16_t>(static_cast<uint32_t>(value_.ToInt32()) & 0xFFFF);
    case kTypeLong:
      return value_.ToInt32();
    case kTypeReal:
      return SingleBits(ToSingle(value_.ToDouble()));
    default:
      return 0;
  }
}

void ControllerVariable::SetControllerValue(int32_t value) {
  controller_value_ = value;
  // Types without a conversion get a zero here; their pattern is still available through Value.
  value_ = IsConverting(typ_) ? ValueFromRaw(value, typ_) : Variant(uint8_t{0});
}

int32_t ControllerVariable::RealAddress() const {
  // 32-bit arithmetic that wraps like the controller's.
  uint32_t a = static_cast<uint32_t>(address_) + static_cast<uint32_t>(offset_);
  // Address 1000, offset 4, element size 2 and index 3 give 1010. With an array count of 1 or less
  // the index is ignored.
  if (IsArray()) a += static_cast<uint32_t>(array_index_) * static_cast<uint32_t>(size_);
  return static_cast<int32_t>(a);
}

// Masks like ControllerValue but keeps the type's own width in the Variant, gives a real as its
// bit pattern in an integer, and passes values of other types through unchanged where
// ControllerValue gives 0.
Variant ValueToControllerValue(const Variant& value, VariableType typ) {
  switch (typ) {
    case kTypeBit:
      return Variant(static_cast<uint8_t>(value.ToInt32() & 0xFF));
    case kTypeWord:
      return Variant(static_cast<uint16_t>(value.ToInt32() & 0xFFFF));
    case kTypeInt:
      return Variant(static_cast<int16_t>(static_cast<uint32_t>(value.ToInt32()) & 0xFFFF));
    case kTypeLong:
      return Variant(value.ToInt32());
    case kTypeReal:
      return Variant(SingleBits(ToSingle(value.ToDouble())));
    default:
      return value;
  }
}

VariableScope StrToVarScope(std::string_view s) {
  if (EqualsLower(s, "global")) return kScopeGlobal;
  if (EqualsLower(s, "local")) return kScopeLocal;
  if (EqualsLower(s, "reg")) return kScopeReg;
  return kScopeNone;
}

VariableType StrToVarTyp(std::string_view s) {
  static constexpr struct {
    std::string_view word;
    VariableType typ;
  } kWords[] = {
      {"bit", kTypeBit},
      {"word", kTypeWord},
      {"int", kTypeInt},
      {"long", kTypeLong},
      {"real", kTypeReal},
      {"timer", kTypeTimer},
      {"counter", kTypeCounter},
      {"const", kTypeConst},
      {"void", kTypeVoid},
      {"timerbit", kTypeTimerBit},
      {"timerlong", kTypeTimerLong},
      {"counterbit", kTypeCounterBit},
      {"counterlong", kTypeCounterInt},
  };
  for (const auto& w : kWords) {
    if (EqualsLower(s, w.word)) return w.typ;
  }
  return kTypeNone;
}

// Letter case counts. An expanded array has one entry per element, all under the same name, so
// this finds its first element.
ControllerVariablePtr ControllerVariableList::FindByName(std::string_view name) const {
  for (const auto& v : items_) {
    if (v->Name() == name) return v;
  }
  return nullptr;
}

std::optional<std::vector<std::string>> ControllerVariableList::GetVarNames(
    VariableVisibilitySet visibility, VariableAccessSet access_type) const {
  std::vector<std::string> names;
  for (const auto& v : items_) {
    if (visibility.Contains(v->Visibility()) && access_type.Contains(v->AccessType())) {
      names.push_back(v->Name());
    }
  }
  if (names.empty()) return std::nullopt;
  return names;
}

std::optional<std::vector<std::string>> ControllerVariableList::Strings() const {
  if (items_.empty()) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(items_.size());
  for (const auto& v : items_) names.push_back(v->Name());
  return names;
}

bool ControllerVariableList::ParseAlcLine(std::string_view line, bool arrays_as_single_var) {
  int32_t addr = 0, flags = 0, array_count = 0, offset = 0, size = 0;
  VariableScope scope = kScopeNone;
  VariableType typ = kTypeNone;
  std::string_view name, description;

  std::string_view rest = line;
  // Nine fields in fixed order: address, flags, array count, offset, size, scope, type, name,
  // description. Returning false means a bad line; true also covers lines that are skipped.
  for (int k = 0; k < 9; ++k) {
    rest = TrimLeft(rest);
    std::string_view field;
    if (k == 8) {
      field = TrimRight(rest);
    } else if (const size_t space = FindSpace(rest); space != std::string_view::npos) {
      // Only a space ends a field, but a tab before that space is trimmed off and then skipped by
      // the next TrimLeft.
      field = TrimRight(rest.substr(0, space));
    } else if (k == 7) {
      // A name may end the line; an earlier field without a space after it stays empty.
      field = TrimRight(rest);
    }
    rest.remove_prefix(field.size());

    switch (k) {
      case 0:
        // An empty first field covers blank lines and also a line made of one word with no space
        // after it.
        if (field.empty() || field == ";CPU" || field == ";Addr") return true;
        addr = HexField(field);
        if (addr == kInvalid) return false;
        break;
      case 1:
        flags = HexField(field);
        if (flags == kInvalid) return false;
        break;
      case 2:
        array_count = IntegerField(field);
        if (array_count == kInvalid) return false;
        break;
      case 3:
        offset = IntegerField(field);
        if (offset == kInvalid) return false;
        break;
      case 4:
        size = IntegerField(field);
        if (size == kInvalid) return false;
        break;
      case 5:
        scope = StrToVarScope(field);
        if (scope == kScopeNone) return false;
        break;
      case 6:
        typ = StrToVarTyp(field);
        if (typ == kTypeNone) return false;
        break;
      case 7:
        name = field;
        if (name.empty()) return false;
        break;
      default:
        description = field;
        break;
    }
  }

  // Tested only after all fields were read, so a malformed line is an error even when its scope or
  // type would have kept it out of the list.
  if (scope != kScopeGlobal || typ == kTypeConst) return true;
  const VariableVisibility visibility = (flags & 2) ? kVisibilityUser : kVisibilitySystem;
  const VariableAccess access = (flags & 1) ? kReadOnly : kReadWrite;
  // Expanded, a count of 0 or less adds nothing; as a single variable it still adds one entry,
  // with the count kept in it.
  const int32_t elements = arrays_as_single_var ? 1 : std::max(array_count, 0);
  // Subtracting avoids the overflow that Count() + elements could reach with a huge count, and
  // testing before the loop means a refused line adds none of its elements.
  if (elements > max_count_ - Count()) return false;

  for (int32_t i = 0; i < elements; ++i) {
    items_.push_back(std::make_shared<ControllerVariable>(
        std::string(name), addr, size, array_count, i, offset, scope, typ, visibility, access,
        std::string(description), Variant(uint8_t{0})));
  }
  return true;
}

// With controller_nad -1 reading begins at the first line; otherwise lines are passed over
// unparsed until one holds the CPU header, and without it nothing is loaded and nothing is raised.
// Once begun, reading goes on to the end, past further headers.
template <typename Line>
void ControllerVariableList::LoadLines(const std::vector<Line>& alc_str, int32_t controller_nad,
                                       bool arrays_as_single_var) {
  bool started = false;
  for (size_t i = 0; i < alc_str.size(); ++i) {
    const std::string_view line = alc_str[i];
    if (!started &&
        (controller_nad == -1 || line.find(";CPU Vemta-2 ") != std::string_view::npos)) {
      started = true;
    }
    if (started && !ParseAlcLine(line, arrays_as_single_var)) {
      throw AlcParseError(static_cast<int>(i));
    }
  }
}

void ControllerVariableList::LoadFromStr(const std::vector<std::string>& alc_str,
                                         int32_t controller_nad, bool arrays_as_single_var) {
  LoadLines(alc_str, controller_nad, arrays_as_single_var);
}

void ControllerVariableList::LoadFromStr(const std::vector<std::string_view>& alc_str,
                                         int32_t controller_nad, bool arrays_as_single_var) {
  LoadLines(alc_str, controller_nad, arrays_as_single_var);
}

void ControllerVariableList::LoadFromBytes(std::string_view bytes, int32_t controller_nad) {
  // Must outlive the LoadFromStr call, as the decoded text may lie in it.
  std::string storage;
  const std::string_view text = DecodeTextBytes(bytes, storage);
  LoadFromStr(SplitTextLines(text), controller_nad, false);
}

void ControllerVariableList::LoadFromStream(std::istream& alc_stream, int32_t controller_nad) {
  std::string bytes;
  char chunk[65536];
  // The last, short chunk sets the stream's fail state yet still delivers bytes, so gcount
  // decides: 70000 bytes arrive as 65536 and then 4464.
  while (alc_stream.read(chunk, sizeof chunk) || alc_stream.gcount() > 0) {
    bytes.append(chunk, static_cast<size_t>(alc_stream.gcount()));
  }
  LoadFromBytes(bytes, controller_nad);
}

void ControllerVariableList::LoadFromFile(const std::string& file_name, int32_t controller_nad) {
  std::FILE* f = std::fopen(file_name.c_str(), "rb");
  if (f == nullptr) {
    throw FileError("Cannot open file \"" + file_name + "\". " + std::strerror(errno));
  }
  std::string bytes;
  char chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.append(chunk, n);
  // The error state and errno are taken before fclose, which may change errno and ends the use of
  // f.
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (failed) throw FileError("Cannot read file \"" + file_name + "\". " + std::strerror(err));
  LoadFromBytes(bytes, controller_nad);
}
