// The binding step through its indexes must give exactly what walking every variable
// against every tag gives: the same variable for each tag and the same copies in the same
// order. The walk itself is written out below as the reference.

#include <gtest/gtest.h>

#include <random>

#include "server/BindingIndex.h"

namespace {

constexpr int32_t NAD = 1000;

ControllerVariablePtr Var(const std::string& Name, int32_t ArrayCount = 1, int32_t ArrayIndex = 0,
                          VariableScope Scope = kScopeGlobal, VariableType Typ = kTypeInt) {
  return std::make_shared<ControllerVariable>(Name, 0x100, 2, ArrayCount, ArrayIndex, 0, Scope, Typ,
                                              kVisibilityUser, kReadWrite, "", Variant());
}

TagPtr TagFrom(const std::string& Name, int32_t ArrayIndex = -1, int32_t TagNAD = NAD,
               const std::string& WriteValue = "") {
  return std::make_shared<Tag>("c" + std::to_string(TagNAD) + "." + Name, Name, TagNAD, ArrayIndex,
                               WriteValue);
}

void ReferenceAssign(const ControllerVariableList& Vars, int32_t nad, TagGroup& Tags,
                     ControllerVariableList& Selected) {
  Selected.Clear();
  Tags.ClearVariableReferences();
  for (const auto& V : Vars) {
    for (const auto& T : Tags) {
      if (!T || T->NAD() != nad || V->Name() != T->Name()) continue;
      if (T->ArrayIndex() >= V->ArrayCount() || V->Scope() != kScopeGlobal) continue;
      if (V->ArrayIndex() != T->ArrayIndex() && !(T->ArrayIndex() == -1 && V->ArrayIndex() == 0))
        continue;
      T->SetVariable(V);
      auto Copy = std::make_shared<ControllerVariable>();
      Copy->Assign(V.get());
      Selected.Add(Copy);
    }
  }
}

void ReferenceCopy(const ControllerVariableList& Selected, int32_t nad, const TagGroup& Tags) {
  for (const auto& S : Selected) {
    for (const auto& T : Tags) {
      if (!T || !T->Variable() || T->NAD() != nad) continue;
      if (T->Variable()->Name() != S->Name() || T->Variable()->ArrayIndex() != S->ArrayIndex())
        continue;
      T->Variable()->SetValue(S->Value());
      break;
    }
  }
}

// Positions of the variables the tags are bound to (-1: unbound, -2: no tag).
std::vector<int> BoundPositions(const ControllerVariableList& Vars, const TagGroup& Tags) {
  std::vector<int> Result;
  for (const auto& T : Tags) Result.push_back(!T ? -2 : Vars.IndexOf(T->Variable()));
  return Result;
}

struct CopyView {
  std::string Name;
  int32_t ArrayIndex;
  int32_t Raw;
  friend bool operator==(const CopyView&, const CopyView&) = default;
};

std::vector<CopyView> View(const ControllerVariableList& List) {
  std::vector<CopyView> Result;
  for (const auto& V : List) Result.push_back({V->Name(), V->ArrayIndex(), V->ControllerValue()});
  return Result;
}

// One side of the comparison: its own variables and tags, built from the same recipe.
struct Side {
  ControllerVariableList Vars;
  TagGroup Tags;
  ControllerVariableList Selected;
};

// Steps repeated on one index and memo, with changes between them, as a connection sees
// its groups: elements changed, tags replaced, variables added and removed.
TEST(BindingIndex, MatchesTheFullWalkOnRandomListsAndGroups) {
  std::mt19937 Rng(20240611);
  const std::vector<std::string> Names = {"a", "b", "A", "arr", "x.y", ""};
  auto Pick = [&](int n) { return static_cast<int>(Rng() % static_cast<unsigned>(n)); };
  auto AnyName = [&] { return Names[static_cast<size_t>(Pick(static_cast<int>(Names.size())))]; };
  Side Indexed, Reference;
  auto AddVar = [&](int At) {
    const std::string Name = AnyName();
    const int Count = Pick(4);  // 0 to 3 elements, as an allocation line may say
    const int Index = Pick(5) - 1;
    const VariableScope Scope = Pick(5) == 0 ? kScopeLocal : kScopeGlobal;
    for (Side* S : {&Indexed, &Reference}) {
      ControllerVariablePtr V = Var(Name, Count, Index, Scope);
      if (At < 0 || At >= S->Vars.Count()) {
        S->Vars.Add(V);
      } else {  // replaces the variable there, keeping the others in place
        std::vector<ControllerVariablePtr> Items = S->Vars.Items();
        Items[static_cast<size_t>(At)] = V;
        S->Vars.Clear();
        for (auto& I : Items) S->Vars.Add(I);
      }
    }
  };
  auto MakeTag = [&](TagPtr& A, TagPtr& B) {
    if (Pick(15) == 0) return;
    const std::string Name = AnyName();
    const int Index = Pick(6) - 2;
    const int32_t TagNAD = Pick(6) == 0 ? NAD + 1 : NAD;
    const std::string Write = Pick(3) == 0 ? std::to_string(Pick(100)) : "";
    A = TagFrom(Name, Index, TagNAD, Write);
    B = TagFrom(Name, Index, TagNAD, Write);
  };
  auto Rebuild = [&](const std::vector<std::pair<TagPtr, TagPtr>>& Tags) {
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
    std::vector<std::pair<TagPtr, TagPtr>> Tags(static_cast<size_t>(Pick(10)));
    for (auto& [A, B] : Tags) MakeTag(A, B);
    Rebuild(Tags);

    BindingIndex Index;
    BindingIndex::Memo Memo;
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
        Indexed.Selected[i]->SetControllerValue(1000 * Step + i);
        Reference.Selected[i]->SetControllerValue(1000 * Step + i);
      }
      Index.CopyValues(Indexed.Selected, NAD, Indexed.Tags, Memo);
      ReferenceCopy(Reference.Selected, NAD, Reference.Tags);
      ASSERT_EQ(View(Indexed.Vars), View(Reference.Vars));
    }
  }
}

