// The binding step through its indexes must give exactly what walking every variable
// against every tag gives: the same variable for each tag and the same copies in the same
// order. The walk itself is written out below as the reference.

#include <gtest/gtest.h>

#include <random>

#include "server/BindingIndex.h"

namespace {

constexpr int32_t NAD = 1000;

TVemtaVarPtr Var(const std::string& Name, int32_t ArrayCount = 1, int32_t ArrayIndex = 0,
                 TVemtaVarScope Scope = vsGlobal, TVemtaVarTyp Typ = vtInt) {
  return std::make_shared<TVemtaVar>(Name, 0x100, 2, ArrayCount, ArrayIndex, 0, Scope, Typ, vvUser,
                                     vaReadWrite, "", Variant());
}

TGadgetVarPtr Tag(const std::string& Name, int32_t ArrayIndex = -1, int32_t TagNAD = NAD,
                  const std::string& WriteValue = "") {
  return std::make_shared<TGadgetVar>("c" + std::to_string(TagNAD) + "." + Name, Name, TagNAD,
                                      ArrayIndex, WriteValue);
}

void ReferenceAssign(const TVemtaVarList& Vars, int32_t ANAD, TGadgetVarList& Tags,
                     TVemtaVarList& Selected) {
  Selected.Clear();
  Tags.ClearVemtaVarReferences();
  for (const auto& V : Vars) {
    for (const auto& T : Tags) {
      if (!T || T->NAD() != ANAD || V->Name() != T->Name()) continue;
      if (T->ArrayIndex() >= V->ArrayCount() || V->Scope() != vsGlobal) continue;
      if (V->ArrayIndex() != T->ArrayIndex() && !(T->ArrayIndex() == -1 && V->ArrayIndex() == 0))
        continue;
      T->SetVemtaVar(V);
      auto Copy = std::make_shared<TVemtaVar>();
      Copy->Assign(V.get());
      Selected.Add(Copy);
    }
  }
}

void ReferenceCopy(const TVemtaVarList& Selected, int32_t ANAD, const TGadgetVarList& Tags) {
  for (const auto& S : Selected) {
    for (const auto& T : Tags) {
      if (!T || !T->VemtaVar() || T->NAD() != ANAD) continue;
      if (T->VemtaVar()->Name() != S->Name() || T->VemtaVar()->ArrayIndex() != S->ArrayIndex())
        continue;
      T->VemtaVar()->SetValue(S->Value());
      break;
    }
  }
}

// Positions of the variables the tags are bound to (-1: unbound, -2: no tag).
std::vector<int> BoundPositions(const TVemtaVarList& Vars, const TGadgetVarList& Tags) {
  std::vector<int> Result;
  for (const auto& T : Tags) Result.push_back(!T ? -2 : Vars.IndexOf(T->VemtaVar()));
  return Result;
}

struct TCopyView {
  std::string Name;
  int32_t ArrayIndex;
  int32_t Raw;
  friend bool operator==(const TCopyView&, const TCopyView&) = default;
};

std::vector<TCopyView> View(const TVemtaVarList& List) {
  std::vector<TCopyView> Result;
  for (const auto& V : List) Result.push_back({V->Name(), V->ArrayIndex(), V->VemtaValue()});
  return Result;
}

// One side of the comparison: its own variables and tags, built from the same recipe.
struct TSide {
  TVemtaVarList Vars;
  TGadgetVarList Tags;
  TVemtaVarList Selected;
};

// Steps repeated on one index and memo, with changes between them, as a connection sees
// its groups: elements changed, tags replaced, variables added and removed.
TEST(BindingIndex, MatchesTheFullWalkOnRandomListsAndGroups) {
  std::mt19937 Rng(20240611);
  const std::vector<std::string> Names = {"a", "b", "A", "arr", "x.y", ""};
  auto Pick = [&](int n) { return static_cast<int>(Rng() % static_cast<unsigned>(n)); };
  auto AnyName = [&] { return Names[static_cast<size_t>(Pick(static_cast<int>(Names.size())))]; };
  TSide Indexed, Reference;
  auto AddVar = [&](int At) {
    const std::string Name = AnyName();
    const int Count = Pick(4);  // 0 to 3 elements, as an allocation line may say
    const int Index = Pick(5) - 1;
    const TVemtaVarScope Scope = Pick(5) == 0 ? vsLocal : vsGlobal;
    for (TSide* S : {&Indexed, &Reference}) {
      TVemtaVarPtr V = Var(Name, Count, Index, Scope);
      if (At < 0 || At >= S->Vars.Count()) {
        S->Vars.Add(V);
      } else {  // replaces the variable there, keeping the others in place
        std::vector<TVemtaVarPtr> Items = S->Vars.Items();
        Items[static_cast<size_t>(At)] = V;
        S->Vars.Clear();
        for (auto& I : Items) S->Vars.Add(I);
      }
    }
  };
  auto MakeTag = [&](TGadgetVarPtr& A, TGadgetVarPtr& B) {
    if (Pick(15) == 0) return;
    const std::string Name = AnyName();
    const int Index = Pick(6) - 2;
    const int32_t TagNAD = Pick(6) == 0 ? NAD + 1 : NAD;
    const std::string Write = Pick(3) == 0 ? std::to_string(Pick(100)) : "";
    A = Tag(Name, Index, TagNAD, Write);
    B = Tag(Name, Index, TagNAD, Write);
  };
  auto Rebuild = [&](const std::vector<std::pair<TGadgetVarPtr, TGadgetVarPtr>>& Tags) {
    Indexed.Tags.Clear();
    Reference.Tags.Clear();
    for (const auto& [A, B] : Tags) {
      Indexed.Tags.Add(A);
      Reference.Tags.Add(B);
    }
  };

  for (int Round = 0; Round < 100; ++Round) {
    Indexed.Vars.Clear();
    Reference.Vars.Clear();
    for (int i = Pick(12); i > 0; --i) AddVar(-1);
    std::vector<std::pair<TGadgetVarPtr, TGadgetVarPtr>> Tags(static_cast<size_t>(Pick(10)));
    for (auto& [A, B] : Tags) MakeTag(A, B);
    Rebuild(Tags);

    TBindingIndex Index;
    TBindingIndex::TMemo Memo;
    for (int Step = 0; Step < 6; ++Step) {
      SCOPED_TRACE("round " + std::to_string(Round) + " step " + std::to_string(Step));
      if (Step > 0) {
        const size_t At =
            Tags.empty() ? 0 : static_cast<size_t>(Pick(static_cast<int>(Tags.size())));
        switch (Pick(5)) {
          case 0:
            if (!Tags.empty() && Tags[At].first) {
              const int32_t E = Pick(6) - 2;
              Tags[At].first->SetArrayIndex(E);
              Tags[At].second->SetArrayIndex(E);
            }
            break;
          case 1:
            if (!Tags.empty()) MakeTag(Tags[At].first, Tags[At].second);
            Rebuild(Tags);
            break;
          case 2:
            AddVar(Pick(2) == 0 ? -1 : Pick(12));
            break;
          case 3:
            if (Indexed.Vars.Count() > 0) {
              const int32_t V = Pick(Indexed.Vars.Count());
              Indexed.Vars.Remove(Indexed.Vars[V]);
              Reference.Vars.Remove(Reference.Vars[V]);
            }
            break;
          default:
            break;
        }
      }
      Index.Assign(Indexed.Vars, NAD, Indexed.Tags, Indexed.Selected, Memo);
      ReferenceAssign(Reference.Vars, NAD, Reference.Tags, Reference.Selected);
      ASSERT_EQ(BoundPositions(Indexed.Vars, Indexed.Tags),
                BoundPositions(Reference.Vars, Reference.Tags));
      ASSERT_EQ(View(Indexed.Selected), View(Reference.Selected));

      // Values read into the copies reach the same variables.
      for (int i = 0; i < Indexed.Selected.Count(); ++i) {
        Indexed.Selected[i]->SetVemtaValue(1000 * Step + i);
        Reference.Selected[i]->SetVemtaValue(1000 * Step + i);
      }
      Index.CopyValues(Indexed.Selected, NAD, Indexed.Tags, Memo);
      ReferenceCopy(Reference.Selected, NAD, Reference.Tags);
      ASSERT_EQ(View(Indexed.Vars), View(Reference.Vars));
    }
  }
}

// A memo made for another group guesses wrong positions; the guesses must be checked.
TEST(BindingIndex, CopyingWithAnotherGroupsMemoStillReachesTheRightVariables) {
  TVemtaVarList Vars;
  for (const char* N : {"a", "b", "c"}) Vars.Add(Var(N));
  TGadgetVarList First, Second;
  for (const char* N : {"a", "b", "c"}) First.Add(Tag(N));
  for (const char* N : {"c", "a"}) Second.Add(Tag(N));
  TBindingIndex Index;
  TBindingIndex::TMemo MemoFirst, MemoSecond;
  TVemtaVarList SelectedFirst, SelectedSecond;
  Index.Assign(Vars, NAD, First, SelectedFirst, MemoFirst);
  Index.Assign(Vars, NAD, Second, SelectedSecond, MemoSecond);
  ASSERT_EQ(SelectedSecond.Count(), 2);
  SelectedSecond[0]->SetVemtaValue(10);  // a
  SelectedSecond[1]->SetVemtaValue(30);  // c
  Index.CopyValues(SelectedSecond, NAD, Second, MemoFirst);
  EXPECT_EQ(Vars[0]->VemtaValue(), 10);
  EXPECT_EQ(Vars[1]->VemtaValue(), 0);
  EXPECT_EQ(Vars[2]->VemtaValue(), 30);
}

// One variable list, one group and their binding step.
class BindingIndexStep : public ::testing::Test {
 protected:
  void Bind() { Index.Assign(Vars, NAD, Tags, Selected, Memo); }
  void Copy() { Index.CopyValues(Selected, NAD, Tags, Memo); }

