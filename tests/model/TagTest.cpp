/*
 * Follows a tag from its text to a bound variable: c1000.arr[3]=7 is split into nad, name, element
 * index and write text, and SetVariable then selects the element and converts the write text to
 * the variable's type. Write text is checked twice, as a decimal number in parsing and against the
 * type's range in binding. Unsuitable text is ignored quietly, but a number beyond single range
 * raises OverflowError in parsing and, for a real variable, in binding. Tags and variables are
 * shared pointers, so the later tests also watch what keeps them alive.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "model/Tag.h"

namespace {

// For a rejected text the expected index is 0, not the -1 of an accepted text without an index.
struct TagCase {
  std::string text;
  bool accepted;
  int32_t nad;
  std::string name;
  int32_t array_index;
  std::string write_value;
};

TEST(Tag, TagTextTable) {
  // The first bracket pair is cut out if it holds a non-negative integer text, and the rest is
  // joined: arr[3].x gives arr.x with index 3, and x[1][2] gives x[2] with index 1. Otherwise the
  // brackets stay in the name and the index is -1. Write text starts after the first "=", so x==5
  // leaves "=5", which is no number and is dropped. A backslash right before "=" is removed in
  // x\=5 but kept in a\b\=5, where an earlier backslash comes first.
  const TagCase cases[] = {
      {"c1000.temp", true, 1000, "temp", -1, ""},
      {"C1000.temp", true, 1000, "temp", -1, ""},
      {"c1000.arr[3]", true, 1000, "arr", 3, ""},
      {"c1000.arr[3].x", true, 1000, "arr.x", 3, ""},
      {"c1000.arr[$10]=7", true, 1000, "arr", 16, "7"},
      {"c1000.arr[ 2]", true, 1000, "arr", 2, ""},
      {"c1000.arr[2 ]", true, 1000, "arr[2 ]", -1, ""},
      {"c1000.arr[-1]", true, 1000, "arr[-1]", -1, ""},
      {"c1000.arr[]", true, 1000, "arr[]", -1, ""},
      {"c1000.arr[x]", true, 1000, "arr[x]", -1, ""},
      {"c1000.a]b[3]", true, 1000, "a]b[3]", -1, ""},
      {"c1000.x[1]y", true, 1000, "xy", 1, ""},
      {"c1000.x[0]", true, 1000, "x", 0, ""},
      {"c1000.x[1][2]", true, 1000, "x[2]", 1, ""},
      {"c1000.x[2147483648]", true, 1000, "x[2147483648]", -1, ""},
      {"c1000.a.b", true, 1000, "a.b", -1, ""},
      {"c1000.x=5", true, 1000, "x", -1, "5"},
      {"c1000.x=-2.5e3", true, 1000, "x", -1, "-2.5e3"},
      {"c1000.x= 5", true, 1000, "x", -1, " 5"},
      {"c1000.x = 5", true, 1000, "x ", -1, " 5"},
      {"c1000.x=5 ", true, 1000, "x", -1, ""},
      {"c1000.x=1,5", true, 1000, "x", -1, ""},
      {"c1000.x=abc", true, 1000, "x", -1, ""},
      {"c1000.x=", true, 1000, "x", -1, ""},
      {"c1000.x=.", true, 1000, "x", -1, "."},
      {"c1000.x==5", true, 1000, "x", -1, ""},
      {"c1000.x\\=5", true, 1000, "x", -1, "5"},
      {"c1000.a\\b\\=5", true, 1000, "a\\b\\", -1, "5"},
      {"c1000.a\\b", true, 1000, "a\\b", -1, ""},
      {"c1000.a\\", true, 1000, "a\\", -1, ""},  // no "=": the "\" stays
      {"c1000.arr[2]=1.5", true, 1000, "arr", 2, "1.5"},
      {"c1000.arr=[2]", true, 1000, "arr", -1, ""},
      {"c1000.", true, 1000, "", -1, ""},
      {"c$3E8.x", true, 1000, "x", -1, ""},
      {"c 1000.x", true, 1000, "x", -1, ""},
      {"c-5.x", true, -5, "x", -1, ""},
      {"c0.x", true, 0, "x", -1, ""},
      {"c-2147483648.x", true, -2147483647 - 1, "x", -1, ""},
      {"c$FFFFFFFF.x", true, -1, "x", -1, ""},
      {"c1000. x ", true, 1000, " x ", -1, ""},
      {"c1000.gr\xC3\xBC\xC3\x9F", true, 1000, "gr\xC3\xBC\xC3\x9F", -1, ""},
      {"c2147483648.x", false, 0, "", 0, ""},
      {"c1000 .x", false, 0, "", 0, ""},
      {"c.x", false, 0, "", 0, ""},
      {"c+.x", false, 0, "", 0, ""},
      {"c$.x", false, 0, "", 0, ""},
      {"x1000.temp", false, 0, "", 0, ""},
      {"1000.temp", false, 0, "", 0, ""},
      {" c1000.temp", false, 0, "", 0, ""},
      {"c1000", false, 0, "", 0, ""},
      {"c1000=5", false, 0, "", 0, ""},
      {"c1=0.x", false, 0, "", 0, ""},
      {"", false, 0, "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const Tag tag(c.text);
    EXPECT_EQ(tag.NAD(), c.nad);
    EXPECT_EQ(tag.Name(), c.name);
    EXPECT_EQ(tag.ArrayIndex(), c.array_index);
    // Index 0 counts as an array element, so this is true for a rejected text as well; ReadReq()
    // is what tells whether the text was accepted.
    EXPECT_EQ(tag.IsArray(), c.array_index > -1);
    EXPECT_EQ(tag.WriteValue(), c.write_value);
    EXPECT_EQ(tag.FullName(), c.accepted ? c.text : "");
    EXPECT_EQ(tag.ReadReq(), c.accepted);
    // Follows the write text that survived parsing: c1000.x=abc is accepted for reading but
    // requests no write.
    EXPECT_EQ(tag.WriteReq(), !c.write_value.empty());
    EXPECT_EQ(tag.Variable(), nullptr);
    EXPECT_EQ(tag.AutoResetFlag(), 0);

    // None of these markers occurs in the table. On rejection the function must leave nad and name
    // alone; index and write are not held to that here.
    int32_t nad = 77, index = 77;
    std::string name = "untouched", write = "untouched";
    EXPECT_EQ(ParseTagText(c.text, nad, name, index, write), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(nad, 77);
      EXPECT_EQ(name, "untouched");
    }
  }
}

TEST(Tag, WriteTextBeyondSingleRangeRaisesOverflow) {
  // Unlike "=abc", which is dropped quietly, a well-formed number that is too large throws out of
  // the constructor, so code that builds tags from text must expect it.
  EXPECT_THROW(Tag("c1000.x=1e39"), OverflowError);
  EXPECT_THROW(Tag("c1000.x=-1e39"), OverflowError);
  EXPECT_THROW(Tag("c1000.x=1e400"), OverflowError);
  EXPECT_NO_THROW(Tag("c1000.x=3.4e38"));
  EXPECT_NO_THROW(Tag("x1000.x=1e39"));  // rejected before the write part is read
  int32_t nad = 0, index = 0;
  std::string name, write;
  EXPECT_THROW(ParseTagText("c1000.x=1e39", nad, name, index, write), OverflowError);
}

TEST(Tag, FiveArgumentConstructorStoresWithoutChecks) {
  const Tag read("c1000.x", "x", 1000, -1, "");
  EXPECT_TRUE(read.ReadReq());
  EXPECT_FALSE(read.WriteReq());
  // The brackets in the name are not split off, and text that is no number still requests a write.
  // Whether it can be converted is decided later, in SetVariable.
  const Tag write("anything", "a[1]", -3, 7, "not a number");
  EXPECT_EQ(write.FullName(), "anything");
  EXPECT_EQ(write.Name(), "a[1]");
  EXPECT_EQ(write.NAD(), -3);
  EXPECT_EQ(write.ArrayIndex(), 7);
  EXPECT_EQ(write.WriteValue(), "not a number");
  EXPECT_TRUE(write.ReadReq());
  EXPECT_TRUE(write.WriteReq());
}

// --- binding -----------------------------------------------------------------

ControllerVariablePtr NewVar(VariableType typ, int32_t array_count = 1) {
  auto v = std::make_shared<ControllerVariable>("v", 0x100, 4, array_count, 0, 0, kScopeGlobal, typ,
                                                kVisibilityUser, kReadWrite, "", Variant());
  // The controller value is a raw 32-bit pattern, so a real variable needs the bits of 42.0f; the
  // integer 42 would read as a tiny fraction.
  v->SetControllerValue(typ == kTypeReal ? SingleBits(42.0f) : 42);
  return v;
}

struct WriteCase {
  VariableType typ;
  std::string text;
  std::optional<Variant> taken;  // nullopt: the value stays 42
};

TEST(Binding, ConvertsThePendingWriteTextByType) {
  // Integer types take integer texts within their range: 65535 fits a word, 65536 leaves it
  // unchanged. A long refuses -2147483648 although it parses, yet takes $FFFFFFFF as -1. A real
  // stores a single, so "0.1" reads back as 0.1f widened to double. Its accepted range ends
  // between 3.4e38 and 3.402e38; the latter is ignored without an exception, while 1e39 throws.
  // Timer and const variables take nothing.
  const WriteCase cases[] = {
      {kTypeBit, "1", Variant(uint8_t{1})},
      {kTypeBit, "0", Variant(uint8_t{0})},
      {kTypeBit, "$1", Variant(uint8_t{1})},
      {kTypeBit, "2", std::nullopt},
      {kTypeBit, "256", std::nullopt},
      {kTypeBit, "-1", std::nullopt},
      {kTypeWord, "65535", Variant(uint16_t{65535})},
      {kTypeWord, "0", Variant(uint16_t{0})},
      {kTypeWord, "65536", std::nullopt},
      {kTypeWord, "-1", std::nullopt},
      {kTypeWord, "1.5", std::nullopt},
      {kTypeWord, "abc", std::nullopt},
      {kTypeInt, "-32768", Variant(int16_t{-32768})},
      {kTypeInt, "32767", Variant(int16_t{32767})},
      {kTypeInt, "32768", std::nullopt},
      {kTypeInt, "$FFFF", std::nullopt},  // 65535, out of range
      {kTypeLong, "2147483647", Variant(2147483647)},
      {kTypeLong, "-2147483647", Variant(-2147483647)},
      {kTypeLong, "-2147483648", std::nullopt},
      {kTypeLong, "$FFFFFFFF", Variant(-1)},
      {kTypeLong, " 12", Variant(12)},
      {kTypeLong, "1e3", std::nullopt},
      {kTypeReal, "0", Variant(0.0)},
      {kTypeReal, "1.5", Variant(1.5)},
      {kTypeReal, "-2.5e3", Variant(-2500.0)},
      {kTypeReal, "0.1", Variant(static_cast<double>(0.1f))},
      {kTypeReal, "3.4e38", Variant(static_cast<double>(3.4e38f))},
      {kTypeReal, "-3.4e38", Variant(static_cast<double>(-3.4e38f))},
      {kTypeReal, "3.402e38", std::nullopt},
      {kTypeReal, "-3.402e38", std::nullopt},
      {kTypeReal, "1,5", std::nullopt},
      {kTypeReal, "$10", std::nullopt},
      {kTypeTimer, "5", std::nullopt},
      {kTypeConst, "5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text) + " typ " + std::to_string(c.typ));
    auto v = NewVar(c.typ);
    // Read back instead of written out, so that refused texts are compared with whatever form the
    // type gives its starting value.
    const Variant before = v->Value();
    // The five-argument constructor lets texts such as "abc" reach the binding step; parsing
    // "c1000.v=abc" would have dropped them first.
    Tag tag("c1000.v", "v", 1000, -1, c.text);
    tag.SetVariable(v);
    EXPECT_EQ(tag.Variable(), v);
    EXPECT_EQ(v->Value(), c.taken ? *c.taken : before);
    EXPECT_TRUE(tag.WriteReq());  // binding never clears it
    EXPECT_FALSE(v->WriteReq());  // the connection marks variables for sending, not binding
  }
}

TEST(Binding, WriteTextIsConvertedOnlyWhileWriteReqIsSet) {
  auto v = NewVar(kTypeLong);
  Tag tag("c1000.v=7");
  // Clearing the request keeps the write text in the tag, which is why setting it again further
  // down is enough to write 7.
  tag.SetWriteReq(false);
  tag.SetVariable(v);
  EXPECT_EQ(v->ValueInt(), 42);
  tag.SetWriteReq(true);
  tag.SetVariable(v);  // bound again before the write was done: converted again
  EXPECT_EQ(v->ValueInt(), 7);
}

TEST(Binding, ElementTagSelectsTheElementPlainTagLeavesIt) {
  auto arr = NewVar(kTypeInt, 10);
  arr->SetArrayIndex(5);
  Tag plain("c1000.arr");
  plain.SetVariable(arr);
  // A tag without an index carries -1, and binding it leaves the variable's own selection in
  // place.
  EXPECT_EQ(arr->ArrayIndex(), 5);
  Tag element("c1000.arr[3]");
  element.SetVariable(arr);
  // The selected element belongs to the variable, not to the tag, so binding this tag also moves
  // the element that the plain tag sees.
  EXPECT_EQ(arr->ArrayIndex(), 3);
  // Elements are 4 apart, so element 3 lies at 0x100 + 12 = 0x10C.
  EXPECT_EQ(arr->RealAddress(), 0x100 + 3 * 4);
  element.SetVariable(nullptr);
  EXPECT_EQ(element.Variable(), nullptr);
  EXPECT_EQ(arr->ArrayIndex(), 3);  // unbinding does not touch the variable
}

TEST(Binding, WriteValueBeyondSingleRangeRaisesOverflowForReal) {
  auto v = NewVar(kTypeReal);
  Tag tag("c1000.v", "v", 1000, -1, "1e39");
  EXPECT_THROW(tag.SetVariable(v), OverflowError);
  // The exception must come before anything is stored, so the old value is still there.
  EXPECT_EQ(v->ValueFloat(), 42.0);
  // The other types do not read it as an integer text and stay quiet.
  auto w = NewVar(kTypeWord);
  EXPECT_NO_THROW(tag.SetVariable(w));
  EXPECT_EQ(w->ValueInt(), 42);
}

// --- groups --------------------------------------------------------------------

TagPtr TagFrom(const std::string& text) {
  return std::make_shared<Tag>(text);
}

TEST(TagGroup, ListOperations) {
  TagGroup group;
  auto a = TagFrom("c1000.a");
  auto x = TagFrom("c1000.x=5");
  EXPECT_EQ(group.Add(a), 0);
  // A null entry is allowed and takes up an index like any other.
  EXPECT_EQ(group.Add(nullptr), 1);
  EXPECT_EQ(group.Add(x), 2);
  EXPECT_EQ(group.GetItem(2), x);
  // Out-of-range indexes give null instead of throwing, so a null result alone does not tell a
  // missing entry from a null one.
  EXPECT_EQ(group.GetItem(group.Count()), nullptr);
  EXPECT_EQ(group.GetItem(-1), nullptr);
  EXPECT_EQ(group.IndexOf(x), 2);
  // Remove returns the index the item had, and the items behind it move down by one.
  EXPECT_EQ(group.Remove(a), 0);
  EXPECT_EQ(group.IndexOf(a), -1);
  EXPECT_EQ(group.Count(), 2);

  // Another group borrowing the same tag keeps it alive after Clear.
  TagGroup borrower;
  borrower.Add(x);
  group.Clear();
  EXPECT_EQ(group.Count(), 0);
  EXPECT_EQ(borrower.GetItem(0)->WriteValue(), "5");
  // Empties the list as Clear does; x itself lives on through the local pointer.
  borrower.ClearWithoutFreeing();
  EXPECT_EQ(borrower.Count(), 0);
}

TEST(TagGroup, Unbinding) {
  TagGroup group;
  auto a = TagFrom("c1000.a");
  auto b = TagFrom("c2000.b");
  group.Add(a);
  group.Add(b);
  a->SetVariable(NewVar(kTypeInt));
  b->SetVariable(NewVar(kTypeInt));
  // Matches on the tag's nad, so the tag for 1000 keeps its variable.
  group.ClearVariableReferencesByNAD(2000);
  EXPECT_NE(a->Variable(), nullptr);
  EXPECT_EQ(b->Variable(), nullptr);
  // Bound again so that the clearing of the whole group has two variables to let go.
  b->SetVariable(NewVar(kTypeInt));
  group.Add(nullptr);  // skipped, not dereferenced
  group.ClearVariableReferences();
  EXPECT_EQ(a->Variable(), nullptr);
  EXPECT_EQ(b->Variable(), nullptr);
}

TEST(TagGroupList, ListOperations) {
  TagGroupList groups;
  auto g1 = std::make_shared<TagGroup>();
  auto g2 = std::make_shared<TagGroup>();
  auto g3 = std::make_shared<TagGroup>();
  EXPECT_EQ(groups.Add(g1), 0);
  EXPECT_EQ(groups.Add(nullptr), 1);
  EXPECT_EQ(groups.Add(g2), 2);
  EXPECT_EQ(groups.Add(g3), 3);
  EXPECT_EQ(groups.GetItem(4), nullptr);
  EXPECT_EQ(groups.GetItem(-1), nullptr);
  EXPECT_EQ(groups.Remove(g1), 0);
  // Removing g1 moved g3 from 3 to 2; the null entry keeps its place and is counted.
  EXPECT_EQ(groups.IndexOf(g3), 2);
  g2->Add(TagFrom("c2000.x"));
  groups.Clear();
  EXPECT_EQ(groups.Count(), 0);
  EXPECT_EQ(g2->Count(), 1);  // still held here, so neither it nor its tags went away
}

// Variables discarded by a connection while tags of other groups still refer to
// them: the tags keep them alive, so reading through them stays valid (the
// sanitizer build proves that nothing freed is reached).
TEST(Ownership, TagsOutliveTheVariableListTheyWereBoundFrom) {
  TagGroup group;
  auto tag = TagFrom("c1000.temps[2]");
  group.Add(tag);
  {
    auto vars = std::make_unique<ControllerVariableList>();
    // The leading 0200 is read as hexadecimal, as the address 0x200 expected below shows.
    vars->LoadFromStr(std::vector<std::string>{"0200 3 4 0 4 global real temps"}, -1, true);
    vars->GetItem(0)->SetControllerValue(SingleBits(2.5f));
    // Binding selects element 2 from the tag's index and gives the tag its own share of the
    // variable.
    tag->SetVariable(vars->FindByName("temps"));
    // From here on the tag holds the only reference, so the reads below would touch freed memory
    // if it kept a plain pointer.
    vars->Clear();
    EXPECT_EQ(vars->Count(), 0);
    EXPECT_EQ(group[0]->Variable()->ValueFloat(), 2.5);
  }  // the list itself is gone too
  EXPECT_EQ(group[0]->Variable()->ValueFloat(), 2.5);
  // Element 2 at 4 per element: 0x200 + 8 = 0x208.
  EXPECT_EQ(tag->Variable()->RealAddress(), 0x200 + 2 * 4);
  tag->Variable()->SetValue(Variant(1.5));
  EXPECT_EQ(tag->Variable()->ValueFloat(), 1.5);
  // A weak pointer watches without owning; a shared one would itself keep the variable alive and
  // never expire.
  std::weak_ptr<ControllerVariable> last = tag->Variable();
  group.ClearVariableReferences();
  EXPECT_TRUE(last.expired());  // the last reference let go frees it
}

}  // namespace