// A memo made for another group guesses wrong positions; the guesses must be checked.
TEST(BindingIndex, CopyingWithAnotherGroupsMemoStillReachesTheRightVariables) {
  ControllerVariableList Vars;
  for (const char* N : {"a", "b", "c"}) Vars.Add(Var(N));
  TagGroup First, Second;
  for (const char* N : {"a", "b", "c"}) First.Add(TagFrom(N));
  for (const char* N : {"c", "a"}) Second.Add(TagFrom(N));
  BindingIndex Index;
  BindingIndex::Memo MemoFirst, MemoSecond;
  ControllerVariableList SelectedFirst, SelectedSecond;
  Index.Assign(Vars, NAD, First, SelectedFirst, MemoFirst);
  Index.Assign(Vars, NAD, Second, SelectedSecond, MemoSecond);
  ASSERT_EQ(SelectedSecond.Count(), 2);
  SelectedSecond[0]->SetControllerValue(10);  // a
  SelectedSecond[1]->SetControllerValue(30);  // c
  Index.CopyValues(SelectedSecond, NAD, Second, MemoFirst);
  EXPECT_EQ(Vars[0]->ControllerValue(), 10);
  EXPECT_EQ(Vars[1]->ControllerValue(), 0);
  EXPECT_EQ(Vars[2]->ControllerValue(), 30);
}

// One variable list, one group and their binding step.
class BindingIndexStep : public ::testing::Test {
 protected:
  void Bind() { Index.Assign(Vars, NAD, Tags, Selected, Memo); }
  void Copy() { Index.CopyValues(Selected, NAD, Tags, Memo); }

  ControllerVariableList Vars;
  TagGroup Tags;
  ControllerVariableList Selected;
  BindingIndex Index;
  BindingIndex::Memo Memo;
};

TEST_F(BindingIndexStep, SelectionFollowsVariableOrderNotTagOrder) {
  for (const char* N : {"first", "second", "third"}) Vars.Add(Var(N));
  Tags.Add(TagFrom("third"));
  Tags.Add(TagFrom("first"));
  Tags.Add(TagFrom("second"));
  Bind();
  ASSERT_EQ(Selected.Count(), 3);
  EXPECT_EQ(Selected[0]->Name(), "first");
  EXPECT_EQ(Selected[1]->Name(), "second");
  EXPECT_EQ(Selected[2]->Name(), "third");
}

