// The binding step through its indexes must give exactly what walking every variable
// against every tag gives: the same variable for each tag and the same copies in the same
// order. The walk itself is written out below as the reference.

#include <gtest/gtest.h>

#include <random>

#include "polling/BindingIndex.h"

namespace {

constexpr int32_t kNad = 1000;

ControllerVariablePtr Var(const std::string& name, int32_t array_count = 1, int32_t array_index = 0,
                          VariableScope scope = kScopeGlobal, VariableType typ = kTypeInt) {
  return std::make_shared<ControllerVariable>(name, 0x100, 2, array_count, array_index, 0, scope,
                                              typ, kVisibilityUser, kReadWrite, "", Variant());
}

TagPtr TagFrom(const std::string& name, int32_t array_index = -1, int32_t tag_nad = kNad,
               const std::string& write_value = "") {
  return std::make_shared<Tag>("c" + std::to_string(tag_nad) + "." + name, name, tag_nad,
                               array_index, write_value);
}

void ReferenceAssign(const ControllerVariableList& vars, int32_t nad, TagGroup& tags,
                     ControllerVariableList& selected) {
  selected.Clear();
  tags.ClearVariableReferences();
  for (const auto& v : vars) {
    for (const auto& t : tags) {
      if (!t || t->NAD() != nad || v->Name() != t->Name()) continue;
      if (t->ArrayIndex() >= v->ArrayCount() || v->Scope() != kScopeGlobal) continue;
      if (v->ArrayIndex() != t->ArrayIndex() && !(t->ArrayIndex() == -1 && v->ArrayIndex() == 0))
        continue;
      t->SetVariable(v);
      auto copy = std::make_shared<ControllerVariable>();
      copy->Assign(v.get());
      selected.Add(copy);
    }
  }
}

void ReferenceCopy(const ControllerVariableList& selected, int32_t nad, const TagGroup& tags) {
  for (const auto& s : selected) {
    for (const auto& t : tags) {
      if (!t || !t->Variable() || t->NAD() != nad) continue;
      if (t->Variable()->Name() != s->Name() || t->Variable()->ArrayIndex() != s->ArrayIndex())
        continue;
      t->Variable()->SetValue(s->Value());
      break;
    }
  }
}

// Positions of the variables the tags are bound to (-1: unbound, -2: no tag).
std::vector<int> BoundPositions(const ControllerVariableList& vars, const TagGroup& tags) {
  std::vector<int> result;
  for (const auto& t : tags) result.push_back(!t ? -2 : vars.IndexOf(t->Variable()));
  return result;
}

struct CopyView {
  std::string name;
  int32_t array_index;
  int32_t raw;
  friend bool operator==(const CopyView&, const CopyView&) = default;
};

std::vector<CopyView> View(const ControllerVariableList& list) {
  std::vector<CopyView> result;
  for (const auto& v : list) result.push_back({v->Name(), v->ArrayIndex(), v->ControllerValue()});
  return result;
}

// One side of the comparison: its own variables and tags, built from the same recipe.
struct Side {
  ControllerVariableList vars;
  TagGroup tags;
  ControllerVariableList selected;
};

// Steps repeated on one index and memo, with changes between them, as a connection sees
// its groups: elements changed, tags replaced, variables added and removed.
TEST(BindingIndex, MatchesTheFullWalkOnRandomListsAndGroups) {
  std::mt19937 rng(20240611);
  const std::vector<std::string> names = {"a", "b", "A", "arr", "x.y", ""};
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto any_name = [&] { return names[static_cast<size_t>(pick(static_cast<int>(names.size())))]; };
  Side indexed, reference;
  auto add_var = [&](int at) {
    const std::string name = any_name();
    const int count = pick(4);  // 0 to 3 elements, as an allocation line may say
    const int index = pick(5) - 1;
    const VariableScope scope = pick(5) == 0 ? kScopeLocal : kScopeGlobal;
    for (Side* s : {&indexed, &reference}) {
      ControllerVariablePtr v = Var(name, count, index, scope);
      if (at < 0 || at >= s->vars.Count()) {
        s->vars.Add(v);
      } else {  // replaces the variable there, keeping the others in place
        std::vector<ControllerVariablePtr> items = s->vars.Items();
        items[static_cast<size_t>(at)] = v;
        s->vars.Clear();
        for (auto& i : items) s->vars.Add(i);
      }
    }
  };
  auto make_tag = [&](TagPtr& a, TagPtr& b) {
    if (pick(15) == 0) return;
    const std::string name = any_name();
    const int index = pick(6) - 2;
    const int32_t tag_nad = pick(6) == 0 ? kNad + 1 : kNad;
    const std::string write = pick(3) == 0 ? std::to_string(pick(100)) : "";
    a = TagFrom(name, index, tag_nad, write);
    b = TagFrom(name, index, tag_nad, write);
  };
  auto rebuild = [&](const std::vector<std::pair<TagPtr, TagPtr>>& tags) {
    indexed.tags.Clear();
    reference.tags.Clear();
    for (const auto& [A, B] : tags) {
      indexed.tags.Add(A);
      reference.tags.Add(B);
    }
  };

  for (int round = 0; round < 100; ++round) {
    indexed.vars.Clear();
    reference.vars.Clear();
    for (int i = pick(12); i > 0; --i) add_var(-1);
    std::vector<std::pair<TagPtr, TagPtr>> tags(static_cast<size_t>(pick(10)));
    for (auto& [A, B] : tags) make_tag(A, B);
    rebuild(tags);

    BindingIndex index;
    BindingIndex::Memo memo;
    for (int step = 0; step < 6; ++step) {
      SCOPED_TRACE("round " + std::to_string(round) + " step " + std::to_string(step));
      if (step > 0) {
        const size_t at =
            tags.empty() ? 0 : static_cast<size_t>(pick(static_cast<int>(tags.size())));
        switch (pick(5)) {
          case 0:
            if (!tags.empty() && tags[at].first) {
              const int32_t e = pick(6) - 2;
              tags[at].first->SetArrayIndex(e);
              tags[at].second->SetArrayIndex(e);
            }
            break;
          case 1:
            if (!tags.empty()) make_tag(tags[at].first, tags[at].second);
            rebuild(tags);
            break;
          case 2:
            add_var(pick(2) == 0 ? -1 : pick(12));
            break;
          case 3:
            if (indexed.vars.Count() > 0) {
              const int32_t v = pick(indexed.vars.Count());
              indexed.vars.Remove(indexed.vars[v]);
              reference.vars.Remove(reference.vars[v]);
            }
            break;
          default:
            break;
        }
      }
      index.Assign(indexed.vars, kNad, indexed.tags, indexed.selected, memo);
      ReferenceAssign(reference.vars, kNad, reference.tags, reference.selected);
      ASSERT_EQ(BoundPositions(indexed.vars, indexed.tags),
                BoundPositions(reference.vars, reference.tags));
      ASSERT_EQ(View(indexed.selected), View(reference.selected));

      // Values read into the copies reach the same variables.
      for (int i = 0; i < indexed.selected.Count(); ++i) {
        indexed.selected[i]->SetControllerValue(1000 * step + i);
        reference.selected[i]->SetControllerValue(1000 * step + i);
      }
      index.CopyValues(indexed.selected, kNad, indexed.tags, memo);
      ReferenceCopy(reference.selected, kNad, reference.tags);
      ASSERT_EQ(View(indexed.vars), View(reference.vars));
    }
  }
}

// A memo made for another group guesses wrong positions; the guesses must be checked.
TEST(BindingIndex, CopyingWithAnotherGroupsMemoStillReachesTheRightVariables) {
  ControllerVariableList vars;
  for (const char* n : {"a", "b", "c"}) vars.Add(Var(n));
  TagGroup first, second;
  for (const char* n : {"a", "b", "c"}) first.Add(TagFrom(n));
  for (const char* n : {"c", "a"}) second.Add(TagFrom(n));
  BindingIndex index;
  BindingIndex::Memo memo_first, memo_second;
  ControllerVariableList selected_first, selected_second;
  index.Assign(vars, kNad, first, selected_first, memo_first);
  index.Assign(vars, kNad, second, selected_second, memo_second);
  ASSERT_EQ(selected_second.Count(), 2);
  selected_second[0]->SetControllerValue(10);  // a
  selected_second[1]->SetControllerValue(30);  // c
  index.CopyValues(selected_second, kNad, second, memo_first);
  EXPECT_EQ(vars[0]->ControllerValue(), 10);
  EXPECT_EQ(vars[1]->ControllerValue(), 0);
  EXPECT_EQ(vars[2]->ControllerValue(), 30);
}

// One variable list, one group and their binding step.
class BindingIndexStep : public ::testing::Test {
 protected:
  void Bind() { index_.Assign(vars_, kNad, tags_, selected_, memo_); }
  void Copy() { index_.CopyValues(selected_, kNad, tags_, memo_); }

