#include "model/Tag.h"

#include "model/NumberText.h"
#include "model/ValueText.h"

bool ParseTagText(std::string_view AText, int32_t& ANAD, std::string& AName, int32_t& AArrayIndex,
                  std::string& AWriteText) {
  std::string_view s = AText;
  const size_t dot = s.find('.');
  if (s.empty() || dot == std::string_view::npos) return false;
  if (s[0] != 'c' && s[0] != 'C') return false;
  int32_t nad;
  if (!TryParseIntegerText(s.substr(1, dot - 1), nad)) return false;

  // The integer text holds no "=", so a write part starts after the dot.
  std::string_view writeText;
  if (const size_t eq = s.find('='); eq != std::string_view::npos) {
    writeText = s.substr(eq + 1);
    s = s.substr(0, eq);
    float single;
    if (!TryParseDecimalTextAsSingle(writeText, single)) writeText = {};
    // A "\" right before the "=" belongs to neither part, unless an earlier
    // "\" shows that the name uses backslashes of its own.
    if (const size_t bs = s.find('\\'); bs != std::string_view::npos && bs + 1 == s.size()) {
      s.remove_suffix(1);
    }
  }

  std::string name(s.substr(dot + 1));
  int32_t index = -1;
  const size_t open = name.find('[');
  const size_t close = name.find(']');
  if (open != std::string::npos && close != std::string::npos && open + 1 < close) {
    int32_t v;
    if (TryParseIntegerText(std::string_view(name).substr(open + 1, close - open - 1), v) &&
        v >= 0) {
      name.erase(open, close - open + 1);
      index = v;
    }
  }

  ANAD = nad;
  AName = std::move(name);
  AArrayIndex = index;
  AWriteText.assign(writeText);
  return true;
}

TGadgetVar::TGadgetVar(const std::string& AFullName) {
  if (ParseTagText(AFullName, fNAD, fName, fArrayIndex, fWriteValue)) {
    fFullName = AFullName;
    fReadReq = true;
    fWriteReq = !fWriteValue.empty();
  }
}

TGadgetVar::TGadgetVar(std::string AFullName, std::string AName, int32_t aNAD, int32_t AArrayIndex,
                       std::string AWriteValue)
    : fName(std::move(AName)),
      fFullName(std::move(AFullName)),
      fArrayIndex(AArrayIndex),
      fNAD(aNAD),
      fReadReq(true),
      fWriteValue(std::move(AWriteValue)) {
  fWriteReq = !fWriteValue.empty();
}

namespace {

bool IntegerWriteText(const std::string& text, int32_t low, int32_t high, int32_t& value) {
  return TryParseIntegerText(text, value) && value >= low && value <= high;
}

// Carries a pending write text over into the variable's value; a text the
// variable's type does not take leaves the value as it was.
void ApplyWriteText(TVemtaVar& V, const std::string& text) {
  int32_t i;
  switch (V.Typ()) {
    case vtBit:
      if (IntegerWriteText(text, 0, 1, i)) V.SetValue(Variant(static_cast<uint8_t>(i)));
      break;
    case vtWord:
      if (IntegerWriteText(text, 0, 65535, i)) V.SetValue(Variant(static_cast<uint16_t>(i)));
      break;
    case vtInt:
      if (IntegerWriteText(text, -32768, 32767, i)) V.SetValue(Variant(static_cast<int16_t>(i)));
      break;
    case vtLong:
      if (IntegerWriteText(text, -2147483647, 2147483647, i)) V.SetValue(Variant(i));
      break;
    case vtReal: {
      float f;
      if (TryParseDecimalTextAsSingle(text, f) && f >= -3.4e38 && f <= 3.4e38) {
        V.SetValue(Variant(static_cast<double>(f)));
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace

void TGadgetVar::SetVemtaVar(TVemtaVarPtr V) {
  fVemtaVar = std::move(V);
  if (!fVemtaVar) return;
  if (IsArray()) fVemtaVar->SetArrayIndex(fArrayIndex);
  if (fWriteReq) ApplyWriteText(*fVemtaVar, fWriteValue);
}

TGadgetVarPtr TGadgetVarList::GetByFullName(std::string_view AName) const {
  for (const auto& tag : FItems) {
    if (tag && tag->FullName() == AName) return tag;
  }
  return nullptr;
}

void TGadgetVarList::ClearVemtaVarReferences() {
  for (const auto& tag : FItems) {
    if (tag) tag->SetVemtaVar(nullptr);
  }
}

void TGadgetVarList::ClearVemtaVarReferencesByNAD(int32_t ANad) {
  for (const auto& tag : FItems) {
    if (tag && tag->NAD() == ANad) tag->SetVemtaVar(nullptr);
  }
}

bool TGadgetVarList::AllTagsOk() const {
  for (const auto& tag : FItems) {
    if (!tag || !tag->VemtaVar()) return false;
  }
  return true;
}

bool TGadgetVarList::ReadValueInt(int32_t AIndex, int32_t& AValue) const {
  const TGadgetVarPtr tag = GetItem(AIndex);
  if (!tag || !tag->VemtaVar()) return false;
  try {
    AValue = tag->VemtaVar()->ValueInt();
    return true;
  } catch (const EConversionError&) {
    return false;  // reads report failure by their result only
  }
}

bool TGadgetVarList::ReadValueFloat(int32_t AIndex, double& AValue) const {
  const TGadgetVarPtr tag = GetItem(AIndex);
  if (!tag || !tag->VemtaVar()) return false;
  AValue = tag->VemtaVar()->ValueFloat();  // exact for every kind; cannot fail
  return true;
}

bool TGadgetVarList::ReadNum(const TGadgetVarPtr& tag, double& AValue) {
  if (!tag || !tag->VemtaVar()) return false;
  const TVemtaVar& v = *tag->VemtaVar();
  try {
    AValue = v.Typ() == vtReal ? v.ValueFloat() : static_cast<double>(v.ValueInt());
    return true;
  } catch (const EConversionError&) {
    return false;
  }
}

bool TGadgetVarList::ReadNumValue(int32_t AIndex, double& AValue) const {
  return ReadNum(GetItem(AIndex), AValue);
}

bool TGadgetVarList::ReadNumValue(std::string_view AVariable, double& AValue) const {
  return ReadNum(GetByFullName(AVariable), AValue);
}

void TGadgetVarList::WriteNum(const TGadgetVarPtr& tag, const Variant& AValue,
                              const FormatSettings& Settings) {
  if (!tag || !tag->VemtaVar()) return;
  tag->VemtaVar()->ValueForPLC(AValue);
  tag->SetWriteValue(FormatValueText(AValue.ToDouble(), Settings));
  tag->SetWriteReq(true);
}

void TGadgetVarList::WriteNumValue(int32_t AIndex, const Variant& AValue,
                                   const FormatSettings& Settings) {
  WriteNum(GetItem(AIndex), AValue, Settings);
}

void TGadgetVarList::WriteNumValue(std::string_view AVariable, const Variant& AValue,
                                   const FormatSettings& Settings) {
  WriteNum(GetByFullName(AVariable), AValue, Settings);
}

int32_t TGadgetGroupList::IndexOfNAD(int32_t ANad) const {
  for (size_t i = 0; i < FItems.size(); ++i) {
    if (FItems[i] && FItems[i]->NAD() == ANad) return static_cast<int32_t>(i);
  }
  return -1;
}
