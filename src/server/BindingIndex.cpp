#include "server/BindingIndex.h"

#include <bit>
#include <memory>

uint64_t BindingIndex::HashKey(std::string_view Name, int32_t Index) {
  // FNV-1a over the name, the element index mixed in, then a final mix so that the low bits
  // (which pick the slot) depend on every byte.
  uint64_t H = 0xCBF29CE484222325ull;
  for (const char C : Name) H = (H ^ static_cast<uint8_t>(C)) * 0x100000001B3ull;
  H ^= static_cast<uint64_t>(static_cast<uint32_t>(Index)) * 0x9E3779B97F4A7C15ull;
  H ^= H >> 32;
  H *= 0xD6E8FEB86659FD93ull;
  H ^= H >> 32;
  return H;
}

void BindingIndex::Reset() {
  indexed_.clear();
  names_.clear();
  elements_.clear();
  next_.clear();
  first_.clear();
  slots_.clear();
  has_minus_one_ = false;
  ++generation_;
}

int32_t BindingIndex::Find(std::string_view Name, int32_t Index) const {
  if (slots_.empty()) return -1;
  const uint64_t H = HashKey(Name, Index);
  const size_t Mask = slots_.size() - 1;
  for (size_t i = H & Mask;; i = (i + 1) & Mask) {
    const Slot& S = slots_[i];
    if (S.First < 0) return -1;
    const auto P = static_cast<size_t>(S.First);
    if (S.Hash == H && elements_[P] == Index && names_[P] == Name) return S.First;
  }
}

int32_t BindingIndex::FirstOf(const ControllerVariable& V, int32_t Guess) const {
  if (Guess >= 0 && static_cast<size_t>(Guess) < names_.size()) {
    const auto G = static_cast<size_t>(Guess);
    if (elements_[G] == V.ArrayIndex() && names_[G] == V.Name()) return first_[G];
  }
  return Find(V.Name(), V.ArrayIndex());
}

void BindingIndex::IndexVars(const ControllerVariableList& Vars) {
  const auto& Items = Vars.Items();
  // A variable list is replaced as a whole (download, socket reopened), but whoever holds
  // the list may also change it in place; comparing every entry's identity, name and
  // element index costs little next to one exchange and keeps the index exact.
  bool Same = Items.size() == indexed_.size();
  for (size_t i = 0; Same && i < Items.size(); ++i) {
    const ControllerVariable* V = Items[i].get();
    Same = V == indexed_[i].get() &&
           (V == nullptr || (V->ArrayIndex() == elements_[i] && V->Name() == names_[i]));
  }
  if (Same) return;

  Reset();
  const size_t N = Items.size();
  indexed_ = Items;
  names_.resize(N);
  elements_.assign(N, 0);
  next_.assign(N, -1);
  first_.assign(N, -1);
  slots_.assign(std::bit_ceil(2 * N + 2), Slot{0, -1});
  const size_t Mask = slots_.size() - 1;
  // From the last to the first, so that each chain runs in list order.
  for (size_t i = N; i-- > 0;) {
    const ControllerVariable* V = Items[i].get();
    if (V == nullptr) continue;
    names_[i] = V->Name();
    elements_[i] = V->ArrayIndex();
    has_minus_one_ = has_minus_one_ || elements_[i] == -1;
    const uint64_t H = HashKey(names_[i], elements_[i]);
    size_t s = H & Mask;
    while (slots_[s].First >= 0) {
      const auto P = static_cast<size_t>(slots_[s].First);
      if (slots_[s].Hash == H && elements_[P] == elements_[i] && names_[P] == names_[i]) break;
      s = (s + 1) & Mask;
    }
    if (slots_[s].First >= 0) next_[i] = slots_[s].First;
    slots_[s] = {H, static_cast<int32_t>(i)};
  }
  for (size_t i = 0; i < N; ++i) {
    if (first_[i] >= 0 || !Items[i]) continue;
    for (int32_t j = static_cast<int32_t>(i); j >= 0; j = next_[static_cast<size_t>(j)])
      first_[static_cast<size_t>(j)] = static_cast<int32_t>(i);
  }
}

void BindingIndex::AddCandidates(const ControllerVariableList& Vars, const Tag& tag, int32_t TagPos,
                                 int32_t First) {
  for (int32_t i = First; i >= 0; i = next_[static_cast<size_t>(i)]) {
    const ControllerVariable& V = *Vars[i];
    if (tag.ArrayIndex() < V.ArrayCount() && V.Scope() == kScopeGlobal)
      pairs_.push_back({i, TagPos});
  }
}

