#include "model/ControllerVariable.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <istream>

#include "model/NumberText.h"
#include "model/TextLines.h"

namespace {

bool IsConverting(TVemtaVarTyp t) {
  return t >= vtBit && t <= vtReal;
}

// The typed value a raw pattern stands for.
Variant ValueFromRaw(int32_t r, TVemtaVarTyp typ) {
  const auto u = static_cast<uint32_t>(r);
  switch (typ) {
    case vtBit:
      return Variant(static_cast<uint8_t>(u & 0xFF));
    case vtWord:
      return Variant(static_cast<uint16_t>(u & 0xFFFF));
    case vtInt:
      return Variant(static_cast<int16_t>(u & 0xFFFF));
    case vtReal:
      return Variant(static_cast<double>(SingleFromBits(r)));
    default:
      return Variant(r);
  }
}

// Characters up to and including U+0020 count as blanks at the ends of fields.
bool IsBlank(char c) {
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
bool EqualsLower(std::string_view s, std::string_view lowerWord) {
  if (s.size() != lowerWord.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerWord[i]) return false;
  }
  return true;
}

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
  if (!field.empty()) std::memcpy(text + 1, field.data(), field.size());
  return IntegerField(std::string_view(text, field.size() + 1));
}

}  // namespace

TVemtaVar::TVemtaVar(std::string AName, int32_t AAddr, int32_t ASize, int32_t AArray,
                     int32_t AArrayIndex, int32_t Aoffset, TVemtaVarScope AScope, TVemtaVarTyp ATyp,
                     TVemtaVarVisibility AVisibility, TVemtaVarAccessType AAccessType,
                     std::string ADescription, const Variant& AValue)
    : fAddress(AAddr),
      fSize(ASize),
      fArrayCount(AArray),
      fOffset(Aoffset),
      fScope(AScope),
      fTyp(ATyp),
      fVisibility(AVisibility),
      fAccessType(AAccessType),
      fName(std::move(AName)),
      fDescription(std::move(ADescription)),
      fValue(AValue),
      fArrayIndex(AArrayIndex) {}

void TVemtaVar::Assign(const TVemtaVar* AVar) {
  if (AVar == nullptr || AVar == this) return;
  fTyp = AVar->fTyp;
  fVisibility = AVar->fVisibility;
  fAccessType = AVar->fAccessType;
  fName = AVar->fName;
  fDescription = AVar->fDescription;
  fAddress = AVar->fAddress;
  fSize = AVar->fSize;
  fScope = AVar->fScope;
  fOffset = AVar->fOffset;
  fArrayCount = AVar->fArrayCount;
  fArrayIndex = AVar->fArrayIndex;
  fWriteReq = AVar->fWriteReq;
  fDiscardNextRead = AVar->fDiscardNextRead;
  fVemtaValue = AVar->fVemtaValue;
  fValue = AVar->Value();
}

void TVemtaVar::ValueForPLC(const Variant& AValue) {
  SetValue(AValue);
  fWriteReq = true;
  fDiscardNextRead = true;
}

Variant TVemtaVar::Value() const {
  return ValueFromRaw(fVemtaValue, fTyp);
}

void TVemtaVar::SetValue(const Variant& AValue) {
  if (fTyp == vtReal) {
    const float f = ToSingle(AValue.ToDouble());
    fValue = Variant(static_cast<double>(f));
    SetVemtaValue(SingleBits(f));
  } else {
    const int32_t i = AValue.ToInt32();
    fValue = Variant(i);
    SetVemtaValue(i);
  }
}

int32_t TVemtaVar::VemtaValue() const {
  switch (fTyp) {
    case vtBit:
      return fValue.ToInt32() & 0xFF;
    case vtWord:
      return fValue.ToInt32() & 0xFFFF;
    case vtInt:
      return static_cast<int16_t>(static_cast<uint32_t>(fValue.ToInt32()) & 0xFFFF);
    case vtLong:
      return fValue.ToInt32();
    case vtReal:
      return SingleBits(ToSingle(fValue.ToDouble()));
    default:
      return 0;
  }
}

