#pragma once

#include <cstdint>
#include <memory>
#include <vector>

// An ordered list of shared items with the list conventions of this program:
// indexed access outside the list gives nullptr, Remove only takes an entry
// out, Clear lets go of the items from the last to the first. Items are shared
// so that whoever still refers to one after the list lets go never sees it freed.
template <typename T>
class TSharedList {
 public:
  using Ptr = std::shared_ptr<T>;

  TSharedList(const TSharedList&) = delete;
  TSharedList& operator=(const TSharedList&) = delete;

  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  // Appends; returns the new index.
  int32_t Add(Ptr AItem) {
    FItems.push_back(std::move(AItem));
    return Count() - 1;
  }
  Ptr GetItem(int32_t Index) const {
    if (Index < 0 || Index >= Count()) return nullptr;
    return FItems[static_cast<size_t>(Index)];
  }
  // Unchecked, for loops over 0..Count-1.
  const Ptr& operator[](int32_t Index) const { return FItems[static_cast<size_t>(Index)]; }
  // First entry holding AItem, or -1.
  int32_t IndexOf(const T* AItem) const {
    for (size_t i = 0; i < FItems.size(); ++i) {
      if (FItems[i].get() == AItem) return static_cast<int32_t>(i);
    }
    return -1;
  }
  int32_t IndexOf(const Ptr& AItem) const { return IndexOf(AItem.get()); }
  // Takes the first entry holding AItem out; returns its former index or -1.
  int32_t Remove(const T* AItem) {
    const int32_t i = IndexOf(AItem);
    if (i >= 0) FItems.erase(FItems.begin() + i);
    return i;
  }
  int32_t Remove(const Ptr& AItem) { return Remove(AItem.get()); }
  void Clear() {
    while (!FItems.empty()) FItems.pop_back();
  }
  void ClearWithoutFreeing() { FItems.clear(); }

  const std::vector<Ptr>& Items() const { return FItems; }
  auto begin() const { return FItems.begin(); }
  auto end() const { return FItems.end(); }

 protected:
  TSharedList() = default;
  ~TSharedList() { Clear(); }

  std::vector<Ptr> FItems;
};