void BindingIndex::Assign(const ControllerVariableList& Vars, int32_t NAD, TagGroup& Tags,
                          ControllerVariableList& Selected, Memo& Memo) {
  for (const auto& Old : Selected) pool_.push_back(Old);
  Selected.Clear();
  Tags.ClearVariableReferences();
  IndexVars(Vars);
  if (Memo.generation_ != generation_) {
    Memo.tags_.clear();
    Memo.generation_ = generation_;
  }
  Memo.tags_.resize(static_cast<size_t>(Tags.Count()));

  pairs_.clear();
  for (int32_t t = 0; t < Tags.Count(); ++t) {
    Memo::MemoTag& M = Memo.tags_[static_cast<size_t>(t)];
    M.Bound = -1;
    const TagPtr& tag = Tags[t];
    if (!tag || tag->NAD() != NAD) continue;
    // A tag's name never changes; its element index may.
    if (M.tag != tag || M.Element != tag->ArrayIndex()) {
      M.tag = tag;
      M.Element = tag->ArrayIndex();
      M.First = M.Element != -1 || has_minus_one_ ? Find(tag->Name(), M.Element) : -1;
      // A plain tag takes a scalar or the first element of an array.
      M.FirstPlain = M.Element == -1 ? Find(tag->Name(), 0) : -1;
    }
    AddCandidates(Vars, *tag, t, M.First);
    AddCandidates(Vars, *tag, t, M.FirstPlain);
  }

  // Into variable order, tags in group order within one variable: a stable counting sort
  // by variable position (the pairs arrive in tag order).
  bucket_.assign(Vars.Items().size() + 1, 0);
  for (const Pair& P : pairs_) ++bucket_[static_cast<size_t>(P.Var) + 1];
  for (size_t i = 1; i < bucket_.size(); ++i) bucket_[i] += bucket_[i - 1];
  sorted_.resize(pairs_.size());
  for (const Pair& P : pairs_)
    sorted_[static_cast<size_t>(bucket_[static_cast<size_t>(P.Var)]++)] = P;

  Memo.copied_.clear();
  for (const Pair& P : sorted_) {
    const ControllerVariablePtr& V = Vars[P.Var];
    Tags[P.tag]->SetVariable(V);
    Memo.tags_[static_cast<size_t>(P.tag)].Bound = P.Var;
    // The copy is made after the binding, so it carries the value a write text gave. A copy
    // of the previous step is overwritten whole, unless someone else still holds it.
    ControllerVariablePtr Copy;
    while (!pool_.empty() && !Copy) {
      if (pool_.back().use_count() == 1) Copy = std::move(pool_.back());
      pool_.pop_back();
    }
    if (!Copy) Copy = std::make_shared<ControllerVariable>();
    Copy->Assign(V.get());
    Selected.Add(std::move(Copy));
    Memo.copied_.push_back(P.Var);
  }
}

void BindingIndex::CopyValues(const ControllerVariableList& Selected, int32_t NAD,
                              const TagGroup& Tags, const Memo& Memo) {
  // The memo's positions are only guesses, each checked against the key it stands for.
  const bool Current = Memo.generation_ == generation_;
  const auto Guess = [Current](const auto& List, size_t i, auto Pick) -> int32_t {
    return Current && i < List.size() ? Pick(List[i]) : -1;
  };

  // The first tag of each key, filed under the key's first position in the index; keys the
  // index does not know (variables bound elsewhere) go to a map whose names belong to the
  // bound variables, which the tags keep alive for this call.
  for (const int32_t P : touched_) first_tag_[static_cast<size_t>(P)] = nullptr;
  touched_.clear();
  first_tag_.resize(indexed_.size(), nullptr);
  foreign_.clear();
  for (int32_t t = 0; t < Tags.Count(); ++t) {
    const TagPtr& tag = Tags[t];
    if (!tag || !tag->Variable() || tag->NAD() != NAD) continue;
    const ControllerVariable& V = *tag->Variable();
    const int32_t P = FirstOf(V, Guess(Memo.tags_, static_cast<size_t>(t),
                                       [](const Memo::MemoTag& M) { return M.Bound; }));
    if (P < 0) {
      foreign_.try_emplace(Key{V.Name(), V.ArrayIndex()}, tag.get());
    } else if (!first_tag_[static_cast<size_t>(P)]) {
      first_tag_[static_cast<size_t>(P)] = tag.get();
      touched_.push_back(P);
    }
  }
  for (int32_t k = 0; k < Selected.Count(); ++k) {
    const ControllerVariable& S = *Selected[k];
    const int32_t P =
        FirstOf(S, Guess(Memo.copied_, static_cast<size_t>(k), [](int32_t V) { return V; }));
    Tag* tag = nullptr;
    if (P >= 0) {
      tag = first_tag_[static_cast<size_t>(P)];
    } else if (!foreign_.empty()) {
      const auto It = foreign_.find(Key{S.Name(), S.ArrayIndex()});
      if (It != foreign_.end()) tag = It->second;
    }
    if (tag) tag->Variable()->SetValue(S.Value());
  }
}