void TVemtaVar::SetVemtaValue(int32_t AValue) {
  fVemtaValue = AValue;
  fValue = IsConverting(fTyp) ? ValueFromRaw(AValue, fTyp) : Variant(uint8_t{0});
}

int32_t TVemtaVar::RealAddress() const {
  // 32-bit arithmetic that wraps like the controller's.
  uint32_t a = static_cast<uint32_t>(fAddress) + static_cast<uint32_t>(fOffset);
  if (IsArray()) a += static_cast<uint32_t>(fArrayIndex) * static_cast<uint32_t>(fSize);
  return static_cast<int32_t>(a);
}

Variant ValueToVemtaValue(const Variant& value, TVemtaVarTyp typ) {
  switch (typ) {
    case vtBit:
      return Variant(static_cast<uint8_t>(value.ToInt32() & 0xFF));
    case vtWord:
      return Variant(static_cast<uint16_t>(value.ToInt32() & 0xFFFF));
    case vtInt:
      return Variant(static_cast<int16_t>(static_cast<uint32_t>(value.ToInt32()) & 0xFFFF));
    case vtLong:
      return Variant(value.ToInt32());
    case vtReal:
      return Variant(SingleBits(ToSingle(value.ToDouble())));
    default:
      return value;
  }
}

TVemtaVarScope StrToVarScope(std::string_view S) {
  if (EqualsLower(S, "global")) return vsGlobal;
  if (EqualsLower(S, "local")) return vsLocal;
  if (EqualsLower(S, "reg")) return vsReg;
  return vsNone;
}

TVemtaVarTyp StrToVarTyp(std::string_view S) {
  static constexpr struct {
    std::string_view word;
    TVemtaVarTyp typ;
  } kWords[] = {
      {"bit", vtBit},
      {"word", vtWord},
      {"int", vtInt},
      {"long", vtLong},
      {"real", vtReal},
      {"timer", vtTimer},
      {"counter", vtCounter},
      {"const", vtConst},
      {"void", vtVoid},
      {"timerbit", vtTimerBit},
      {"timerlong", vtTimerLong},
      {"counterbit", vtCounterBit},
      {"counterlong", vtCounterInt},
  };
  for (const auto& w : kWords) {
    if (EqualsLower(S, w.word)) return w.typ;
  }
  return vtNone;
}

TVemtaVarPtr TVemtaVarList::FindByName(std::string_view AName) const {
  for (const auto& v : FItems) {
    if (v->Name() == AName) return v;
  }
  return nullptr;
}

std::optional<std::vector<std::string>> TVemtaVarList::GetVarNames(
    TVemtaVarVisibilitySet AVisibility, TVemtaVarAccessTypeSet AAccessType) const {
  std::vector<std::string> names;
  for (const auto& v : FItems) {
    if (AVisibility.Contains(v->Visibility()) && AAccessType.Contains(v->AccessType())) {
      names.push_back(v->Name());
    }
  }
  if (names.empty()) return std::nullopt;
  return names;
}

std::optional<std::vector<std::string>> TVemtaVarList::Strings() const {
  if (FItems.empty()) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(FItems.size());
  for (const auto& v : FItems) names.push_back(v->Name());
  return names;
}

