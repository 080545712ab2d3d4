#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "model/ControllerVariable.h"
#include "model/Tag.h"

// Whether the tags of a controller find their variables in its program, and if not, why,
// by the rules the binding follows: a global variable of the tag's exact name, and for an
// element tag an element below the array's count (a plain tag takes element 0). Made for
// one variable list, which must outlive it and stay as it is meanwhile.
class VariableLookup {
 public:
  enum class Outcome : uint8_t { kFound, kNoSuchVariable, kElementOutOfRange };
  struct Result {
    Outcome outcome = Outcome::kNoSuchVariable;
    // kFound: the variable (the element) the tag binds to; kElementOutOfRange: one
    // element of the array it names.
    const ControllerVariable* variable = nullptr;
  };

  explicit VariableLookup(const ControllerVariableList& vars);

  // The tag's NAD is not looked at.
  Result Find(const Tag& tag) const;

 private:
  // Every global variable of one name, in list order: one per element of an array.
  std::unordered_map<std::string_view, std::vector<const ControllerVariable*>> by_name_;
};

// What the program log says of a tag of controller nad that does not find its variable:
// "c1000.tank_levl: no such variable in the program of c1000",
// "c1000.arr[12]: element out of range (arr has 10 elements)". Empty for kFound.
std::string UnboundTagText(const Tag& tag, int32_t nad, const VariableLookup::Result& result);