TEST_F(BindingIndexStep, TagRulesForNamesElementsScopeAndNAD) {
  Vars.Add(Var("temp"));
  for (int i = 0; i < 3; ++i) Vars.Add(Var("arr", 3, i));
  Vars.Add(Var("hidden", 1, 0, kScopeLocal));
  const struct {
    TagPtr T;
    int Bound;  // position in Vars, -1 unbound
  } Cases[] = {
      {TagFrom("temp"), 0},
      {TagFrom("Temp"), -1},  // names match with case
      {TagFrom("arr"), 1},    // a plain tag on an array takes element 0
      {TagFrom("arr", 2), 3},
      {TagFrom("arr", 3), -1},  // not below the element count
      {TagFrom("temp", 0), 0},  // element 0 of a scalar
      {TagFrom("temp", 1), -1},
      {TagFrom("hidden"), -1},  // only global variables
      {TagFrom("temp", -1, NAD + 1), -1},
      {TagFrom("missing"), -1},
  };
  for (const auto& C : Cases) Tags.Add(C.T);
  Bind();
  for (const auto& C : Cases)
    EXPECT_EQ(Vars.IndexOf(C.T->Variable()), C.Bound)
        << C.T->FullName() << "[" << C.T->ArrayIndex() << "]";
}

TEST_F(BindingIndexStep, TwoTagsOnOneVariableShareItsValue) {
  Vars.Add(Var("level"));
  Tags.Add(TagFrom("level"));
  Tags.Add(TagFrom("level"));
  Bind();
  ASSERT_EQ(Selected.Count(), 2);
  EXPECT_EQ(Tags[0]->Variable(), Vars[0]);
  EXPECT_EQ(Tags[1]->Variable(), Vars[0]);
  Selected[0]->SetControllerValue(7);
  Selected[1]->SetControllerValue(7);
  Copy();
  EXPECT_EQ(Tags[0]->Variable()->Value(), Variant(int16_t{7}));
}

TEST_F(BindingIndexStep, CopyCarriesTheWriteTextTheBindingApplied) {
  Vars.Add(Var("setpoint"));
  Tags.Add(TagFrom("setpoint", -1, NAD, "42"));
  Bind();
  ASSERT_EQ(Selected.Count(), 1);
  EXPECT_EQ(Selected[0]->Value(), Variant(int16_t{42}));
}

TEST_F(BindingIndexStep, NoticesAListChangedOrReplacedSinceTheLastStep) {
  Vars.Add(Var("a"));
  Tags.Add(TagFrom("a"));
  Tags.Add(TagFrom("b"));
  Bind();
  EXPECT_FALSE(Tags[1]->Variable());

  Vars.Add(Var("b"));  // grown in place
  Bind();
  EXPECT_EQ(Tags[1]->Variable(), Vars[1]);

  // Replaced by a list of the same length: the old variables must not be found any more.
  Vars.Clear();
  Vars.Add(Var("b"));
  Vars.Add(Var("c"));
  Bind();
  EXPECT_FALSE(Tags[0]->Variable());
  EXPECT_EQ(Tags[1]->Variable(), Vars[0]);

  // Changed in place, one variable taking another one's identity.
  Vars[1]->Assign(Var("a").get());
  Bind();
  EXPECT_EQ(Tags[0]->Variable(), Vars[1]);
}

// Copies of a step are reused by later steps, but never one that someone still holds.
TEST_F(BindingIndexStep, CopyStillHeldElsewhereIsNotOverwritten) {
  Vars.Add(Var("a"));
  Vars.Add(Var("b"));
  Vars[0]->SetControllerValue(1);
  Vars[1]->SetControllerValue(2);
  Tags.Add(TagFrom("a"));
  Bind();
  const ControllerVariablePtr Held = Selected[0];
  TagGroup Other;
  Other.Add(TagFrom("b"));
  Index.Assign(Vars, NAD, Other, Selected, Memo);
  ASSERT_EQ(Selected.Count(), 1);
  EXPECT_NE(Selected[0], Held);
  EXPECT_EQ(Held->Name(), "a");
  EXPECT_EQ(Held->ControllerValue(), 1);
  EXPECT_EQ(Selected[0]->ControllerValue(), 2);
}

}  // namespace
