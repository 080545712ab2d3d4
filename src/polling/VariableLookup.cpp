/*
 * Groups a program's global variables by name once, so that matching a tag takes a hash lookup and
 * a check of the element index, and words a failed match for the log.
 */
#include "polling/VariableLookup.h"

VariableLookup::VariableLookup(const ControllerVariableList& vars) {
  for (const ControllerVariablePtr& v : vars) {
    // Keys are views and values raw pointers: nothing here keeps a variable alive.
    if (v && v->Scope() == kScopeGlobal) by_name_[v->Name()].push_back(v.get());
  }
}

VariableLookup::Result VariableLookup::Find(const Tag& tag) const {
  const auto it = by_name_.find(tag.Name());
  if (it == by_name_.end()) return {Outcome::kNoSuchVariable, nullptr};
  const std::vector<const ControllerVariable*>& same_name = it->second;
  const int32_t element = tag.ArrayIndex() == -1 ? 0 : tag.ArrayIndex();
  // Elements mostly stand in their order, so the element's own position is tried first.
  const auto binds = [&](const ControllerVariable* v) {
    // With 10 elements, element 9 can bind and element 12 cannot.
    return v->ArrayIndex() == element && element < v->ArrayCount();
  };
  // An index below -1 turns into a huge unsigned number and fails the size test before it is used.
  if (static_cast<size_t>(element) < same_name.size() && binds(same_name[element]))
    return {Outcome::kFound, same_name[element]};
  // Finds elements that stand out of order or after a gap.
  for (const ControllerVariable* v : same_name) {
    if (binds(v)) return {Outcome::kFound, v};
  }
  // A name is entered together with its first variable, so front() exists.
  return {Outcome::kElementOutOfRange, same_name.front()};
}

std::string UnboundTagText(const Tag& tag, int32_t nad, const VariableLookup::Result& result) {
  switch (result.outcome) {
    case VariableLookup::Outcome::kFound:
      return {};
    case VariableLookup::Outcome::kNoSuchVariable:
      return tag.FullName() + ": no such variable in the program of c" + std::to_string(nad);
    case VariableLookup::Outcome::kElementOutOfRange: {
      const int32_t count = result.variable->ArrayCount();
      const std::string& name = result.variable->Name();
      return tag.FullName() + ": element out of range (" +
             (count > 1 ? name + " has " + std::to_string(count) + " elements"
                        : name + " is no array") +
             ")";
    }
  }
  return {};
}
