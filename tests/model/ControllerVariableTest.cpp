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

TVemtaVar MakeVar(TVemtaVarTyp typ) {
  return TVemtaVar("v", 0, 4, 1, 0, 0, vsGlobal, typ, vvUser, vaReadWrite, "", Variant());
}

// --- value conversions -------------------------------------------------------

enum Op { SetRaw, SetTyped };

struct ConversionCase {
  const char* what;
  TVemtaVarTyp typ;
  Op op;
  Variant input;  // for SetRaw an Integer holding the pattern
  Variant value;  // what reading Value gives afterwards (kind included)
  int32_t vemtaValue;
  double valueFloat;
};

TEST(TVemtaVar, ConvertsBetweenTypedValueAndRawPattern) {
  const ConversionCase cases[] = {
      {"int raw FFFF", vtInt, SetRaw, Variant(0xFFFF), Variant(int16_t{-1}), -1, -1.0},
      {"int value 40000", vtInt, SetTyped, Variant(40000), Variant(int16_t{-25536}), -25536,
       -25536.0},
      {"int value -32768", vtInt, SetTyped, Variant(-32768), Variant(int16_t{-32768}), -32768,
       -32768.0},
      {"word raw FFFF", vtWord, SetRaw, Variant(0xFFFF), Variant(uint16_t{65535}), 65535, 65535.0},
      {"word value 70000", vtWord, SetTyped, Variant(70000), Variant(uint16_t{4464}), 4464, 4464.0},
      {"word raw high bits", vtWord, SetRaw, Variant(0x12345678), Variant(uint16_t{0x5678}), 0x5678,
       0x5678},
      {"bit raw 1FF", vtBit, SetRaw, Variant(0x1FF), Variant(uint8_t{255}), 255, 255.0},
      {"bit value 2", vtBit, SetTyped, Variant(2), Variant(uint8_t{2}), 2, 2.0},
      {"bit value -1", vtBit, SetTyped, Variant(-1), Variant(uint8_t{255}), 255, 255.0},
      {"long value 2.5", vtLong, SetTyped, Variant(2.5), Variant(2), 2, 2.0},
      {"long value 3.5", vtLong, SetTyped, Variant(3.5), Variant(4), 4, 4.0},
      {"long value -2.5", vtLong, SetTyped, Variant(-2.5), Variant(-2), -2, -2.0},
      {"long value byte", vtLong, SetTyped, Variant(uint8_t{200}), Variant(200), 200, 200.0},
      {"long raw min", vtLong, SetRaw, Variant(-2147483647 - 1), Variant(-2147483647 - 1),
       -2147483647 - 1, -2147483648.0},
      {"real raw 1.0", vtReal, SetRaw, Variant(0x3F800000), Variant(1.0), 1065353216, 1.0},
      {"real value 0.1", vtReal, SetTyped, Variant(0.1), Variant(static_cast<double>(0.1f)),
       1036831949, 0.100000001490116119384765625},
      {"real value 1e10", vtReal, SetTyped, Variant(1e10), Variant(1e10), 0x501502F9, 1e10},
      {"real value int", vtReal, SetTyped, Variant(int16_t{-3}), Variant(-3.0),
       static_cast<int32_t>(0xC0400000), -3.0},
      {"timer raw 7", vtTimer, SetRaw, Variant(7), Variant(7), 0, 7.0},
      {"timer value 5", vtTimer, SetTyped, Variant(5), Variant(5), 0, 5.0},
      {"counter raw -3", vtCounter, SetRaw, Variant(-3), Variant(-3), 0, -3.0},
      {"none raw 9", vtNone, SetRaw, Variant(9), Variant(9), 0, 9.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TVemtaVar v = MakeVar(c.typ);
    if (c.op == SetRaw) {
      v.SetVemtaValue(c.input.ToInt32());
    } else {
      v.SetValue(c.input);
    }
    EXPECT_EQ(v.Value(), c.value);
    EXPECT_EQ(v.VemtaValue(), c.vemtaValue);
    EXPECT_EQ(v.ValueInt(), c.vemtaValue);
    EXPECT_EQ(v.ValueFloat(), c.valueFloat);
  }
}

struct FailingCase {
  const char* what;
  TVemtaVarTyp typ;
  Variant input;
  bool overflow;  // EOverflow, else ERangeError
};

TEST(TVemtaVar, FailedConversionLeavesVariableAndFlagsUnchanged) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const FailingCase cases[] = {
      {"long 1e10", vtLong, Variant(1e10), false},
      {"long 2147483647.5", vtLong, Variant(2147483647.5), false},
      {"int NaN", vtInt, Variant(nan), false},
      {"bit 1e10", vtBit, Variant(1e10), false},
      {"timer 1e10", vtTimer, Variant(1e10), false},
      {"real 1e39", vtReal, Variant(1e39), true},
      {"real -1e39", vtReal, Variant(-1e39), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TVemtaVar v = MakeVar(c.typ);
    v.SetVemtaValue(c.typ == vtReal ? 0x3F800000 : 7);
    const Variant before = v.Value();
    const int32_t rawBefore = v.VemtaValue();
    if (c.overflow) {
      EXPECT_THROW(v.ValueForPLC(c.input), EOverflow);
    } else {
      EXPECT_THROW(v.ValueForPLC(c.input), ERangeError);
    }
    EXPECT_EQ(v.Value(), before);
    EXPECT_EQ(v.VemtaValue(), rawBefore);
    EXPECT_FALSE(v.WriteReq());
    EXPECT_FALSE(v.DiscardNextRead());
  }
}

TEST(TVemtaVar, RealTakesInfinityAndNaNWithoutError) {
  TVemtaVar v = MakeVar(vtReal);
  v.SetValue(Variant(std::numeric_limits<double>::infinity()));
  EXPECT_EQ(v.VemtaValue(), 0x7F800000);
  v.SetValue(Variant(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_TRUE(std::isnan(v.ValueFloat()));
}

TEST(TVemtaVar, ValueForPLCMarksForWriting) {
  TVemtaVar v = MakeVar(vtWord);
  v.ValueForPLC(Variant(12));
  EXPECT_EQ(v.VemtaValue(), 12);
  EXPECT_TRUE(v.WriteReq());
  EXPECT_TRUE(v.DiscardNextRead());
}

TEST(TVemtaVar, DefaultAndFullConstructors) {
  TVemtaVar d;
  EXPECT_EQ(d.Typ(), vtNone);
  EXPECT_EQ(d.Visibility(), vvSystem);
  EXPECT_EQ(d.AccessType(), vaReadWrite);
  EXPECT_EQ(d.Scope(), vsNone);
  EXPECT_EQ(d.Name(), "");
  EXPECT_EQ(d.Address(), 0);
  EXPECT_EQ(d.ArrayCount(), 0);
  EXPECT_EQ(d.VemtaValue(), 0);
  EXPECT_EQ(d.ValueFloat(), 0.0);
  EXPECT_FALSE(d.WriteReq());
  EXPECT_FALSE(d.DiscardNextRead());

  TVemtaVar v("temps", 0x200, 4, 8, 3, 16, vsGlobal, vtReal, vvUser, vaReadOnly, "Temps",
              Variant(2.0));
  EXPECT_EQ(v.Name(), "temps");
  EXPECT_EQ(v.Address(), 0x200);
  EXPECT_EQ(v.Size(), 4);
  EXPECT_EQ(v.ArrayCount(), 8);
  EXPECT_EQ(v.ArrayIndex(), 3);
  EXPECT_EQ(v.Offset(), 16);
  EXPECT_EQ(v.Scope(), vsGlobal);
  EXPECT_EQ(v.Typ(), vtReal);
  EXPECT_EQ(v.Visibility(), vvUser);
  EXPECT_EQ(v.AccessType(), vaReadOnly);
  EXPECT_EQ(v.Description(), "Temps");
  // The typed value is stored, the raw pattern starts at 0; each read derives
  // from the other form.
  EXPECT_EQ(v.Value(), Variant(0.0));
  EXPECT_EQ(v.VemtaValue(), 0x40000000);
}

TEST(TVemtaVar, RealAddress) {
  TVemtaVar arr("a", 100, 2, 10, 3, 0, vsGlobal, vtInt, vvUser, vaReadWrite, "", Variant());
  EXPECT_TRUE(arr.IsArray());
  EXPECT_EQ(arr.RealAddress(), 106);
  TVemtaVar plain("a", 100, 2, 1, 3, 0, vsGlobal, vtInt, vvUser, vaReadWrite, "", Variant());
  EXPECT_FALSE(plain.IsArray());
  EXPECT_EQ(plain.RealAddress(), 100);
  TVemtaVar withOffset("a", 100, 4, 4, 2, 8, vsGlobal, vtLong, vvUser, vaReadWrite, "", Variant());
  EXPECT_EQ(withOffset.RealAddress(), 116);
  // 32-bit arithmetic wraps.
  TVemtaVar top("a", 0x7FFFFFFF, 4, 4, 1, 1, vsGlobal, vtLong, vvUser, vaReadWrite, "", Variant());
  EXPECT_EQ(top.RealAddress(), static_cast<int32_t>(0x80000004u));
}

TEST(TVemtaVar, AssignCopiesEverythingAndTheDerivedValue) {
  TVemtaVar src("x", 10, 2, 3, 2, 4, vsGlobal, vtInt, vvUser, vaReadOnly, "d", Variant());
  src.SetVemtaValue(0xFFFF);
  src.SetWriteReq(true);
  src.SetDiscardNextRead(true);
  TVemtaVar copy;
  copy.Assign(&src);
  EXPECT_EQ(copy.Value(), Variant(int16_t{-1}));
  EXPECT_EQ(copy.VemtaValue(), -1);
  EXPECT_EQ(copy.Name(), "x");
  EXPECT_EQ(copy.Description(), "d");
  EXPECT_EQ(copy.Address(), 10);
  EXPECT_EQ(copy.Size(), 2);
  EXPECT_EQ(copy.ArrayCount(), 3);
  EXPECT_EQ(copy.ArrayIndex(), 2);
  EXPECT_EQ(copy.Offset(), 4);
  EXPECT_EQ(copy.Typ(), vtInt);
  EXPECT_EQ(copy.Scope(), vsGlobal);
  EXPECT_EQ(copy.Visibility(), vvUser);
  EXPECT_EQ(copy.AccessType(), vaReadOnly);
  EXPECT_TRUE(copy.WriteReq());
  EXPECT_TRUE(copy.DiscardNextRead());

  copy.Assign(nullptr);
  EXPECT_EQ(copy.Name(), "x");
}

struct RawPatternCase {
  Variant value;
  TVemtaVarTyp typ;
  Variant pattern;
};

TEST(ValueToVemtaValue, GivesThePatternOfEachType) {
  const RawPatternCase cases[] = {
      {Variant(1.0), vtReal, Variant(1065353216)},
      {Variant(-1), vtInt, Variant(int16_t{-1})},
      {Variant(65536), vtWord, Variant(uint16_t{0})},
      {Variant(65535), vtWord, Variant(uint16_t{65535})},
      {Variant(256), vtBit, Variant(uint8_t{0})},
      {Variant(2.5), vtLong, Variant(2)},
      {Variant(5), vtTimer, Variant(5)},
      {Variant(1e39), vtTimer, Variant(1e39)},
      {Variant(uint16_t{7}), vtNone, Variant(uint16_t{7})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValueToVemtaValue(c.value, c.typ), c.pattern) << c.value << " typ " << int(c.typ);
  }
  EXPECT_THROW(ValueToVemtaValue(Variant(1e10), vtLong), ERangeError);
  EXPECT_THROW(ValueToVemtaValue(Variant(1e39), vtReal), EOverflow);
}

// --- the list ------------------------------------------------------------------

TVemtaVarPtr NewVar(const std::string& name, TVemtaVarVisibility vis = vvUser,
                    TVemtaVarAccessType acc = vaReadWrite) {
  return std::make_shared<TVemtaVar>(name, 0, 2, 1, 0, 0, vsGlobal, vtInt, vis, acc, "", Variant());
}

TEST(TVemtaVarList, IndexedAccessGivesNullOutsideTheList) {
  TVemtaVarList list;
  EXPECT_EQ(list.GetItem(0), nullptr);
  auto a = NewVar("a");
  auto b = NewVar("b");
  EXPECT_EQ(list.Add(a), 0);
  EXPECT_EQ(list.Add(b), 1);
  EXPECT_EQ(list.GetItem(1), b);
  EXPECT_EQ(list.GetItem(-1), nullptr);
  EXPECT_EQ(list.GetItem(2), nullptr);
  EXPECT_EQ(list.IndexOf(b), 1);
  EXPECT_EQ(list.IndexOf(NewVar("b")), -1);
  EXPECT_EQ(list.Remove(a), 0);
  EXPECT_EQ(list.Remove(a), -1);
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(a->Name(), "a");  // removed, not freed
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}

TEST(TVemtaVarList, FindByNameIsExactAndTakesTheFirst) {
  TVemtaVarList list;
  auto first = NewVar("Temp");
  list.Add(NewVar("other"));
  list.Add(first);
  list.Add(NewVar("Temp"));
  EXPECT_EQ(list.FindByName("Temp"), first);
  EXPECT_EQ(list.FindByName("temp"), nullptr);
  EXPECT_EQ(list.FindByName("Temp "), nullptr);
  EXPECT_EQ(list.FindByName(""), nullptr);
}

TEST(TVemtaVarList, NameListsAreNullInsteadOfEmpty) {
  TVemtaVarList list;
  EXPECT_FALSE(list.Strings().has_value());
  EXPECT_FALSE(list.GetVarNames({vvUser}, {vaReadWrite, vaReadOnly}).has_value());

  list.Add(NewVar("sys", vvSystem));
  list.Add(NewVar("u1", vvUser, vaReadOnly));
  list.Add(NewVar("hid", vvHidden));
  list.Add(NewVar("u2", vvUser, vaReadWrite));
  EXPECT_EQ(list.Strings(), (std::vector<std::string>{"sys", "u1", "hid", "u2"}));
  EXPECT_EQ(list.GetVarNames({vvUser}, {vaReadWrite, vaReadOnly}),
            (std::vector<std::string>{"u1", "u2"}));
  EXPECT_EQ(list.GetVarNames({vvUser, vvSystem}, {vaReadWrite}),
            (std::vector<std::string>{"sys", "u2"}));
  EXPECT_FALSE(list.GetVarNames({}, {vaReadWrite, vaReadOnly}).has_value());
  EXPECT_FALSE(list.GetVarNames({vvUser}, {}).has_value());

  TVemtaVarList systemOnly;
  systemOnly.Add(NewVar("sys", vvSystem));
  EXPECT_FALSE(systemOnly.GetVarNames({vvUser}, {vaReadWrite, vaReadOnly}).has_value());
}

TEST(StrToVarWords, AnyLetterCase) {
  EXPECT_EQ(StrToVarScope("global"), vsGlobal);
  EXPECT_EQ(StrToVarScope("GLOBAL"), vsGlobal);
  EXPECT_EQ(StrToVarScope("Local"), vsLocal);
  EXPECT_EQ(StrToVarScope("rEg"), vsReg);
  EXPECT_EQ(StrToVarScope("static"), vsNone);
  EXPECT_EQ(StrToVarScope("global "), vsNone);
  EXPECT_EQ(StrToVarScope(""), vsNone);

  const struct {
    const char* word;
    TVemtaVarTyp typ;
  } types[] = {
      {"bit", vtBit},
      {"WORD", vtWord},
      {"Int", vtInt},
      {"long", vtLong},
      {"real", vtReal},
      {"timer", vtTimer},
      {"counter", vtCounter},
      {"const", vtConst},
      {"void", vtVoid},
      {"TimerBit", vtTimerBit},
      {"timerlong", vtTimerLong},
      {"counterbit", vtCounterBit},
      {"CounterLong", vtCounterInt},
      {"counterint", vtNone},
      {"float", vtNone},
      {"", vtNone},
      {"in", vtNone},
      {"integer", vtNone},
  };
  for (const auto& t : types) EXPECT_EQ(StrToVarTyp(t.word), t.typ) << t.word;
}

// --- allocation text -----------------------------------------------------------

struct ExpectedVar {
  std::string name;
  int32_t address;
  int32_t flagsVis;  // TVemtaVarVisibility
  int32_t access;    // TVemtaVarAccessType
  int32_t arrayCount;
  int32_t offset;
  int32_t size;
  TVemtaVarTyp typ;
  std::string description;
};

struct AlcLineCase {
  std::string line;
  bool single;  // ArraysAsSingleVar
  bool error;
  int count;                       // variables added
  std::optional<ExpectedVar> var;  // fields every added variable shares
};

void ExpectVar(const TVemtaVar& v, const ExpectedVar& e) {
  EXPECT_EQ(v.Name(), e.name);
  EXPECT_EQ(v.Address(), e.address);
  EXPECT_EQ(v.Visibility(), e.flagsVis);
  EXPECT_EQ(v.AccessType(), e.access);
  EXPECT_EQ(v.ArrayCount(), e.arrayCount);
  EXPECT_EQ(v.Offset(), e.offset);
  EXPECT_EQ(v.Size(), e.size);
  EXPECT_EQ(v.Scope(), vsGlobal);
  EXPECT_EQ(v.Typ(), e.typ);
  EXPECT_EQ(v.Description(), e.description);
  EXPECT_EQ(v.VemtaValue(), 0);
  EXPECT_FALSE(v.WriteReq());
}

TEST(AlcParser, LineTable) {
  const AlcLineCase cases[] = {
      {"0100 2 1 0 2 global int level Tank level", false, false, 1,
       ExpectedVar{"level", 256, vvUser, vaReadWrite, 1, 0, 2, vtInt, "Tank level"}},
      {"0200 3 4 0 4 GLOBAL Real temps", false, false, 4,
       ExpectedVar{"temps", 512, vvUser, vaReadOnly, 4, 0, 4, vtReal, ""}},
      {"0200 3 4 0 4 global real temps", true, false, 1,
       ExpectedVar{"temps", 512, vvUser, vaReadOnly, 4, 0, 4, vtReal, ""}},
      {"0300 0 0 0 1 global bit flags", false, false, 0, std::nullopt},
      {"0300 0 0 0 1 global bit flags", true, false, 1,
       ExpectedVar{"flags", 0x300, vvSystem, vaReadWrite, 0, 0, 1, vtBit, ""}},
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
       ExpectedVar{"x", 256, vvUser, vaReadWrite, 16, 0, 2, vtInt, ""}},
      {"FFFFFFFE fc 1 -2 0x4 global long x", false, false, 1,
       ExpectedVar{"x", -2, vvSystem, vaReadWrite, 1, -2, 4, vtLong, ""}},
      {"ff FF 1 0 4 global long x", false, false, 1,
       ExpectedVar{"x", 255, vvUser, vaReadOnly, 1, 0, 4, vtLong, ""}},
      {"  0100   2  1 0 2   global   int   level    Tank \t level \t ", false, false, 1,
       ExpectedVar{"level", 256, vvUser, vaReadWrite, 1, 0, 2, vtInt, "Tank \t level"}},
      {"0100 2 1 0 2 global int x\t", false, false, 1,
       ExpectedVar{"x", 256, vvUser, vaReadWrite, 1, 0, 2, vtInt, ""}},
      {"0100 2 1 0 2 global int a[1].b\xC3\xBC rest", false, false, 1,
       ExpectedVar{"a[1].b\xC3\xBC", 256, vvUser, vaReadWrite, 1, 0, 2, vtInt, "rest"}},
      {"0100 2 1 0 2 global counterlong c", false, false, 1,
       ExpectedVar{"c", 256, vvUser, vaReadWrite, 1, 0, 2, vtCounterInt, ""}},
      {"0100 2 1 0 2 global void c", false, false, 1,
       ExpectedVar{"c", 256, vvUser, vaReadWrite, 1, 0, 2, vtVoid, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.line) + (c.single ? " single" : ""));
    TVemtaVarList list;
    if (c.error) {
      EXPECT_THROW(list.LoadFromStr(std::vector<std::string>{c.line}, -1, c.single),
                   EAlcParseError);
      EXPECT_EQ(list.Count(), 0);
      continue;
    }
    EXPECT_NO_THROW(list.LoadFromStr(std::vector<std::string>{c.line}, -1, c.single));
    ASSERT_EQ(list.Count(), c.count);
    for (int i = 0; i < list.Count(); ++i) {
      SCOPED_TRACE(i);
      ExpectVar(*list[i], *c.var);
      EXPECT_EQ(list[i]->ArrayIndex(), i);
    }
  }
}

TEST(AlcParser, ExpandedArrayElementsHaveTheirOwnAddresses) {
  TVemtaVarList list;
  list.LoadFromStr(std::vector<std::string>{"0200 3 4 0 4 GLOBAL Real temps"}, -1, false);
  ASSERT_EQ(list.Count(), 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(list[i]->RealAddress(), 512 + 4 * i);
}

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

TEST(AlcParser, ParsesOnlyFromTheStartMarkUnlessNadIsMinusOne) {
  TVemtaVarList list;
  try {
    list.LoadFromStr(RegionText(), 5, false);
    FAIL() << "no error";
  } catch (const EAlcParseError& e) {
    EXPECT_STREQ(e.what(), "Error parsing ALC data on line 7");
    EXPECT_EQ(e.Line(), 7);
  }
  // Variables from the lines before the bad one stay.
  EXPECT_EQ(list.Strings(), (std::vector<std::string>{"a", "b", "b"}));

  TVemtaVarList all;
  try {
    all.LoadFromStr(RegionText(), -1, false);
    FAIL() << "no error";
  } catch (const EAlcParseError& e) {
    EXPECT_STREQ(e.what(), "Error parsing ALC data on line 0");
  }
  EXPECT_EQ(all.Count(), 0);
}

TEST(AlcParser, TextWithoutStartMarkGivesNothing) {
  TVemtaVarList list;
  const std::vector<std::string> text = {"0100 2 1 0 2 global int a", "bad line !", ";CPU Vemta-2"};
  EXPECT_NO_THROW(list.LoadFromStr(text, 5, false));
  EXPECT_EQ(list.Count(), 0);
}

TEST(AlcParser, StartMarkLineWithDigitIsSkippedAndStarts) {
  TVemtaVarList list;
  list.LoadFromStr(std::vector<std::string>{";CPU Vemta-2 7", "0100 2 1 0 2 global int a"}, 1000,
                   false);
  EXPECT_EQ(list.Strings(), (std::vector<std::string>{"a"}));
}

TEST(AlcParser, LoadingTwiceAppends) {
  TVemtaVarList list;
  const std::vector<std::string> text = {"0100 2 1 0 2 global int a", "0102 2 1 0 2 global int b"};
  list.LoadFromStr(text, -1, false);
  list.LoadFromStr(text, -1, false);
  EXPECT_EQ(list.Strings(), (std::vector<std::string>{"a", "b", "a", "b"}));
}

TEST(AlcParser, RefusesALineThatWouldExceedMaxCount) {
  TVemtaVarList list;
  list.SetMaxCount(20);
  list.LoadFromStr(std::vector<std::string>{"0100 2 $10 0 2 global int x"}, -1, false);
  EXPECT_EQ(list.Count(), 16);
  list.LoadFromStr(std::vector<std::string>{"0100 2 4 0 2 global int y"}, -1, false);
  EXPECT_EQ(list.Count(), 20);
  EXPECT_THROW(list.LoadFromStr(std::vector<std::string>{"0100 2 1 0 2 global int z"}, -1, false),
               EAlcParseError);
  EXPECT_EQ(list.Count(), 20);

  // A hostile array count fails at once instead of exhausting memory.
  TVemtaVarList big;
  EXPECT_THROW(
      big.LoadFromStr(std::vector<std::string>{"0100 2 $7FFFFFFF 0 2 global int x"}, -1, false),
      EAlcParseError);
  EXPECT_EQ(big.Count(), 0);
}

const char kAlcText[] =
    "header\r\n;CPU Vemta-2 x\r\n0100 2 1 0 2 global int a\r\n0102 2 2 0 2 global int b\r";

TEST(AlcParser, LoadFromStreamReadsFromThePositionToTheEnd) {
  std::istringstream in(std::string("skip this|") + kAlcText);
  in.seekg(10);
  TVemtaVarList list;
  list.LoadFromStream(in, 1000);
  EXPECT_EQ(list.Strings(), (std::vector<std::string>{"a", "b", "b"}));
}

TEST(AlcParser, LoadFromStreamDecodesUtf16) {
  std::string utf16 = "\xFF\xFE";
  // "grüß" in UTF-16LE, the rest ASCII.
  for (char c : std::string("0100 2 1 0 2 global int gr")) {
    utf16 += c;
    utf16 += '\0';
  }
  utf16 += std::string("\xFC\0\xDF\0\n\0", 6);
  std::istringstream in(utf16);
  TVemtaVarList list;
  list.LoadFromStream(in, -1);
  EXPECT_EQ(list.Strings(), (std::vector<std::string>{"gr\xC3\xBC\xC3\x9F"}));

  std::istringstream be(std::string("\xFE\xFF\0a\0 ", 6));
  TVemtaVarList bad;
  EXPECT_THROW(bad.LoadFromStream(be, -1), EAlcParseError);  // "a " read as an address line
}

TEST(AlcParser, LoadFromFile) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("vnl_alc_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "alc.txt";
  {
    std::ofstream out(path, std::ios::binary);
    out << "\xEF\xBB\xBF" << kAlcText;
  }
  TVemtaVarList list;
  list.LoadFromFile(path.string(), 7);
  EXPECT_EQ(list.Strings(), (std::vector<std::string>{"a", "b", "b"}));

  TVemtaVarList missing;
  try {
    missing.LoadFromFile((dir / "nope.txt").string(), -1);
    FAIL() << "no error";
  } catch (const EFileError& e) {
    EXPECT_NE(std::string(e.what()).find("nope.txt"), std::string::npos);
  }
  EXPECT_THROW(missing.LoadFromFile(dir.string(), -1), EFileError);  // a folder
  std::filesystem::remove_all(dir);
}

}  // namespace
