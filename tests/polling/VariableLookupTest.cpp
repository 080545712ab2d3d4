#include <gtest/gtest.h>

#include "polling/VariableLookup.h"
#include "tests/common/TestAllocationText.h"

namespace {

// What the binding would do with each tag, and what the program log says when it
// finds nothing.
TEST(VariableLookup, FindsWhatTheBindingTakesAndSaysWhyNot) {
  ControllerVariableList vars;
  vars.LoadFromBytes(kTestAlcText, 1000);
  const VariableLookup lookup(vars);
  const struct {
    const char* tag;
    VariableLookup::Outcome outcome;
    int32_t element;  // of the variable found
    const char* text;
  } cases[] = {
      {"c1000.temp", VariableLookup::Outcome::kFound, 0, ""},
      {"c1000.arr", VariableLookup::Outcome::kFound, 0, ""},
      {"c1000.arr[2]", VariableLookup::Outcome::kFound, 2, ""},
      {"c1000.temp[0]", VariableLookup::Outcome::kFound, 0, ""},
      {"c1000.arr[3]", VariableLookup::Outcome::kElementOutOfRange, 0,
       "c1000.arr[3]: element out of range (arr has 3 elements)"},
      {"c1000.temp[1]", VariableLookup::Outcome::kElementOutOfRange, 0,
       "c1000.temp[1]: element out of range (temp is no array)"},
      {"c1000.tank_levl", VariableLookup::Outcome::kNoSuchVariable, 0,
       "c1000.tank_levl: no such variable in the program of c1000"},
      // Names match with case; a local variable is none a tag can name.
      {"c1000.Temp", VariableLookup::Outcome::kNoSuchVariable, 0,
       "c1000.Temp: no such variable in the program of c1000"},
      {"c1000.tmp", VariableLookup::Outcome::kNoSuchVariable, 0,
       "c1000.tmp: no such variable in the program of c1000"},
      // The text as written, write part included, so it is found in the file.
      {"c1000.setpt=5", VariableLookup::Outcome::kNoSuchVariable, 0,
       "c1000.setpt=5: no such variable in the program of c1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    const Tag tag(c.tag);
    const VariableLookup::Result r = lookup.Find(tag);
    EXPECT_EQ(r.outcome, c.outcome);
    if (r.outcome == VariableLookup::Outcome::kFound) {
      ASSERT_NE(r.variable, nullptr);
      EXPECT_EQ(r.variable->Name(), tag.Name());
      EXPECT_EQ(r.variable->ArrayIndex(), c.element);
    }
    EXPECT_EQ(UnboundTagText(tag, 1000, r), c.text);
  }
}

}  // namespace
