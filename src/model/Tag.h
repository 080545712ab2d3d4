#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "model/ControllerVariable.h"
#include "model/SharedList.h"
#include "model/Variant.h"

// Reads a tag text such as c1000.levels[3] or c1000.setpoint=21.5: "c" or "C",
// the NAD as integer text, ".", the name with an optional element index in
// brackets, and an optional "=" with a decimal write text. False when the text
// is no tag text; the outputs are then untouched. A write text beyond the
// single-precision range raises OverflowError.
bool ParseTagText(std::string_view text, int32_t& nad, std::string& name, int32_t& array_index,
                  std::string& write_text);

// A reference to one variable (or one element of an array variable) of one
// controller, bound to that variable once the controller's variable list is known.
class Tag {
 public:
  // Parses full_name; a text that is no tag text leaves the tag in its initial
  // state (empty names, NAD 0, ArrayIndex 0, no requests), and it never binds.
  explicit Tag(const std::string& full_name);
  // Stores the values as given, without checks.
  Tag(std::string full_name, std::string name, int32_t nad, int32_t array_index,
      std::string write_value);

  const std::string& Name() const { return name_; }
  const std::string& FullName() const { return full_name_; }
  int32_t NAD() const { return nad_; }
  int32_t ArrayIndex() const { return array_index_; }
  void SetArrayIndex(int32_t v) { array_index_ = v; }
  bool ReadReq() const { return read_req_; }
  void SetReadReq(bool v) { read_req_ = v; }
  bool WriteReq() const { return write_req_; }
  void SetWriteReq(bool v) { write_req_ = v; }
  const std::string& WriteValue() const { return write_value_; }
  void SetWriteValue(std::string v) { write_value_ = std::move(v); }
  int32_t AutoResetFlag() const { return auto_reset_flag_; }
  void SetAutoResetFlag(int32_t v) { auto_reset_flag_ = v; }
  bool IsArray() const { return array_index_ > -1; }

  const ControllerVariablePtr& Variable() const { return variable_; }
  // Binds (or with nullptr unbinds). Binding selects the tag's element in the
  // variable and carries a pending write text over into its value; a write
  // text beyond the single range raises OverflowError for a real variable, after
  // the tag is bound.
  void SetVariable(ControllerVariablePtr v);

 private:
  std::string name_;
  std::string full_name_;
  int32_t array_index_ = 0;
  ControllerVariablePtr variable_;
  int32_t nad_ = 0;
  bool read_req_ = false;
  bool write_req_ = false;
  std::string write_value_;
  int32_t auto_reset_flag_ = 0;
};

using TagPtr = std::shared_ptr<Tag>;

// An ordered group of tags handled together. Entries may be nullptr.
// Clear and ClearWithoutFreeing both only let go of the tags; a tag lives on
// while another group still holds it.
class TagGroup : public SharedList<Tag> {
 public:
  TagGroup() = default;

  void ClearVariableReferences();
  void ClearVariableReferencesByNAD(int32_t nad);
};

using TagGroupPtr = std::shared_ptr<TagGroup>;

// An ordered list of tag groups.
class TagGroupList : public SharedList<TagGroup> {
 public:
  TagGroupList() = default;
};