  ControllerVariableList vars_;
  TagGroup tags_;
  ControllerVariableList selected_;
  BindingIndex index_;
  BindingIndex::Memo memo_;
};

TEST_F(BindingIndexStep, SelectionFollowsVariableOrderNotTagOrder) {
  for (const char* n : {"first", "second", "third"}) vars_.Add(Var(n));
  tags_.Add(TagFrom("third"));
  tags_.Add(TagFrom("first"));
  tags_.Add(TagFrom("second"));
  Bind();
  ASSERT_EQ(selected_.Count(), 3);
  EXPECT_EQ(selected_[0]->Name(), "first");
  EXPECT_EQ(selected_[1]->Name(), "second");
  EXPECT_EQ(selected_[2]->Name(), "third");
}

TEST_F(BindingIndexStep, TagRulesForNamesElementsScopeAndNAD) {
  vars_.Add(Var("temp"));
  for (int i = 0; i < 3; ++i) vars_.Add(Var("arr", 3, i));
  vars_.Add(Var("hidden", 1, 0, kScopeLocal));
  const struct {
    TagPtr t;
    int bound;  // position in Vars, -1 unbound
  } cases[] = {
      {TagFrom("temp"), 0},
      {TagFrom("Temp"), -1},  // names match with case
      {TagFrom("arr"), 1},    // a plain tag on an array takes element 0
      {TagFrom("arr", 2), 3},
      {TagFrom("arr", 3), -1},  // not below the element count
      {TagFrom("temp", 0), 0},  // element 0 of a scalar
      {TagFrom("temp", 1), -1},
      {TagFrom("hidden"), -1},  // only global variables
      {TagFrom("temp", -1, kNad + 1), -1},
      {TagFrom("missing"), -1},
  };
  for (const auto& c : cases) tags_.Add(c.t);
  Bind();
  for (const auto& c : cases)
    EXPECT_EQ(vars_.IndexOf(c.t->Variable()), c.bound)
        << c.t->FullName() << "[" << c.t->ArrayIndex() << "]";
}

TEST_F(BindingIndexStep, TwoTagsOnOneVariableShareItsValue) {
  vars_.Add(Var("level"));
  tags_.Add(TagFrom("level"));
  tags_.Add(TagFrom("level"));
  Bind();
  ASSERT_EQ(selected_.Count(), 2);
  EXPECT_EQ(tags_[0]->Variable(), vars_[0]);
  EXPECT_EQ(tags_[1]->Variable(), vars_[0]);
  selected_[0]->SetControllerValue(7);
  selected_[1]->SetControllerValue(7);
  Copy();
  EXPECT_EQ(tags_[0]->Variable()->Value(), Variant(int16_t{7}));
}

TEST_F(BindingIndexStep, CopyCarriesTheWriteTextTheBindingApplied) {
  vars_.Add(Var("setpoint"));
  tags_.Add(TagFrom("setpoint", -1, kNad, "42"));
  Bind();
  ASSERT_EQ(selected_.Count(), 1);
  EXPECT_EQ(selected_[0]->Value(), Variant(int16_t{42}));
}

TEST_F(BindingIndexStep, NoticesAListChangedOrReplacedSinceTheLastStep) {
  vars_.Add(Var("a"));
  tags_.Add(TagFrom("a"));
  tags_.Add(TagFrom("b"));
  Bind();
  EXPECT_FALSE(tags_[1]->Variable());

  vars_.Add(Var("b"));  // grown in place
  Bind();
  EXPECT_EQ(tags_[1]->Variable(), vars_[1]);

  // Replaced by a list of the same length: the old variables must not be found any more.
  vars_.Clear();
  vars_.Add(Var("b"));
  vars_.Add(Var("c"));
  Bind();
  EXPECT_FALSE(tags_[0]->Variable());
  EXPECT_EQ(tags_[1]->Variable(), vars_[0]);

  // Changed in place, one variable taking another one's identity.
  vars_[1]->Assign(Var("a").get());
  Bind();
  EXPECT_EQ(tags_[0]->Variable(), vars_[1]);
}

// Copies of a step are reused by later steps, but never one that someone still holds.
TEST_F(BindingIndexStep, CopyStillHeldElsewhereIsNotOverwritten) {
  vars_.Add(Var("a"));
  vars_.Add(Var("b"));
  vars_[0]->SetControllerValue(1);
  vars_[1]->SetControllerValue(2);
  tags_.Add(TagFrom("a"));
  Bind();
  const ControllerVariablePtr held = selected_[0];
  TagGroup other;
  other.Add(TagFrom("b"));
  index_.Assign(vars_, kNad, other, selected_, memo_);
  ASSERT_EQ(selected_.Count(), 1);
  EXPECT_NE(selected_[0], held);
  EXPECT_EQ(held->Name(), "a");
  EXPECT_EQ(held->ControllerValue(), 1);
  EXPECT_EQ(selected_[0]->ControllerValue(), 2);
}

}  // namespace
