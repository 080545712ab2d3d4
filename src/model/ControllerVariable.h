#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "model/EnumSet.h"
#include "model/SharedList.h"
#include "model/Variant.h"

enum VariableType : uint8_t {
  kTypeNone,
  kTypeBit,
  kTypeWord,
  kTypeInt,
  kTypeLong,
  kTypeReal,
  kTypeTimer,
  kTypeCounter,
  kTypeConst,
  kTypeVoid,
  kTypeTimerBit,
  kTypeTimerLong,
  kTypeCounterBit,
  kTypeCounterInt
};
enum VariableScope : uint8_t { kScopeNone, kScopeGlobal, kScopeLocal, kScopeReg };
enum VariableVisibility : uint8_t { kVisibilitySystem, kVisibilityUser, kVisibilityHidden };
enum VariableAccess : uint8_t { kReadWrite, kReadOnly };

using VariableVisibilitySet = EnumSet<VariableVisibility>;
using VariableAccessSet = EnumSet<VariableAccess>;

// A line of allocation text that cannot be read; Line is its 0-based index.
class AlcParseError : public std::runtime_error {
 public:
  explicit AlcParseError(int line)
      : std::runtime_error("Error parsing ALC data on line " + std::to_string(line)), line_(line) {}
  int Line() const { return line_; }

 private:
  int line_;
};

// A file that cannot be opened or read.
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One variable of a controller program: where it lies, what type it has, and its
// value both as a typed value and as the raw 32-bit pattern the controller uses.
class ControllerVariable final {
 public:
  ControllerVariable() = default;
  ControllerVariable(std::string name, int32_t addr, int32_t size, int32_t array,
                     int32_t array_index, int32_t aoffset, VariableScope scope, VariableType typ,
                     VariableVisibility visibility, VariableAccess access_type,
                     std::string description, const Variant& value);

  // Becomes a copy of var (nothing happens for nullptr).
  void Assign(const ControllerVariable* var);
  // Sets the value and marks the variable for writing; on a conversion error
  // the variable and its flags stay as they were.
  void ValueForPLC(const Variant& value);

  int32_t Address() const { return address_; }
  int32_t Size() const { return size_; }
  int32_t ArrayCount() const { return array_count_; }
  int32_t Offset() const { return offset_; }
  VariableScope Scope() const { return scope_; }
  VariableType Typ() const { return typ_; }
  VariableVisibility Visibility() const { return visibility_; }
  VariableAccess AccessType() const { return access_type_; }
  const std::string& Name() const { return name_; }
  const std::string& Description() const { return description_; }

  int32_t ArrayIndex() const { return array_index_; }
  void SetArrayIndex(int32_t v) { array_index_ = v; }
  bool WriteReq() const { return write_req_; }
  void SetWriteReq(bool v) { write_req_ = v; }
  bool DiscardNextRead() const { return discard_next_read_; }
  void SetDiscardNextRead(bool v) { discard_next_read_ = v; }

  // The typed value derived from the raw pattern.
  Variant Value() const;
  // Raises RangeError or OverflowError before anything changes.
  void SetValue(const Variant& value);
  // The raw pattern derived from the typed value (0 for non-converting types).
  int32_t ControllerValue() const;
  void SetControllerValue(int32_t value);

  double ValueFloat() const { return Value().ToDouble(); }
  int32_t ValueInt() const { return ControllerValue(); }
  bool IsArray() const { return array_count_ > 1; }
  int32_t RealAddress() const;

 private:
  int32_t address_ = 0;
  int32_t size_ = 0;
  int32_t array_count_ = 0;
  int32_t offset_ = 0;
  VariableScope scope_ = kScopeNone;
  VariableType typ_ = kTypeNone;
  VariableVisibility visibility_ = kVisibilitySystem;
  VariableAccess access_type_ = kReadWrite;
  std::string name_;
  std::string description_;
  Variant value_;
  int32_t array_index_ = 0;
  int32_t controller_value_ = 0;
  bool write_req_ = false;
  bool discard_next_read_ = false;
};

using ControllerVariablePtr = std::shared_ptr<ControllerVariable>;

// The raw pattern of value for a variable of type typ, as a value of the kind
// that type transfers; raises what the conversion raises.
Variant ValueToControllerValue(const Variant& value, VariableType typ);

// Words of the allocation text, in any letter case; unknown words give kScopeNone / kTypeNone.
VariableScope StrToVarScope(std::string_view s);
VariableType StrToVarTyp(std::string_view s);

// The ordered variable list of one controller program.
class ControllerVariableList : public SharedList<ControllerVariable> {
 public:
  // Far above any controller program, but it keeps a damaged or hostile
  // allocation text (an array count of 2^31) from exhausting memory.
  static constexpr int32_t kCDefaultMaxCount = 1 << 20;

  // First variable with exactly this name, or nullptr.
  ControllerVariablePtr FindByName(std::string_view name) const;
  // Names of the variables whose visibility and access lie in the sets;
  // nullopt instead of an empty list.
  std::optional<std::vector<std::string>> GetVarNames(VariableVisibilitySet visibility,
                                                      VariableAccessSet access_type) const;
  std::optional<std::vector<std::string>> Strings() const;

  // A line that would take the list past MaxCount variables is a bad line.
  int32_t MaxCount() const { return max_count_; }
  void SetMaxCount(int32_t v) { max_count_ = v; }

  // Append the variables of an allocation text; raise AlcParseError on the
  // first bad line, keeping the variables of the lines before it.
  void LoadFromStr(const std::vector<std::string>& alc_str, int32_t controller_nad,
                   bool arrays_as_single_var);
  void LoadFromStr(const std::vector<std::string_view>& alc_str, int32_t controller_nad,
                   bool arrays_as_single_var);
  // Bytes of a whole allocation file: decoded (byte-order marks honoured),
  // split into lines and loaded with arrays expanded.
  void LoadFromBytes(std::string_view bytes, int32_t controller_nad);
  // From the stream's position to its end, as LoadFromBytes.
  void LoadFromStream(std::istream& alc_stream, int32_t controller_nad);
  // Raises FileError when the file cannot be read.
  void LoadFromFile(const std::string& file_name, int32_t controller_nad);

 private:
  template <typename Line>
  void LoadLines(const std::vector<Line>& alc_str, int32_t controller_nad,
                 bool arrays_as_single_var);
  bool ParseAlcLine(std::string_view line, bool arrays_as_single_var);

  int32_t max_count_ = kCDefaultMaxCount;
};
