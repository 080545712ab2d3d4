#include "polling/BindingIndex.h"

#include <bit>
#include <memory>

uint64_t BindingIndex::HashKey(std::string_view name, int32_t index) {
  // FNV-1a over the name, the element index mixed in, then a final mix so that the low bits
  // (which pick the slot) depend on every byte.
  uint64_t h = 0xCBF29CE484222325ull;
  for (const char c : name) h = (h ^ static_cast<uint8_t>(c)) * 0x100000001B3ull;
  h ^= static_cast<uint64_t>(static_cast<uint32_t>(index)) * 0x9E3779B97F4A7C15ull;
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ull;
  h ^= h >> 32;
  return h;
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

int32_t BindingIndex::Find(std::string_view name, int32_t index) const {
  if (slots_.empty()) return -1;
  const uint64_t h = HashKey(name, index);
  const size_t mask = slots_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.first < 0) return -1;
    const auto p = static_cast<size_t>(s.first);
    if (s.hash == h && elements_[p] == index && names_[p] == name) return s.first;
  }
}

int32_t BindingIndex::FirstOf(const ControllerVariable& v, int32_t guess) const {
  if (guess >= 0 && static_cast<size_t>(guess) < names_.size()) {
    const auto g = static_cast<size_t>(guess);
    if (elements_[g] == v.ArrayIndex() && names_[g] == v.Name()) return first_[g];
  }
  return Find(v.Name(), v.ArrayIndex());
}

void BindingIndex::IndexVars(const ControllerVariableList& vars) {
  const auto& items = vars.Items();
  // A variable list is replaced as a whole (download, socket reopened), but whoever holds
  // the list may also change it in place; comparing every entry's identity, name and
  // element index costs little next to one exchange and keeps the index exact.
  bool same = items.size() == indexed_.size();
  for (size_t i = 0; same && i < items.size(); ++i) {
    const ControllerVariable* v = items[i].get();
    same = v == indexed_[i].get() &&
           (v == nullptr || (v->ArrayIndex() == elements_[i] && v->Name() == names_[i]));
  }
  if (same) return;

  Reset();
  const size_t n = items.size();
  indexed_ = items;
  names_.resize(n);
  elements_.assign(n, 0);
  next_.assign(n, -1);
  first_.assign(n, -1);
  slots_.assign(std::bit_ceil(2 * n + 2), Slot{0, -1});
  const size_t mask = slots_.size() - 1;
  // From the last to the first, so that each chain runs in list order.
  for (size_t i = n; i-- > 0;) {
    const ControllerVariable* v = items[i].get();
    if (v == nullptr) continue;
    names_[i] = v->Name();
    elements_[i] = v->ArrayIndex();
    has_minus_one_ = has_minus_one_ || elements_[i] == -1;
    const uint64_t h = HashKey(names_[i], elements_[i]);
    size_t s = h & mask;
    while (slots_[s].first >= 0) {
      const auto p = static_cast<size_t>(slots_[s].first);
      if (slots_[s].hash == h && elements_[p] == elements_[i] && names_[p] == names_[i]) break;
      s = (s + 1) & mask;
    }
    if (slots_[s].first >= 0) next_[i] = slots_[s].first;
    slots_[s] = {h, static_cast<int32_t>(i)};
  }
  for (size_t i = 0; i < n; ++i) {
    if (first_[i] >= 0 || !items[i]) continue;
    for (int32_t j = static_cast<int32_t>(i); j >= 0; j = next_[static_cast<size_t>(j)])
      first_[static_cast<size_t>(j)] = static_cast<int32_t>(i);
  }
}

void BindingIndex::AddCandidates(const ControllerVariableList& vars, const Tag& tag,
                                 int32_t tag_pos, int32_t first) {
  for (int32_t i = first; i >= 0; i = next_[static_cast<size_t>(i)]) {
    const ControllerVariable& v = *vars[i];
    if (tag.ArrayIndex() < v.ArrayCount() && v.Scope() == kScopeGlobal)
      pairs_.push_back({i, tag_pos});
  }
}

