#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "model/ControllerVariable.h"
#include "model/FormatSettings.h"
#include "model/SharedList.h"
#include "model/Variant.h"

// Reads a tag text such as c1000.levels[3] or c1000.setpoint=21.5: "c" or "C",
// the NAD as integer text, ".", the name with an optional element index in
// brackets, and an optional "=" with a decimal write text. False when the text
// is no tag text; the outputs are then untouched. A write text beyond the
// single-precision range raises EOverflow.
bool ParseTagText(std::string_view AText, int32_t& ANAD, std::string& AName, int32_t& AArrayIndex,
                  std::string& AWriteText);

// A reference to one variable (or one element of an array variable) of one
// controller, bound to that variable once the controller's variable list is known.
class TGadgetVar {
 public:
  // Parses AFullName; a text that is no tag text leaves the tag in its initial
  // state (empty names, NAD 0, ArrayIndex 0, no requests), and it never binds.
  explicit TGadgetVar(const std::string& AFullName);
  // Stores the values as given, without checks.
  TGadgetVar(std::string AFullName, std::string AName, int32_t aNAD, int32_t AArrayIndex,
             std::string AWriteValue);

  const std::string& Name() const { return fName; }
  const std::string& FullName() const { return fFullName; }
  int32_t NAD() const { return fNAD; }
  int32_t ArrayIndex() const { return fArrayIndex; }
  void SetArrayIndex(int32_t v) { fArrayIndex = v; }
  bool ReadReq() const { return fReadReq; }
  void SetReadReq(bool v) { fReadReq = v; }
  bool WriteReq() const { return fWriteReq; }
  void SetWriteReq(bool v) { fWriteReq = v; }
  const std::string& WriteValue() const { return fWriteValue; }
  void SetWriteValue(std::string v) { fWriteValue = std::move(v); }
  int32_t Tag() const { return fTag; }
  void SetTag(int32_t v) { fTag = v; }
  bool IsArray() const { return fArrayIndex > -1; }

  const TVemtaVarPtr& VemtaVar() const { return fVemtaVar; }
  // Binds (or with nullptr unbinds). Binding selects the tag's element in the
  // variable and carries a pending write text over into its value; a write
  // text beyond the single range raises EOverflow for a real variable, after
  // the tag is bound.
  void SetVemtaVar(TVemtaVarPtr V);

 private:
  std::string fName;
  std::string fFullName;
  int32_t fArrayIndex = 0;
  TVemtaVarPtr fVemtaVar;
  int32_t fNAD = 0;
  bool fReadReq = false;
  bool fWriteReq = false;
  std::string fWriteValue;
  int32_t fTag = 0;
};

using TGadgetVarPtr = std::shared_ptr<TGadgetVar>;

// An ordered group of tags handled together. Entries may be nullptr.
// Clear and ClearWithoutFreeing both only let go of the tags; a tag lives on
// while another group still holds it.
class TGadgetVarList : public TSharedList<TGadgetVar> {
 public:
  TGadgetVarList() = default;

  int32_t NAD() const { return fNAD; }
  void SetNAD(int32_t v) { fNAD = v; }

  TGadgetVarPtr GetByIndex(int32_t AIndex) const { return GetItem(AIndex); }
  // First tag whose FullName is exactly AName, or nullptr.
  TGadgetVarPtr GetByFullName(std::string_view AName) const;

  void ClearVemtaVarReferences();
  void ClearVemtaVarReferencesByNAD(int32_t ANad);
  // Every entry present and bound; true for an empty group.
  bool AllTagsOk() const;

  // The reads give false, leaving AValue alone, for a missing or unbound tag
  // or when the value cannot be taken; they never raise.
  bool ReadValueInt(int32_t AIndex, int32_t& AValue) const;
  bool ReadValueFloat(int32_t AIndex, double& AValue) const;
  bool ReadNumValue(int32_t AIndex, double& AValue) const;
  bool ReadNumValue(std::string_view AVariable, double& AValue) const;
  // For a bound tag: sets the variable's value for writing, and the tag's write
  // text (value text) and write request. Raises what the conversion raises.
  void WriteNumValue(int32_t AIndex, const Variant& AValue, const FormatSettings& Settings);
  void WriteNumValue(std::string_view AVariable, const Variant& AValue,
                     const FormatSettings& Settings);

 private:
  static bool ReadNum(const TGadgetVarPtr& tag, double& AValue);
  static void WriteNum(const TGadgetVarPtr& tag, const Variant& AValue,
                       const FormatSettings& Settings);

  int32_t fNAD = 0;
};

using TGadgetVarListPtr = std::shared_ptr<TGadgetVarList>;

// An ordered list of tag groups.
class TGadgetGroupList : public TSharedList<TGadgetVarList> {
 public:
  TGadgetGroupList() = default;

  // Index of the first group with that NAD, or -1.
  int32_t IndexOfNAD(int32_t ANad) const;
};
