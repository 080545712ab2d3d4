#include "server/BindingIndex.h"

#include <bit>
#include <memory>

uint64_t TBindingIndex::HashKey(std::string_view Name, int32_t Index) {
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

void TBindingIndex::Reset() {
  fIndexed.clear();
  fNames.clear();
  fElements.clear();
  fNext.clear();
  fFirst.clear();
  fSlots.clear();
  fHasMinusOne = false;
  ++fGeneration;
}

int32_t TBindingIndex::Find(std::string_view Name, int32_t Index) const {
  if (fSlots.empty()) return -1;
  const uint64_t H = HashKey(Name, Index);
  const size_t Mask = fSlots.size() - 1;
  for (size_t i = H & Mask;; i = (i + 1) & Mask) {
    const TSlot& S = fSlots[i];
    if (S.First < 0) return -1;
    const auto P = static_cast<size_t>(S.First);
    if (S.Hash == H && fElements[P] == Index && fNames[P] == Name) return S.First;
  }
}

int32_t TBindingIndex::FirstOf(const TVemtaVar& V, int32_t Guess) const {
  if (Guess >= 0 && static_cast<size_t>(Guess) < fNames.size()) {
    const auto G = static_cast<size_t>(Guess);
    if (fElements[G] == V.ArrayIndex() && fNames[G] == V.Name()) return fFirst[G];
  }
  return Find(V.Name(), V.ArrayIndex());
}

void TBindingIndex::IndexVars(const TVemtaVarList& Vars) {
  const auto& Items = Vars.Items();
  // A variable list is replaced as a whole (download, socket reopened), but whoever holds
  // the list may also change it in place; comparing every entry's identity, name and
  // element index costs little next to one exchange and keeps the index exact.
  bool Same = Items.size() == fIndexed.size();
  for (size_t i = 0; Same && i < Items.size(); ++i) {
    const TVemtaVar* V = Items[i].get();
    Same = V == fIndexed[i].get() &&
           (V == nullptr || (V->ArrayIndex() == fElements[i] && V->Name() == fNames[i]));
  }
  if (Same) return;

  Reset();
  const size_t N = Items.size();
  fIndexed = Items;
  fNames.resize(N);
  fElements.assign(N, 0);
  fNext.assign(N, -1);
  fFirst.assign(N, -1);
  fSlots.assign(std::bit_ceil(2 * N + 2), TSlot{0, -1});
  const size_t Mask = fSlots.size() - 1;
  // From the last to the first, so that each chain runs in list order.
  for (size_t i = N; i-- > 0;) {
    const TVemtaVar* V = Items[i].get();
    if (V == nullptr) continue;
    fNames[i] = V->Name();
    fElements[i] = V->ArrayIndex();
    fHasMinusOne = fHasMinusOne || fElements[i] == -1;
    const uint64_t H = HashKey(fNames[i], fElements[i]);
    size_t s = H & Mask;
    while (fSlots[s].First >= 0) {
      const auto P = static_cast<size_t>(fSlots[s].First);
      if (fSlots[s].Hash == H && fElements[P] == fElements[i] && fNames[P] == fNames[i]) break;
      s = (s + 1) & Mask;
    }
    if (fSlots[s].First >= 0) fNext[i] = fSlots[s].First;
    fSlots[s] = {H, static_cast<int32_t>(i)};
  }
  for (size_t i = 0; i < N; ++i) {
    if (fFirst[i] >= 0 || !Items[i]) continue;
    for (int32_t j = static_cast<int32_t>(i); j >= 0; j = fNext[static_cast<size_t>(j)])
      fFirst[static_cast<size_t>(j)] = static_cast<int32_t>(i);
  }
}

void TBindingIndex::AddCandidates(const TVemtaVarList& Vars, const TGadgetVar& T, int32_t TagPos,
                                  int32_t First) {
  for (int32_t i = First; i >= 0; i = fNext[static_cast<size_t>(i)]) {
    const TVemtaVar& V = *Vars[i];
    if (T.ArrayIndex() < V.ArrayCount() && V.Scope() == vsGlobal) fPairs.push_back({i, TagPos});
  }
}

void TBindingIndex::Assign(const TVemtaVarList& Vars, int32_t NAD, TGadgetVarList& Tags,
                           TVemtaVarList& Selected, TMemo& Memo) {
  for (const auto& Old : Selected) fPool.push_back(Old);
  Selected.Clear();
  Tags.ClearVemtaVarReferences();
  IndexVars(Vars);
  if (Memo.fGeneration != fGeneration) {
    Memo.fTags.clear();
    Memo.fGeneration = fGeneration;
  }
  Memo.fTags.resize(static_cast<size_t>(Tags.Count()));

  fPairs.clear();
  for (int32_t t = 0; t < Tags.Count(); ++t) {
    TMemo::TTag& M = Memo.fTags[static_cast<size_t>(t)];
    M.Bound = -1;
    const TGadgetVarPtr& T = Tags[t];
    if (!T || T->NAD() != NAD) continue;
    // A tag's name never changes; its element index may.
    if (M.Tag != T || M.Element != T->ArrayIndex()) {
      M.Tag = T;
      M.Element = T->ArrayIndex();
      M.First = M.Element != -1 || fHasMinusOne ? Find(T->Name(), M.Element) : -1;
      // A plain tag takes a scalar or the first element of an array.
      M.FirstPlain = M.Element == -1 ? Find(T->Name(), 0) : -1;
    }
    AddCandidates(Vars, *T, t, M.First);
    AddCandidates(Vars, *T, t, M.FirstPlain);
  }

  // Into variable order, tags in group order within one variable: a stable counting sort
  // by variable position (the pairs arrive in tag order).
  fBucket.assign(Vars.Items().size() + 1, 0);
  for (const TPair& P : fPairs) ++fBucket[static_cast<size_t>(P.Var) + 1];
  for (size_t i = 1; i < fBucket.size(); ++i) fBucket[i] += fBucket[i - 1];
  fSorted.resize(fPairs.size());
  for (const TPair& P : fPairs)
    fSorted[static_cast<size_t>(fBucket[static_cast<size_t>(P.Var)]++)] = P;

  Memo.fCopied.clear();
  for (const TPair& P : fSorted) {
    const TVemtaVarPtr& V = Vars[P.Var];
    Tags[P.Tag]->SetVemtaVar(V);
    Memo.fTags[static_cast<size_t>(P.Tag)].Bound = P.Var;
    // The copy is made after the binding, so it carries the value a write text gave. A copy
    // of the previous step is overwritten whole, unless someone else still holds it.
    TVemtaVarPtr Copy;
    while (!fPool.empty() && !Copy) {
      if (fPool.back().use_count() == 1) Copy = std::move(fPool.back());
      fPool.pop_back();
    }
    if (!Copy) Copy = std::make_shared<TVemtaVar>();
    Copy->Assign(V.get());
    Selected.Add(std::move(Copy));
    Memo.fCopied.push_back(P.Var);
  }
}

void TBindingIndex::CopyValues(const TVemtaVarList& Selected, int32_t NAD,
                               const TGadgetVarList& Tags, const TMemo& Memo) {
  // The memo's positions are only guesses, each checked against the key it stands for.
  const bool Current = Memo.fGeneration == fGeneration;
  const auto Guess = [Current](const auto& List, size_t i, auto Pick) -> int32_t {
    return Current && i < List.size() ? Pick(List[i]) : -1;
  };

  // The first tag of each key, filed under the key's first position in the index; keys the
  // index does not know (variables bound elsewhere) go to a map whose names belong to the
  // bound variables, which the tags keep alive for this call.
  for (const int32_t P : fTouched) fFirstTag[static_cast<size_t>(P)] = nullptr;
  fTouched.clear();
  fFirstTag.resize(fIndexed.size(), nullptr);
  fForeign.clear();
  for (int32_t t = 0; t < Tags.Count(); ++t) {
    const TGadgetVarPtr& T = Tags[t];
    if (!T || !T->VemtaVar() || T->NAD() != NAD) continue;
    const TVemtaVar& V = *T->VemtaVar();
    const int32_t P = FirstOf(
        V, Guess(Memo.fTags, static_cast<size_t>(t), [](const TMemo::TTag& M) { return M.Bound; }));
    if (P < 0) {
      fForeign.try_emplace(TKey{V.Name(), V.ArrayIndex()}, T.get());
    } else if (!fFirstTag[static_cast<size_t>(P)]) {
      fFirstTag[static_cast<size_t>(P)] = T.get();
      fTouched.push_back(P);
    }
  }
  for (int32_t k = 0; k < Selected.Count(); ++k) {
    const TVemtaVar& S = *Selected[k];
    const int32_t P =
        FirstOf(S, Guess(Memo.fCopied, static_cast<size_t>(k), [](int32_t V) { return V; }));
    TGadgetVar* T = nullptr;
    if (P >= 0) {
      T = fFirstTag[static_cast<size_t>(P)];
    } else if (!fForeign.empty()) {
      const auto It = fForeign.find(TKey{S.Name(), S.ArrayIndex()});
      if (It != fForeign.end()) T = It->second;
    }
    if (T) T->VemtaVar()->SetValue(S.Value());
  }
}