void BindingIndex::Assign(const ControllerVariableList& vars, int32_t nad, TagGroup& tags,
                          ControllerVariableList& selected, Memo& memo) {
  for (const auto& old : selected) pool_.push_back(old);
  selected.Clear();
  tags.ClearVariableReferences();
  IndexVars(vars);
  if (memo.generation_ != generation_) {
    memo.tags_.clear();
    memo.generation_ = generation_;
  }
  memo.tags_.resize(static_cast<size_t>(tags.Count()));

  pairs_.clear();
  for (int32_t t = 0; t < tags.Count(); ++t) {
    Memo::MemoTag& m = memo.tags_[static_cast<size_t>(t)];
    m.bound = -1;
    const TagPtr& tag = tags[t];
    if (!tag || tag->NAD() != nad) continue;
    // A tag's name never changes; its element index may.
    if (m.tag != tag || m.element != tag->ArrayIndex()) {
      m.tag = tag;
      m.element = tag->ArrayIndex();
      m.first = m.element != -1 || has_minus_one_ ? Find(tag->Name(), m.element) : -1;
      // A plain tag takes a scalar or the first element of an array.
      m.first_plain = m.element == -1 ? Find(tag->Name(), 0) : -1;
    }
    AddCandidates(vars, *tag, t, m.first);
    AddCandidates(vars, *tag, t, m.first_plain);
  }

  // Into variable order, tags in group order within one variable: a stable counting sort
  // by variable position (the pairs arrive in tag order).
  bucket_.assign(vars.Items().size() + 1, 0);
  for (const Pair& p : pairs_) ++bucket_[static_cast<size_t>(p.var) + 1];
  for (size_t i = 1; i < bucket_.size(); ++i) bucket_[i] += bucket_[i - 1];
  sorted_.resize(pairs_.size());
  for (const Pair& p : pairs_)
    sorted_[static_cast<size_t>(bucket_[static_cast<size_t>(p.var)]++)] = p;

  memo.copied_.clear();
  for (const Pair& p : sorted_) {
    const ControllerVariablePtr& v = vars[p.var];
    tags[p.tag]->SetVariable(v);
    memo.tags_[static_cast<size_t>(p.tag)].bound = p.var;
    // The copy is made after the binding, so it carries the value a write text gave. A copy
    // of the previous step is overwritten whole, unless someone else still holds it.
    ControllerVariablePtr copy;
    while (!pool_.empty() && !copy) {
      if (pool_.back().use_count() == 1) copy = std::move(pool_.back());
      pool_.pop_back();
    }
    if (!copy) copy = std::make_shared<ControllerVariable>();
    copy->Assign(v.get());
    selected.Add(std::move(copy));
    memo.copied_.push_back(p.var);
  }
}

void BindingIndex::CopyValues(const ControllerVariableList& selected, int32_t nad,
                              const TagGroup& tags, const Memo& memo) {
  // The memo's positions are only guesses, each checked against the key it stands for.
  const bool current = memo.generation_ == generation_;
  const auto guess = [current](const auto& list, size_t i, auto pick) -> int32_t {
    return current && i < list.size() ? pick(list[i]) : -1;
  };

  // The first tag of each key, filed under the key's first position in the index; keys the
  // index does not know (variables bound elsewhere) go to a map whose names belong to the
  // bound variables, which the tags keep alive for this call.
  for (const int32_t p : touched_) first_tag_[static_cast<size_t>(p)] = nullptr;
  touched_.clear();
  first_tag_.resize(indexed_.size(), nullptr);
  foreign_.clear();
  for (int32_t t = 0; t < tags.Count(); ++t) {
    const TagPtr& tag = tags[t];
    if (!tag || !tag->Variable() || tag->NAD() != nad) continue;
    const ControllerVariable& v = *tag->Variable();
    const int32_t p = FirstOf(v, guess(memo.tags_, static_cast<size_t>(t),
                                       [](const Memo::MemoTag& m) { return m.bound; }));
    if (p < 0) {
      foreign_.try_emplace(Key{v.Name(), v.ArrayIndex()}, tag.get());
    } else if (!first_tag_[static_cast<size_t>(p)]) {
      first_tag_[static_cast<size_t>(p)] = tag.get();
      touched_.push_back(p);
    }
  }
  for (int32_t k = 0; k < selected.Count(); ++k) {
    const ControllerVariable& s = *selected[k];
    const int32_t p =
        FirstOf(s, guess(memo.copied_, static_cast<size_t>(k), [](int32_t v) { return v; }));
    Tag* tag = nullptr;
    if (p >= 0) {
      tag = first_tag_[static_cast<size_t>(p)];
    } else if (!foreign_.empty()) {
      const auto it = foreign_.find(Key{s.Name(), s.ArrayIndex()});
      if (it != foreign_.end()) tag = it->second;
    }
    if (tag) tag->Variable()->SetValue(s.Value());
  }
}