bool TVemtaVarList::ParseAlcLine(std::string_view line, bool ArraysAsSingleVar) {
  int32_t addr = 0, flags = 0, arrayCount = 0, offset = 0, size = 0;
  TVemtaVarScope scope = vsNone;
  TVemtaVarTyp typ = vtNone;
  std::string_view name, description;

  std::string_view rest = line;
  for (int k = 0; k < 9; ++k) {
    rest = TrimLeft(rest);
    std::string_view field;
    if (k == 8) {
      field = TrimRight(rest);
    } else if (const size_t space = FindSpace(rest); space != std::string_view::npos) {
      field = TrimRight(rest.substr(0, space));
    } else if (k == 7) {
      field = TrimRight(rest);
    }
    rest.remove_prefix(field.size());

    switch (k) {
      case 0:
        if (field.empty() || field == ";CPU" || field == ";Addr") return true;
        addr = HexField(field);
        if (addr == kInvalid) return false;
        break;
      case 1:
        flags = HexField(field);
        if (flags == kInvalid) return false;
        break;
      case 2:
        arrayCount = IntegerField(field);
        if (arrayCount == kInvalid) return false;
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
        if (scope == vsNone) return false;
        break;
      case 6:
        typ = StrToVarTyp(field);
        if (typ == vtNone) return false;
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

  if (scope != vsGlobal || typ == vtConst) return true;
  const TVemtaVarVisibility visibility = (flags & 2) ? vvUser : vvSystem;
  const TVemtaVarAccessType access = (flags & 1) ? vaReadOnly : vaReadWrite;
  const int32_t elements = ArraysAsSingleVar ? 1 : std::max(arrayCount, 0);
  if (elements > fMaxCount - Count()) return false;

  for (int32_t i = 0; i < elements; ++i) {
    FItems.push_back(std::make_shared<TVemtaVar>(std::string(name), addr, size, arrayCount, i,
                                                 offset, scope, typ, visibility, access,
                                                 std::string(description), Variant(uint8_t{0})));
  }
  return true;
}

template <typename Line>
void TVemtaVarList::LoadLines(const std::vector<Line>& AlcStr, int32_t VemtaNAD,
                              bool ArraysAsSingleVar) {
  bool started = false;
  for (size_t i = 0; i < AlcStr.size(); ++i) {
    const std::string_view line = AlcStr[i];
    if (!started && (VemtaNAD == -1 || line.find(";CPU Vemta-2 ") != std::string_view::npos)) {
      started = true;
    }
    if (started && !ParseAlcLine(line, ArraysAsSingleVar)) {
      throw EAlcParseError(static_cast<int>(i));
    }
  }
}

void TVemtaVarList::LoadFromStr(const std::vector<std::string>& AlcStr, int32_t VemtaNAD,
                                bool ArraysAsSingleVar) {
  LoadLines(AlcStr, VemtaNAD, ArraysAsSingleVar);
}

void TVemtaVarList::LoadFromStr(const std::vector<std::string_view>& AlcStr, int32_t VemtaNAD,
                                bool ArraysAsSingleVar) {
  LoadLines(AlcStr, VemtaNAD, ArraysAsSingleVar);
}

void TVemtaVarList::LoadFromBytes(std::string_view Bytes, int32_t VemtaNAD) {
  std::string storage;
  const std::string_view text = DecodeTextBytes(Bytes, storage);
  LoadFromStr(SplitTextLines(text), VemtaNAD, false);
}

void TVemtaVarList::LoadFromStream(std::istream& AlcStream, int32_t VemtaNAD) {
  std::string bytes;
  char chunk[65536];
  while (AlcStream.read(chunk, sizeof chunk) || AlcStream.gcount() > 0) {
    bytes.append(chunk, static_cast<size_t>(AlcStream.gcount()));
  }
  LoadFromBytes(bytes, VemtaNAD);
}

void TVemtaVarList::LoadFromFile(const std::string& FName, int32_t VemtaNAD) {
  std::FILE* f = std::fopen(FName.c_str(), "rb");
  if (f == nullptr) {
    throw EFileError("Cannot open file \"" + FName + "\". " + std::strerror(errno));
  }
  std::string bytes;
  char chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.append(chunk, n);
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (failed) throw EFileError("Cannot read file \"" + FName + "\". " + std::strerror(err));
  LoadFromBytes(bytes, VemtaNAD);
}
