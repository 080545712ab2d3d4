/*
 * Checks a controller variable, the list that holds such variables, and the loader that fills the
 * list from allocation text. A variable has a typed value and a 32-bit raw pattern, and writing
 * one form makes the other readable from it, so the conversion tests write through one and read
 * back through both. The loader turns text lines into variables and appends them to the list;
 * strings, streams and files are three ways into the same line rules. Tests with many inputs are
 * tables of rows run through one loop, with a fresh variable or list for a row where state could
 * carry over. Failing input is checked twice: for the error type, and for what the variable or
 * list still holds afterwards.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "model/ControllerVariable.h"

namespace {

// Builds a scalar global variable at address 0 that differs between tests only in its type. The
// numbers are address 0, size 4, array count 1, array index 0 and offset 0. The size stays 4 even
// for word or bit, and the conversions below still narrow to 16 or 8 bits, so it is the type that
// decides the width.
ControllerVariable MakeVar(VariableType typ) {
  return ControllerVariable("v", 0, 4, 1, 0, 0, kScopeGlobal, typ, kVisibilityUser, kReadWrite, "",
                            Variant());
}

// --- value conversions -------------------------------------------------------

enum Op { kSetRaw, kSetTyped };

// One row of the conversion table: write the input in the way op says, then compare the three
// views of the result.
struct ConversionCase {
  const char* what;
  VariableType typ;
  Op op;
  Variant input;  // for SetRaw an Integer holding the pattern
  Variant value;  // what reading Value gives afterwards (kind included)
  // Expected from both ControllerValue and ValueInt. Int is sign-extended (FFFF gives -1), word
  // and bit are zero-extended (FFFF gives 65535), and real gives its single-precision bit pattern.
  // Timer, counter and none give 0 here whatever was stored.
  int32_t vemta_value;
  // The number itself, also for timer, counter and none, where the raw view reads 0.
  double value_float;
};

TEST(ControllerVariable, ConvertsBetweenTypedValueAndRawPattern) {
  const ConversionCase cases[] = {
      {"int raw FFFF", kTypeInt, kSetRaw, Variant(0xFFFF), Variant(int16_t{-1}), -1, -1.0},
      {"int value 40000", kTypeInt, kSetTyped, Variant(40000), Variant(int16_t{-25536}), -25536,
       -25536.0},
      {"int value -32768", kTypeInt, kSetTyped, Variant(-32768), Variant(int16_t{-32768}), -32768,
       -32768.0},
      {"word raw FFFF", kTypeWord, kSetRaw, Variant(0xFFFF), Variant(uint16_t{65535}), 65535,
       65535.0},
      {"word value 70000", kTypeWord, kSetTyped, Variant(70000), Variant(uint16_t{4464}), 4464,
       4464.0},
      {"word raw high bits", kTypeWord, kSetRaw, Variant(0x12345678), Variant(uint16_t{0x5678}),
       0x5678, 0x5678},
      {"bit raw 1FF", kTypeBit, kSetRaw, Variant(0x1FF), Variant(uint8_t{255}), 255, 255.0},
      {"bit value 2", kTypeBit, kSetTyped, Variant(2), Variant(uint8_t{2}), 2, 2.0},
      {"bit value -1", kTypeBit, kSetTyped, Variant(-1), Variant(uint8_t{255}), 255, 255.0},
      {"long value 2.5", kTypeLong, kSetTyped, Variant(2.5), Variant(2), 2, 2.0},
      {"long value 3.5", kTypeLong, kSetTyped, Variant(3.5), Variant(4), 4, 4.0},
      {"long value -2.5", kTypeLong, kSetTyped, Variant(-2.5), Variant(-2), -2, -2.0},
      {"long value byte", kTypeLong, kSetTyped, Variant(uint8_t{200}), Variant(200), 200, 200.0},
      {"long raw min", kTypeLong, kSetRaw, Variant(-2147483647 - 1), Variant(-2147483647 - 1),
       -2147483647 - 1, -2147483648.0},
      {"real raw 1.0", kTypeReal, kSetRaw, Variant(0x3F800000), Variant(1.0), 1065353216, 1.0},
      {"real value 0.1", kTypeReal, kSetTyped, Variant(0.1), Variant(static_cast<double>(0.1f)),
       1036831949, 0.100000001490116119384765625},
      {"real value 1e10", kTypeReal, kSetTyped, Variant(1e10), Variant(1e10), 0x501502F9, 1e10},
      {"real value int", kTypeReal, kSetTyped, Variant(int16_t{-3}), Variant(-3.0),
       static_cast<int32_t>(0xC0400000), -3.0},
      {"timer raw 7", kTypeTimer, kSetRaw, Variant(7), Variant(7), 0, 7.0},
      {"timer value 5", kTypeTimer, kSetTyped, Variant(5), Variant(5), 0, 5.0},
      {"counter raw -3", kTypeCounter, kSetRaw, Variant(-3), Variant(-3), 0, -3.0},
      {"none raw 9", kTypeNone, kSetRaw, Variant(9), Variant(9), 0, 9.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new variable for the row, so that no value or flag of the row before can make a check
    // pass.
    ControllerVariable v = MakeVar(c.typ);
    if (c.op == kSetRaw) {
      v.SetControllerValue(c.input.ToInt32());
    } else {
      v.SetValue(c.input);
    }
    EXPECT_EQ(v.Value(), c.value);
    EXPECT_EQ(v.ControllerValue(), c.vemta_value);
    // For a real this is the bit pattern and not the rounded number: 1.0 gives 1065353216, which
    // is 0x3F800000.
    EXPECT_EQ(v.ValueInt(), c.vemta_value);
    // Compared exactly, without a tolerance, which is why the row for 0.1 spells out the full
    // decimal expansion of the float.
    EXPECT_EQ(v.ValueFloat(), c.value_float);
  }
}

// A write that has to throw. Unlike the wrapping integers above, a floating-point input outside
// the 32-bit range is refused, even for bit, whose stored form is only 8 bits wide.
struct FailingCase {
  const char* what;
  VariableType typ;
  Variant input;
  bool overflow;  // OverflowError, else RangeError
};

// 2147483647.5 lies between two integers and rounds to the even one, 2147483648, which is one
// above the largest 32-bit value, so it is a RangeError. For a real the limit is the largest
// finite float, about 3.4e38, so 1e39 overflows.
TEST(ControllerVariable, FailedConversionLeavesVariableAndFlagsUnchanged) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const FailingCase cases[] = {
      {"long 1e10", kTypeLong, Variant(1e10), false},
      {"long 2147483647.5", kTypeLong, Variant(2147483647.5), false},
      {"int NaN", kTypeInt, Variant(nan), false},
      {"bit 1e10", kTypeBit, Variant(1e10), false},
      {"timer 1e10", kTypeTimer, Variant(1e10), false},
      {"real 1e39", kTypeReal, Variant(1e39), true},
      {"real -1e39", kTypeReal, Variant(-1e39), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ControllerVariable v = MakeVar(c.typ);
    // Starts from a nonzero value, so that a failed write that cleared the variable would be
    // noticed. Setting the raw pattern raises neither flag, which lets the checks below expect
    // both to be false.
    v.SetControllerValue(c.typ == kTypeReal ? 0x3F800000 : 7);
    const Variant before = v.Value();
    const int32_t raw_before = v.ControllerValue();
    if (c.overflow) {
      EXPECT_THROW(v.ValueForPLC(c.input), OverflowError);
    } else {
      // ValueForPLC must convert before it stores or marks anything. If a flag were raised first,
      // a failed conversion would leave the old value marked for writing.
      EXPECT_THROW(v.ValueForPLC(c.input), RangeError);
    }
    EXPECT_EQ(v.Value(), before);
    EXPECT_EQ(v.ControllerValue(), raw_before);
    EXPECT_FALSE(v.WriteReq());
    EXPECT_FALSE(v.DiscardNextRead());
  }
}

// Infinity and NaN have float patterns of their own, so they are stored, whereas a finite number
// too large for a float is an error. NaN is tested with isnan because it does not compare equal
// even to itself.
TEST(ControllerVariable, RealTakesInfinityAndNaNWithoutError) {
  ControllerVariable v = MakeVar(kTypeReal);
  v.SetValue(Variant(std::numeric_limits<double>::infinity()));
  EXPECT_EQ(v.ControllerValue(), 0x7F800000);
  v.SetValue(Variant(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_TRUE(std::isnan(v.ValueFloat()));
}

// Unlike SetControllerValue, which leaves the flags alone, ValueForPLC also raises the write
// request and the mark to discard the next read.
TEST(ControllerVariable, ValueForPLCMarksForWriting) {
  ControllerVariable v = MakeVar(kTypeWord);
  v.ValueForPLC(Variant(12));
  EXPECT_EQ(v.ControllerValue(), 12);
  EXPECT_TRUE(v.WriteReq());
  EXPECT_TRUE(v.DiscardNextRead());
}

// A default variable has no type and no scope, yet it is system-visible and writable. Its array
// count is 0, not the 1 that a scalar gets elsewhere in these tests.
TEST(ControllerVariable, DefaultAndFullConstructors) {
  ControllerVariable d;
  EXPECT_EQ(d.Typ(), kTypeNone);
  EXPECT_EQ(d.Visibility(), kVisibilitySystem);
  EXPECT_EQ(d.AccessType(), kReadWrite);
  EXPECT_EQ(d.Scope(), kScopeNone);
  EXPECT_EQ(d.Name(), "");
  EXPECT_EQ(d.Address(), 0);
  EXPECT_EQ(d.ArrayCount(), 0);
  EXPECT_EQ(d.ControllerValue(), 0);
  EXPECT_EQ(d.ValueFloat(), 0.0);
  EXPECT_FALSE(d.WriteReq());
  EXPECT_FALSE(d.DiscardNextRead());

  ControllerVariable v("temps", 0x200, 4, 8, 3, 16, kScopeGlobal, kTypeReal, kVisibilityUser,
                       kReadOnly, "Temps", Variant(2.0));
  EXPECT_EQ(v.Name(), "temps");
  EXPECT_EQ(v.Address(), 0x200);
  EXPECT_EQ(v.Size(), 4);
  EXPECT_EQ(v.ArrayCount(), 8);
  EXPECT_EQ(v.ArrayIndex(), 3);
  EXPECT_EQ(v.Offset(), 16);
  EXPECT_EQ(v.Scope(), kScopeGlobal);
  EXPECT_EQ(v.Typ(), kTypeReal);
  EXPECT_EQ(v.Visibility(), kVisibilityUser);
  EXPECT_EQ(v.AccessType(), kReadOnly);
  EXPECT_EQ(v.Description(), "Temps");
  // The typed value is stored, the raw pattern starts at 0; each read derives
  // from the other form.
  EXPECT_EQ(v.Value(), Variant(0.0));
  // 2.0 as a single-precision pattern, derived from the typed value given to the constructor.
  EXPECT_EQ(v.ControllerValue(), 0x40000000);
}

// The real address is address + size * index + offset, where the index counts only for an array.
// With count 10 and index 3 that is 100 + 2 * 3 = 106.
TEST(ControllerVariable, RealAddress) {
  ControllerVariable arr("a", 100, 2, 10, 3, 0, kScopeGlobal, kTypeInt, kVisibilityUser, kReadWrite,
                         "", Variant());
  EXPECT_TRUE(arr.IsArray());
  EXPECT_EQ(arr.RealAddress(), 106);
  // With a count of 1 the variable is no array, so its index of 3 is ignored and the address stays
  // 100.
  ControllerVariable plain("a", 100, 2, 1, 3, 0, kScopeGlobal, kTypeInt, kVisibilityUser,
                           kReadWrite, "", Variant());
  EXPECT_FALSE(plain.IsArray());
  EXPECT_EQ(plain.RealAddress(), 100);
  // Index and offset both count: 100 + 4 * 2 + 8 = 116.
  ControllerVariable with_offset("a", 100, 4, 4, 2, 8, kScopeGlobal, kTypeLong, kVisibilityUser,
                                 kReadWrite, "", Variant());
  EXPECT_EQ(with_offset.RealAddress(), 116);
  // 32-bit arithmetic wraps.
  ControllerVariable top("a", 0x7FFFFFFF, 4, 4, 1, 1, kScopeGlobal, kTypeLong, kVisibilityUser,
                         kReadWrite, "", Variant());
  // 0x7FFFFFFF + 4 * 1 + 1 = 0x80000004, which is negative as a signed 32-bit number.
  EXPECT_EQ(top.RealAddress(), static_cast<int32_t>(0x80000004u));
}

// The source gets values that differ from those of a default variable, so a field that Assign
// forgot would show up in the copy. Both flags travel along with the value.
TEST(ControllerVariable, AssignCopiesEverythingAndTheDerivedValue) {
  ControllerVariable src("x", 10, 2, 3, 2, 4, kScopeGlobal, kTypeInt, kVisibilityUser, kReadOnly,
                         "d", Variant());
  // Written as FFFF but read from the copy as -1, since the type int is copied too and decides how
  // the pattern is read.
  src.SetControllerValue(0xFFFF);
  src.SetWriteReq(true);
  src.SetDiscardNextRead(true);
  ControllerVariable copy;
  copy.Assign(&src);
  EXPECT_EQ(copy.Value(), Variant(int16_t{-1}));
  EXPECT_EQ(copy.ControllerValue(), -1);
  EXPECT_EQ(copy.Name(), "x");
  EXPECT_EQ(copy.Description(), "d");
  EXPECT_EQ(copy.Address(), 10);
  EXPECT_EQ(copy.Size(), 2);
  EXPECT_EQ(copy.ArrayCount(), 3);
  EXPECT_EQ(copy.ArrayIndex(), 2);
  EXPECT_EQ(copy.Offset(), 4);
  EXPECT_EQ(copy.Typ(), kTypeInt);
  EXPECT_EQ(copy.Scope(), kScopeGlobal);
  EXPECT_EQ(copy.Visibility(), kVisibilityUser);
  EXPECT_EQ(copy.AccessType(), kReadOnly);
  EXPECT_TRUE(copy.WriteReq());
  EXPECT_TRUE(copy.DiscardNextRead());

  // Null is accepted and changes nothing; the copy keeps its name.
  copy.Assign(nullptr);
  EXPECT_EQ(copy.Name(), "x");
}

// Input and expected result of the free conversion function. The pattern keeps the kind of its
// type, such as int16_t for int, and is not widened to 32 bits as ControllerValue is.
struct RawPatternCase {
  Variant value;
  VariableType typ;
  Variant pattern;
};

// Integers wrap to the width of the type: 65536 as word and 256 as bit both give 0. Timer and none
// pass the value through as it came, so even 1e39 is no error for a timer here, although writing
// 1e10 to a timer variable throws a RangeError.
TEST(ValueToControllerValue, GivesThePatternOfEachType) {
  const RawPatternCase cases[] = {
      {Variant(1.0), kTypeReal, Variant(1065353216)},
      {Variant(-1), kTypeInt, Variant(int16_t{-1})},
      {Variant(65536), kTypeWord, Variant(uint16_t{0})},
      {Variant(65535), kTypeWord, Variant(uint16_t{65535})},
      {Variant(256), kTypeBit, Variant(uint8_t{0})},
      {Variant(2.5), kTypeLong, Variant(2)},
      {Variant(5), kTypeTimer, Variant(5)},
      {Variant(1e39), kTypeTimer, Variant(1e39)},
      {Variant(uint16_t{7}), kTypeNone, Variant(uint16_t{7})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValueToControllerValue(c.value, c.typ), c.pattern)
        << c.value << " typ " << int(c.typ);
  }
  EXPECT_THROW(ValueToControllerValue(Variant(1e10), kTypeLong), RangeError);
  EXPECT_THROW(ValueToControllerValue(Variant(1e39), kTypeReal), OverflowError);
}

// --- the list ------------------------------------------------------------------

ControllerVariablePtr NewVar(const std::string& name, VariableVisibility vis = kVisibilityUser,
                             VariableAccess acc = kReadWrite) {
  // A scalar int of size 2, held by a shared pointer of its own. Two calls with the same name give
  // two different objects, which the tests of IndexOf and FindByName rely on.
  return std::make_shared<ControllerVariable>(name, 0, 2, 1, 0, 0, kScopeGlobal, kTypeInt, vis, acc,
                                              "", Variant());
}

// Add returns the position of the new entry, and Remove returns the position the entry had, or -1
// if it was not there. An index outside the list gives null instead of an error.
TEST(ControllerVariableList, IndexedAccessGivesNullOutsideTheList) {
  ControllerVariableList list;
  EXPECT_EQ(list.GetItem(0), nullptr);
  auto a = NewVar("a");
  auto b = NewVar("b");
  EXPECT_EQ(list.Add(a), 0);
  EXPECT_EQ(list.Add(b), 1);
  EXPECT_EQ(list.GetItem(1), b);
  EXPECT_EQ(list.GetItem(-1), nullptr);
  EXPECT_EQ(list.GetItem(2), nullptr);
  EXPECT_EQ(list.IndexOf(b), 1);
  // The search goes by object and not by name: another variable called "b" is not found.
  EXPECT_EQ(list.IndexOf(NewVar("b")), -1);
  EXPECT_EQ(list.Remove(a), 0);
  EXPECT_EQ(list.Remove(a), -1);
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(a->Name(), "a");  // removed, not freed
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}

// The second "Temp" shows that duplicate names are allowed in the list and that the earlier one
// wins. Letter case and a trailing space both count.
TEST(ControllerVariableList, FindByNameIsExactAndTakesTheFirst) {
  ControllerVariableList list;
  auto first = NewVar("Temp");
  list.Add(NewVar("other"));
  list.Add(first);
  list.Add(NewVar("Temp"));
  EXPECT_EQ(list.FindByName("Temp"), first);
  EXPECT_EQ(list.FindByName("temp"), nullptr);
  EXPECT_EQ(list.FindByName("Temp "), nullptr);
  EXPECT_EQ(list.FindByName(""), nullptr);
}

// A missing result stands for "no names", both for an empty list and for a filter that matches
// nothing, so callers must test has_value before they use it. Names come in list order.
TEST(ControllerVariableList, NameListsAreNullInsteadOfEmpty) {
  ControllerVariableList list;
  EXPECT_FALSE(list.Strings().has_value());
  EXPECT_FALSE(list.GetVarNames({kVisibilityUser}, {kReadWrite, kReadOnly}).has_value());

  list.Add(NewVar("sys", kVisibilitySystem));
  list.Add(NewVar("u1", kVisibilityUser, kReadOnly));
  list.Add(NewVar("hid", kVisibilityHidden));
  list.Add(NewVar("u2", kVisibilityUser, kReadWrite));
  EXPECT_EQ(list.Strings(), (std::vector<std::string>{"sys", "u1", "hid", "u2"}));
  EXPECT_EQ(list.GetVarNames({kVisibilityUser}, {kReadWrite, kReadOnly}),
            (std::vector<std::string>{"u1", "u2"}));
  // A variable must pass both filters: "u1" has an accepted visibility but is read-only, and "hid"
  // is writable but hidden, so "sys" and "u2" remain.
  EXPECT_EQ(list.GetVarNames({kVisibilityUser, kVisibilitySystem}, {kReadWrite}),
            (std::vector<std::string>{"sys", "u2"}));
  // An empty filter set accepts nothing; it does not mean that there is no restriction.
  EXPECT_FALSE(list.GetVarNames({}, {kReadWrite, kReadOnly}).has_value());
  EXPECT_FALSE(list.GetVarNames({kVisibilityUser}, {}).has_value());

  ControllerVariableList system_only;
  system_only.Add(NewVar("sys", kVisibilitySystem));
  EXPECT_FALSE(system_only.GetVarNames({kVisibilityUser}, {kReadWrite, kReadOnly}).has_value());
}

// Letter case is ignored but the whole word must match: "in" and "integer" are not taken for int,
// and a trailing space spoils "global". Unknown words give the none value and not an error. The
// word for kTypeCounterInt is "counterlong"; "counterint" is unknown.
TEST(StrToVarWords, AnyLetterCase) {
  EXPECT_EQ(StrToVarScope("global"), kScopeGlobal);
  EXPECT_EQ(StrToVarScope("GLOBAL"), kScopeGlobal);
  EXPECT_EQ(StrToVarScope("Local"), kScopeLocal);
  EXPECT_EQ(StrToVarScope("rEg"), kScopeReg);
  EXPECT_EQ(StrToVarScope("static"), kScopeNone);
  EXPECT_EQ(StrToVarScope("global "), kScopeNone);
  EXPECT_EQ(StrToVarScope(""), kScopeNone);

  const struct {
    const char* word;
    VariableType typ;
  } types[] = {
      {"bit", kTypeBit},
      {"WORD", kTypeWord},
      {"Int", kTypeInt},
      {"long", kTypeLong},
      {"real", kTypeReal},
      {"timer", kTypeTimer},
      {"counter", kTypeCounter},
      {"const", kTypeConst},
      {"void", kTypeVoid},
      {"TimerBit", kTypeTimerBit},
      {"timerlong", kTypeTimerLong},
      {"counterbit", kTypeCounterBit},
      {"CounterLong", kTypeCounterInt},
      {"counterint", kTypeNone},
      {"float", kTypeNone},
      {"", kTypeNone},
      {"in", kTypeNone},
      {"integer", kTypeNone},
  };
  for (const auto& t : types) EXPECT_EQ(StrToVarTyp(t.word), t.typ) << t.word;
}

// --- allocation text -----------------------------------------------------------

struct ExpectedVar {
  std::string name;
  // Signed, so the hexadecimal text FFFFFFFE is expected as -2.
  int32_t address;
  int32_t flags_vis;  // VariableVisibility
  int32_t access;     // VariableAccess
  // The count written in the line. Elements of an expanded array also carry the full count, not 1.
  int32_t array_count;
  int32_t offset;
  int32_t size;
  VariableType typ;
  std::string description;
};

// One line of allocation text and what loading it alone into an empty list must give.
struct AlcLineCase {
  std::string line;
  // False adds one variable per array element; true adds one variable for the whole array. With a
  // count of 0 that means no variable against one.
  bool single;  // ArraysAsSingleVar
  bool error;
  int count;                       // variables added
  // Left out in the rows that add nothing.
  std::optional<ExpectedVar> var;  // fields every added variable shares
};

// Scope is compared with global outright because lines of local or reg scope add no variable. The
// array index is left to the caller, since it differs between the elements of one array.
void ExpectVar(const ControllerVariable& v, const ExpectedVar& e) {
  EXPECT_EQ(v.Name(), e.name);
  EXPECT_EQ(v.Address(), e.address);
  EXPECT_EQ(v.Visibility(), e.flags_vis);
  EXPECT_EQ(v.AccessType(), e.access);
  EXPECT_EQ(v.ArrayCount(), e.array_count);
  EXPECT_EQ(v.Offset(), e.offset);
  EXPECT_EQ(v.Size(), e.size);
  EXPECT_EQ(v.Scope(), kScopeGlobal);
  EXPECT_EQ(v.Typ(), e.typ);
  EXPECT_EQ(v.Description(), e.description);
  EXPECT_EQ(v.ControllerValue(), 0);
  EXPECT_FALSE(v.WriteReq());
}

// Address and flags are hexadecimal without a prefix; count, offset and size are decimal unless $
// or 0x marks them, so $10 is 16. In flags, 2 goes with user visibility and 1 with read-only, and
// higher bits have no effect: fc reads like 0. The value -1 is an error in all five number fields,
// also when spelled FFFFFFFF, while an offset of -2 or a count of -5 is accepted. Only spaces
// separate fields, and a line without a space is ignored, which is why "zzz" passes but "zzz "
// fails.
TEST(AlcParser, LineTable) {
  const AlcLineCase cases[] = {
      {"0100 2 1 0 2 global int level Tank level", false, false, 1,
       ExpectedVar{"level", 256, kVisibilityUser, kReadWrite, 1, 0, 2, kTypeInt, "Tank level"}},
      {"0200 3 4 0 4 GLOBAL Real temps", false, false, 4,
       ExpectedVar{"temps", 512, kVisibilityUser, kReadOnly, 4, 0, 4, kTypeReal, ""}},
      {"0200 3 4 0 4 global real temps", true, false, 1,
       ExpectedVar{"temps", 512, kVisibilityUser, kReadOnly, 4, 0, 4, kTypeReal, ""}},
      {"0300 0 0 0 1 global bit flags", false, false, 0, std::nullopt},
      {"0300 0 0 0 1 global bit flags", true, false, 1,
       ExpectedVar{"flags", 0x300, kVisibilitySystem, kReadWrite, 0, 0, 1, kTypeBit, ""}},
      {"0300 0 -5 0 1 global bit flags", false, false, 0, std::nullopt},
      {"0010 0 1 0 2 local int tmp", false, false, 0, std::nullopt},
      {"0010 0 1 0 2 reg int tmp", false, false, 0, std::nullopt},
      {"0000 0 1 0 2 global const K1", false, false, 0, std::nullopt},
      {";CPU Vemta-2 7", false, false, 0, std::nullopt},
      {";CPU anything at all", false, false, 0, std::nullopt},
      {";Addr Flags Count Offset Size Scope Type Name", false, false, 0, std::nullopt},
      {"", false, false, 0, std::nullopt},
      {" \t  ", false, false, 0, std::nullopt},
      {"word", false, false, 0, std::nullopt},
      {"zzz", false, false, 0, std::nullopt},
      {"0100\t2\t1\t0\t2\tglobal\tint\tx\tdesc", false, false, 0, std::nullopt},
      {"abc ", false, true, 0, std::nullopt},
      {"zzz ", false, true, 0, std::nullopt},
      {"; some remark", false, true, 0, std::nullopt},
      {";cpu Vemta-2 7", false, true, 0, std::nullopt},
      {"0100 2 1 0 2 global int", false, true, 0, std::nullopt},
      {"0100 2 1 0 2 global int ", false, true, 0, std::nullopt},
      {"0100 2 1 0 2 global", false, true, 0, std::nullopt},
      {"0100 2", false, true, 0, std::nullopt},
      {"0100 2 1 0 2 global float x", false, true, 0, std::nullopt},
      {"0100 2 1 0 2 static int x", false, true, 0, std::nullopt},
      {"0100 2 -1 0 2 global int x", false, true, 0, std::nullopt},
      {"0100 2 1 -1 2 global int x", false, true, 0, std::nullopt},
      {"0100 2 1 0 $FFFFFFFF global int x", false, true, 0, std::nullopt},
      {"FFFFFFFF 2 1 0 2 global int x", false, true, 0, std::nullopt},
      {"0100 FFFFFFFF 1 0 2 global int x", false, true, 0, std::nullopt},
      {"100000000 2 1 0 2 global int x", false, true, 0, std::nullopt},
      {"0100 -2 1 0 2 global int x", false, true, 0, std::nullopt},
      {"0x100 2 1 0 2 global int x", false, true, 0, std::nullopt},
      {"$100 2 1 0 2 global int x", false, true, 0, std::nullopt},
      {"0100 2 1.0 0 2 global int x", false, true, 0, std::nullopt},
      {"0100\t2 1 0 2 global int x", false, true, 0, std::nullopt},
      {"0100 2 $10 0 2 global int x", false, false, 16,
       ExpectedVar{"x", 256, kVisibilityUser, kReadWrite, 16, 0, 2, kTypeInt, ""}},
      {"FFFFFFFE fc 1 -2 0x4 global long x", false, false, 1,
       ExpectedVar{"x", -2, kVisibilitySystem, kReadWrite, 1, -2, 4, kTypeLong, ""}},
      {"ff FF 1 0 4 global long x", false, false, 1,
       ExpectedVar{"x", 255, kVisibilityUser, kReadOnly, 1, 0, 4, kTypeLong, ""}},
      {"  0100   2  1 0 2   global   int   level    Tank \t level \t ", false, false, 1,
       ExpectedVar{"level", 256, kVisibilityUser, kReadWrite, 1, 0, 2, kTypeInt, "Tank \t level"}},
      {"0100 2 1 0 2 global int x\t", false, false, 1,
       ExpectedVar{"x", 256, kVisibilityUser, kReadWrite, 1, 0, 2, kTypeInt, ""}},
      {"0100 2 1 0 2 global int a[1].b\xC3\xBC rest", false, false, 1,
       ExpectedVar{"a[1].b\xC3\xBC", 256, kVisibilityUser, kReadWrite, 1, 0, 2, kTypeInt, "rest"}},
      {"0100 2 1 0 2 global counterlong c", false, false, 1,
       ExpectedVar{"c", 256, kVisibilityUser, kReadWrite, 1, 0, 2, kTypeCounterInt, ""}},
      {"0100 2 1 0 2 global void c", false, false, 1,
       ExpectedVar{"c", 256, kVisibilityUser, kReadWrite, 1, 0, 2, kTypeVoid, ""}},
  };
  for (const auto& c : cases) {
    // PrintToString shows tabs and other unprintable characters as escapes, so rows that differ
    // only in white space can be told apart in a failure message.
    SCOPED_TRACE(testing::PrintToString(c.line) + (c.single ? " single" : ""));
    ControllerVariableList list;
    if (c.error) {
      // With -1 as the second argument parsing begins at the first line, so a row needs no start
      // mark before it.
      EXPECT_THROW(list.LoadFromStr(std::vector<std::string>{c.line}, -1, c.single), AlcParseError);
      EXPECT_EQ(list.Count(), 0);
      continue;
    }
    EXPECT_NO_THROW(list.LoadFromStr(std::vector<std::string>{c.line}, -1, c.single));
    // Has to be an assertion that ends the test: with a wrong count the loop below could read the
    // expected variable of a row that has none.
    ASSERT_EQ(list.Count(), c.count);
    for (int i = 0; i < list.Count(); ++i) {
      SCOPED_TRACE(i);
      ExpectVar(*list[i], *c.var);
      // Elements are added in index order from 0, and an array kept as a single variable has index
      // 0.
      EXPECT_EQ(list[i]->ArrayIndex(), i);
    }
  }
}

// The elements share the base address 0x200 = 512 and differ in their index, so with a size of 4
// the real addresses are 512, 516, 520 and 524.
TEST(AlcParser, ExpandedArrayElementsHaveTheirOwnAddresses) {
  ControllerVariableList list;
  list.LoadFromStr(std::vector<std::string>{"0200 3 4 0 4 GLOBAL Real temps"}, -1, false);
  ASSERT_EQ(list.Count(), 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(list[i]->RealAddress(), 512 + 4 * i);
}

// Text with unparsable lines before the start mark, good lines after it, then a bad line followed
// by a good one. The tests expect these exact positions in error messages, so a line inserted here
// shifts them.
std::vector<std::string> RegionText() {
  return {
      "garbage before the mark",     // 0
      "; more garbage",              // 1
      ";CPU Vemta-2 program",        // 2: starts the region, is itself skipped
      ";Addr Flags",                 // 3
      "0100 2 1 0 2 global int a",   // 4
      "0102 2 2 0 2 global int b",   // 5
      "",                            // 6
      "0106 2 1 0 2 global nope c",  // 7: bad
      "0108 2 1 0 2 global int d",   // 8: never read
  };
}

// The reported line number counts from 0 at the start of the text and not from the start mark.
// With -1 the mark is not waited for, so the first line of garbage already fails.
TEST(AlcParser, ParsesOnlyFromTheStartMarkUnlessNadIsMinusOne) {
  ControllerVariableList list;
  try {
    list.LoadFromStr(RegionText(), 5, false);
    FAIL() << "no error";
  } catch (const AlcParseError& e) {
    EXPECT_STREQ(e.what(), "Error parsing ALC data on line 7");
    EXPECT_EQ(e.Line(), 7);
  }
  // Variables from the lines before the bad one stay.
  EXPECT_EQ(list.Strings(), (std::vector<std::string>{"a", "b", "b"}));

  ControllerVariableList all;
  try {
    all.LoadFromStr(RegionText(), -1, false);
    FAIL() << "no error";
  } catch (const AlcParseError& e) {
    EXPECT_STREQ(e.what(), "Error parsing ALC data on line 0");
  }
  EXPECT_EQ(all.Count(), 0);
}

// The mark is the last line here, so the good and the bad line before it are both passed over and
// nothing follows to be parsed.
TEST(AlcParser, TextWithoutStartMarkGivesNothing) {
  ControllerVariableList list;
  const std::vector<std::string> text = {"0100 2 1 0 2 global int a", "bad line !", ";CPU Vemta-2"};
  EXPECT_NO_THROW(list.LoadFromStr(text, 5, false));
  EXPECT_EQ(list.Count(), 0);
}

// The number passed in, 1000, does not match the 7 in the mark, and parsing still starts there.
TEST(AlcParser, StartMarkLineWithDigitIsSkippedAndStarts) {
  ControllerVariableList list;
  list.LoadFromStr(std::vector<std::string>{";CPU Vemta-2 7", "0100 2 1 0 2 global int a"}, 1000,
                   false);
  EXPECT_EQ(list.Strings(), (std::vector<std::string>{"a"}));
}

// Loading does not clear the list or refuse names it already has; a caller who wants a fresh load
// must call Clear first.
TEST(AlcParser, LoadingTwiceAppends) {
  ControllerVariableList list;
  const std::vector<std::string> text = {"0100 2 1 0 2 global int a", "0102 2 1 0 2 global int b"};
  list.LoadFromStr(text, -1, false);
  list.LoadFromStr(text, -1, false);
  EXPECT_EQ(list.Strings(), (std::vector<std::string>{"a", "b", "a", "b"}));
}

// The limit covers the whole list and not one load: 16 variables and then 4 reach 20 exactly,
// which is allowed, and one more is refused. A refused line adds nothing.
TEST(AlcParser, RefusesALineThatWouldExceedMaxCount) {
  ControllerVariableList list;
  list.SetMaxCount(20);
  list.LoadFromStr(std::vector<std::string>{"0100 2 $10 0 2 global int x"}, -1, false);
  EXPECT_EQ(list.Count(), 16);
  list.LoadFromStr(std::vector<std::string>{"0100 2 4 0 2 global int y"}, -1, false);
  EXPECT_EQ(list.Count(), 20);
  EXPECT_THROW(list.LoadFromStr(std::vector<std::string>{"0100 2 1 0 2 global int z"}, -1, false),
               AlcParseError);
  EXPECT_EQ(list.Count(), 20);

  // A hostile array count fails at once instead of exhausting memory.
  ControllerVariableList big;
  // This list never had SetMaxCount called, so a limit applies by default as well. The count of
  // 2147483647 is refused before the first element is added.
  EXPECT_THROW(
      big.LoadFromStr(std::vector<std::string>{"0100 2 $7FFFFFFF 0 2 global int x"}, -1, false),
      AlcParseError);
  EXPECT_EQ(big.Count(), 0);
}

// Mixes line ends on purpose: CR LF after the first lines and a lone CR after the last. The header
// stands before the start mark and would be an error if it were parsed.
const char kAlcText[] =
    "header\r\n;CPU Vemta-2 x\r\n0100 2 1 0 2 global int a\r\n0102 2 2 0 2 global int b\r";

TEST(AlcParser, LoadFromStreamReadsFromThePositionToTheEnd) {
  std::istringstream in(std::string("skip this|") + kAlcText);
  // The text "skip this|" is 10 characters long, so reading starts at the header.
  in.seekg(10);
  ControllerVariableList list;
  list.LoadFromStream(in, 1000);
  EXPECT_EQ(list.Strings(), (std::vector<std::string>{"a", "b", "b"}));
}

TEST(AlcParser, LoadFromStreamDecodesUtf16) {
  // The byte order mark for little-endian UTF-16. The loop then writes each ASCII character as its
  // own byte followed by a zero byte.
  std::string utf16 = "\xFF\xFE";
  // "grüß" in UTF-16LE, the rest ASCII.
  for (char c : std::string("0100 2 1 0 2 global int gr")) {
    utf16 += c;
    utf16 += '\0';
  }
  // The length is given because the literal contains zero bytes, at the first of which a plain C
  // string would end.
  utf16 += std::string("\xFC\0\xDF\0\n\0", 6);
  std::istringstream in(utf16);
  ControllerVariableList list;
  list.LoadFromStream(in, -1);
  // Names are kept as UTF-8, so the two non-ASCII letters become two bytes each.
  EXPECT_EQ(list.Strings(), (std::vector<std::string>{"gr\xC3\xBC\xC3\x9F"}));

  std::istringstream be(std::string("\xFE\xFF\0a\0 ", 6));
  ControllerVariableList bad;
  EXPECT_THROW(bad.LoadFromStream(be, -1), AlcParseError);  // "a " read as an address line
}

TEST(AlcParser, LoadFromFile) {
  // The process id in the folder name keeps test runs going on at the same time out of each
  // other's files.
  const auto dir =
      std::filesystem::temp_directory_path() / ("vnl_alc_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "alc.txt";
  {
    // The stream lives in a block of its own, so it is flushed and closed before the loader opens
    // the file. Binary mode keeps the mixed line ends as written.
    std::ofstream out(path, std::ios::binary);
    // A UTF-8 byte order mark goes first; the loader must cope with it and still find the start
    // mark.
    out << "\xEF\xBB\xBF" << kAlcText;
  }
  ControllerVariableList list;
  list.LoadFromFile(path.string(), 7);
  EXPECT_EQ(list.Strings(), (std::vector<std::string>{"a", "b", "b"}));

  ControllerVariableList missing;
  try {
    missing.LoadFromFile((dir / "nope.txt").string(), -1);
    FAIL() << "no error";
  } catch (const FileError& e) {
    // Only the file name is looked for in the message, so the rest of the wording may change.
    EXPECT_NE(std::string(e.what()).find("nope.txt"), std::string::npos);
  }
  // A folder exists, so a check for existence alone would not catch it; it has to be reported as a
  // FileError too and not read as empty text.
  EXPECT_THROW(missing.LoadFromFile(dir.string(), -1), FileError);  // a folder
  std::filesystem::remove_all(dir);
}

}  // namespace
