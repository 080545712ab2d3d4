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

enum TVemtaVarTyp : uint8_t {
  vtNone,
  vtBit,
  vtWord,
  vtInt,
  vtLong,
  vtReal,
  vtTimer,
  vtCounter,
  vtConst,
  vtVoid,
  vtTimerBit,
  vtTimerLong,
  vtCounterBit,
  vtCounterInt
};
enum TVemtaVarScope : uint8_t { vsNone, vsGlobal, vsLocal, vsReg };
enum TVemtaVarVisibility : uint8_t { vvSystem, vvUser, vvHidden };
enum TVemtaVarAccessType : uint8_t { vaReadWrite, vaReadOnly };

using TVemtaVarVisibilitySet = EnumSet<TVemtaVarVisibility>;
using TVemtaVarAccessTypeSet = EnumSet<TVemtaVarAccessType>;

// A line of allocation text that cannot be read; Line is its 0-based index.
class EAlcParseError : public std::runtime_error {
 public:
  explicit EAlcParseError(int ALine)
      : std::runtime_error("Error parsing ALC data on line " + std::to_string(ALine)),
        fLine(ALine) {}
  int Line() const { return fLine; }

 private:
  int fLine;
};

// A file that cannot be opened or read.
class EFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One variable of a controller program: where it lies, what type it has, and its
// value both as a typed value and as the raw 32-bit pattern the controller uses.
class TVemtaVar final {
 public:
  TVemtaVar() = default;
  TVemtaVar(std::string AName, int32_t AAddr, int32_t ASize, int32_t AArray, int32_t AArrayIndex,
            int32_t Aoffset, TVemtaVarScope AScope, TVemtaVarTyp ATyp,
            TVemtaVarVisibility AVisibility, TVemtaVarAccessType AAccessType,
            std::string ADescription, const Variant& AValue);

  // Becomes a copy of AVar (nothing happens for nullptr).
  void Assign(const TVemtaVar* AVar);
  // Sets the value and marks the variable for writing; on a conversion error
  // the variable and its flags stay as they were.
  void ValueForPLC(const Variant& AValue);

  int32_t Address() const { return fAddress; }
  int32_t Size() const { return fSize; }
  int32_t ArrayCount() const { return fArrayCount; }
  int32_t Offset() const { return fOffset; }
  TVemtaVarScope Scope() const { return fScope; }
  TVemtaVarTyp Typ() const { return fTyp; }
  TVemtaVarVisibility Visibility() const { return fVisibility; }
  TVemtaVarAccessType AccessType() const { return fAccessType; }
  const std::string& Name() const { return fName; }
  const std::string& Description() const { return fDescription; }

  int32_t ArrayIndex() const { return fArrayIndex; }
  void SetArrayIndex(int32_t v) { fArrayIndex = v; }
  bool WriteReq() const { return fWriteReq; }
  void SetWriteReq(bool v) { fWriteReq = v; }
  bool DiscardNextRead() const { return fDiscardNextRead; }
  void SetDiscardNextRead(bool v) { fDiscardNextRead = v; }

  // The typed value derived from the raw pattern.
  Variant Value() const;
  // Raises ERangeError or EOverflow before anything changes.
  void SetValue(const Variant& AValue);
  // The raw pattern derived from the typed value (0 for non-converting types).
  int32_t VemtaValue() const;
  void SetVemtaValue(int32_t AValue);

  double ValueFloat() const { return Value().ToDouble(); }
  int32_t ValueInt() const { return VemtaValue(); }
  bool IsArray() const { return fArrayCount > 1; }
  int32_t RealAddress() const;

 private:
  int32_t fAddress = 0;
  int32_t fSize = 0;
  int32_t fArrayCount = 0;
  int32_t fOffset = 0;
  TVemtaVarScope fScope = vsNone;
  TVemtaVarTyp fTyp = vtNone;
  TVemtaVarVisibility fVisibility = vvSystem;
  TVemtaVarAccessType fAccessType = vaReadWrite;
  std::string fName;
  std::string fDescription;
  Variant fValue;
  int32_t fArrayIndex = 0;
  int32_t fVemtaValue = 0;
  bool fWriteReq = false;
  bool fDiscardNextRead = false;
};

using TVemtaVarPtr = std::shared_ptr<TVemtaVar>;

// The raw pattern of value for a variable of type typ, as a value of the kind
// that type transfers; raises what the conversion raises.
Variant ValueToVemtaValue(const Variant& value, TVemtaVarTyp typ);

// Words of the allocation text, in any letter case; unknown words give vsNone / vtNone.
TVemtaVarScope StrToVarScope(std::string_view S);
TVemtaVarTyp StrToVarTyp(std::string_view S);

// The ordered variable list of one controller program.
class TVemtaVarList : public TSharedList<TVemtaVar> {
 public:
  // Far above any controller program, but it keeps a damaged or hostile
  // allocation text (an array count of 2^31) from exhausting memory.
  static constexpr int32_t cDefaultMaxCount = 1 << 20;

  // First variable with exactly this name, or nullptr.
  TVemtaVarPtr FindByName(std::string_view AName) const;
  // Names of the variables whose visibility and access lie in the sets;
  // nullopt instead of an empty list.
  std::optional<std::vector<std::string>> GetVarNames(TVemtaVarVisibilitySet AVisibility,
                                                      TVemtaVarAccessTypeSet AAccessType) const;
  std::optional<std::vector<std::string>> Strings() const;

  // A line that would take the list past MaxCount variables is a bad line.
  int32_t MaxCount() const { return fMaxCount; }
  void SetMaxCount(int32_t v) { fMaxCount = v; }

  // Append the variables of an allocation text; raise EAlcParseError on the
  // first bad line, keeping the variables of the lines before it.
  void LoadFromStr(const std::vector<std::string>& AlcStr, int32_t VemtaNAD,
                   bool ArraysAsSingleVar);
  void LoadFromStr(const std::vector<std::string_view>& AlcStr, int32_t VemtaNAD,
                   bool ArraysAsSingleVar);
  // Bytes of a whole allocation file: decoded (byte-order marks honoured),
  // split into lines and loaded with arrays expanded.
  void LoadFromBytes(std::string_view Bytes, int32_t VemtaNAD);
  // From the stream's position to its end, as LoadFromBytes.
  void LoadFromStream(std::istream& AlcStream, int32_t VemtaNAD);
  // Raises EFileError when the file cannot be read.
  void LoadFromFile(const std::string& FName, int32_t VemtaNAD);

 private:
  template <typename Line>
  void LoadLines(const std::vector<Line>& AlcStr, int32_t VemtaNAD, bool ArraysAsSingleVar);
  bool ParseAlcLine(std::string_view line, bool ArraysAsSingleVar);

  int32_t fMaxCount = cDefaultMaxCount;
};
