#include "uBindingIndex.h"

#include <memory>

void TBindingIndex::Reset() {
  fIndexed.clear();
  fFirst.clear();
  fKeyOf.clear();
  fNext.clear();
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
           (V == nullptr || (V->ArrayIndex() == fKeyOf[i]->Index && V->Name() == fKeyOf[i]->Name));
  }
  if (Same) return;

  Reset();
  fIndexed = Items;
  fKeyOf.assign(Items.size(), nullptr);
  fNext.assign(Items.size(), -1);
  fFirst.reserve(Items.size());
  // From the last to the first, so that each chain runs in list order.
  for (size_t i = Items.size(); i-- > 0;) {
    const TVemtaVar* V = Items[i].get();
    if (V == nullptr) continue;
    auto [It, Inserted] =
        fFirst.try_emplace(TOwnedKey{V->Name(), V->ArrayIndex()}, static_cast<int32_t>(i));
    if (!Inserted) {
      fNext[i] = It->second;
      It->second = static_cast<int32_t>(i);
    }
    fKeyOf[i] = &It->first;
  }
}

void TBindingIndex::AddCandidates(const TVemtaVarList& Vars, const TGadgetVar& T, int32_t TagPos,
                                  int32_t VarIndex) {
  const auto It = fFirst.find(TKey{T.Name(), VarIndex});
  if (It == fFirst.end()) return;
  for (int32_t i = It->second; i >= 0; i = fNext[static_cast<size_t>(i)]) {
    const TVemtaVar& V = *Vars[i];
    if (T.ArrayIndex() < V.ArrayCount() && V.Scope() == vsGlobal) fPairs.push_back({i, TagPos});
  }
}

void TBindingIndex::Assign(const TVemtaVarList& Vars, int32_t NAD, TGadgetVarList& Tags,
                           TVemtaVarList& Selected) {
  Selected.Clear();
  Tags.ClearVemtaVarReferences();
  IndexVars(Vars);

  fPairs.clear();
  for (int32_t t = 0; t < Tags.Count(); ++t) {
    const TGadgetVar* T = Tags[t].get();
    if (T == nullptr || T->NAD() != NAD) continue;
    AddCandidates(Vars, *T, t, T->ArrayIndex());
    // A plain tag takes a scalar or the first element of an array.
    if (T->ArrayIndex() == -1) AddCandidates(Vars, *T, t, 0);
  }
  if (fPairs.empty()) return;

  // Into variable order, tags in group order within one variable: a stable counting sort
  // by variable position (the pairs arrive in tag order).
  fBucket.assign(Vars.Items().size() + 1, 0);
  for (const TPair& P : fPairs) ++fBucket[static_cast<size_t>(P.Var) + 1];
  for (size_t i = 1; i < fBucket.size(); ++i) fBucket[i] += fBucket[i - 1];
  fSorted.resize(fPairs.size());
  for (const TPair& P : fPairs)
    fSorted[static_cast<size_t>(fBucket[static_cast<size_t>(P.Var)]++)] = P;

  for (const TPair& P : fSorted) {
    const TVemtaVarPtr& V = Vars[P.Var];
    Tags[P.Tag]->SetVemtaVar(V);
    // The copy is made after the binding, so it carries the value a write text gave.
    auto Copy = std::make_shared<TVemtaVar>();
    Copy->Assign(V.get());
    Selected.Add(std::move(Copy));
  }
}

void TBindingIndex::CopyValues(const TVemtaVarList& Selected, int32_t NAD,
                               const TGadgetVarList& Tags) {
  // The names the keys point into belong to the bound variables, which the tags keep
  // alive for this call.
  fFirstTag.clear();
  for (const auto& T : Tags) {
    if (!T || !T->VemtaVar() || T->NAD() != NAD) continue;
    const TVemtaVar& V = *T->VemtaVar();
    fFirstTag.try_emplace(TKey{V.Name(), V.ArrayIndex()}, T.get());
  }
  for (const auto& S : Selected) {
    const auto It = fFirstTag.find(TKey{S->Name(), S->ArrayIndex()});
    if (It != fFirstTag.end()) It->second->VemtaVar()->SetValue(S->Value());
  }
}