  TVemtaVarList Vars;
  TGadgetVarList Tags;
  TVemtaVarList Selected;
  TBindingIndex Index;
  TBindingIndex::TMemo Memo;
};

TEST_F(BindingIndexStep, SelectionFollowsVariableOrderNotTagOrder) {
  for (const char* N : {"first", "second", "third"}) Vars.Add(Var(N));
  Tags.Add(Tag("third"));
  Tags.Add(Tag("first"));
  Tags.Add(Tag("second"));
  Bind();
  ASSERT_EQ(Selected.Count(), 3);
  EXPECT_EQ(Selected[0]->Name(), "first");
  EXPECT_EQ(Selected[1]->Name(), "second");
  EXPECT_EQ(Selected[2]->Name(), "third");
}

TEST_F(BindingIndexStep, TagRulesForNamesElementsScopeAndNAD) {
  Vars.Add(Var("temp"));
  for (int i = 0; i < 3; ++i) Vars.Add(Var("arr", 3, i));
  Vars.Add(Var("hidden", 1, 0, vsLocal));
  const struct {
    TGadgetVarPtr T;
    int Bound;  // position in Vars, -1 unbound
  } Cases[] = {
      {Tag("temp"), 0},
      {Tag("Temp"), -1},  // names match with case
      {Tag("arr"), 1},    // a plain tag on an array takes element 0
      {Tag("arr", 2), 3},
      {Tag("arr", 3), -1},  // not below the element count
      {Tag("temp", 0), 0},  // element 0 of a scalar
      {Tag("temp", 1), -1},
      {Tag("hidden"), -1},  // only global variables
      {Tag("temp", -1, NAD + 1), -1},
      {Tag("missing"), -1},
  };
  for (const auto& C : Cases) Tags.Add(C.T);
  Bind();
  for (const auto& C : Cases)
    EXPECT_EQ(Vars.IndexOf(C.T->VemtaVar()), C.Bound)
        << C.T->FullName() << "[" << C.T->ArrayIndex() << "]";
}

TEST_F(BindingIndexStep, TwoTagsOnOneVariableShareItsValue) {
  Vars.Add(Var("level"));
  Tags.Add(Tag("level"));
  Tags.Add(Tag("level"));
  Bind();
  ASSERT_EQ(Selected.Count(), 2);
  EXPECT_EQ(Tags[0]->VemtaVar(), Vars[0]);
  EXPECT_EQ(Tags[1]->VemtaVar(), Vars[0]);
  Selected[0]->SetVemtaValue(7);
  Selected[1]->SetVemtaValue(7);
  Copy();
  EXPECT_EQ(Tags[0]->VemtaVar()->Value(), Variant(int16_t{7}));
}

TEST_F(BindingIndexStep, CopyCarriesTheWriteTextTheBindingApplied) {
  Vars.Add(Var("setpoint"));
  Tags.Add(Tag("setpoint", -1, NAD, "42"));
  Bind();
  ASSERT_EQ(Selected.Count(), 1);
  EXPECT_EQ(Selected[0]->Value(), Variant(int16_t{42}));
}

TEST_F(BindingIndexStep, NoticesAListChangedOrReplacedSinceTheLastStep) {
  Vars.Add(Var("a"));
  Tags.Add(Tag("a"));
  Tags.Add(Tag("b"));
  Bind();
  EXPECT_FALSE(Tags[1]->VemtaVar());

  Vars.Add(Var("b"));  // grown in place
  Bind();
  EXPECT_EQ(Tags[1]->VemtaVar(), Vars[1]);

  // Replaced by a list of the same length: the old variables must not be found any more.
  Vars.Clear();
  Vars.Add(Var("b"));
  Vars.Add(Var("c"));
  Bind();
  EXPECT_FALSE(Tags[0]->VemtaVar());
  EXPECT_EQ(Tags[1]->VemtaVar(), Vars[0]);

  // Changed in place, one variable taking another one's identity.
  Vars[1]->Assign(Var("a").get());
  Bind();
  EXPECT_EQ(Tags[0]->VemtaVar(), Vars[1]);
}

// Copies of a step are reused by later steps, but never one that someone still holds.
TEST_F(BindingIndexStep, CopyStillHeldElsewhereIsNotOverwritten) {
  Vars.Add(Var("a"));
  Vars.Add(Var("b"));
  Vars[0]->SetVemtaValue(1);
  Vars[1]->SetVemtaValue(2);
  Tags.Add(Tag("a"));
  Bind();
  const TVemtaVarPtr Held = Selected[0];
  TGadgetVarList Other;
  Other.Add(Tag("b"));
  Index.Assign(Vars, NAD, Other, Selected, Memo);
  ASSERT_EQ(Selected.Count(), 1);
  EXPECT_NE(Selected[0], Held);
  EXPECT_EQ(Held->Name(), "a");
  EXPECT_EQ(Held->VemtaValue(), 1);
  EXPECT_EQ(Selected[0]->VemtaValue(), 2);
}

}  // namespace
