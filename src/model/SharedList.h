#pragma once

#include <cstdint>
#include <memory>
#include <vector>

// An ordered list of shared items with the list conventions of this program:
// indexed access outside the list gives nullptr, Remove only takes an entry
// out, Clear lets go of the items from the last to the first. Items are shared
// so that whoever still refers to one after the list lets go never sees it freed.
template <typename T>
class SharedList {
 public:
  using Ptr = std::shared_ptr<T>;

  SharedList(const SharedList&) = delete;
  SharedList& operator=(const SharedList&) = delete;

  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  // Appends; returns the new index.
  int32_t Add(Ptr item) {
    items_.push_back(std::move(item));
    return Count() - 1;
  }
  Ptr GetItem(int32_t index) const {
    if (index < 0 || index >= Count()) return nullptr;
    return items_[static_cast<size_t>(index)];
  }
  // Unchecked, for loops over 0..Count-1.
  const Ptr& operator[](int32_t index) const { return items_[static_cast<size_t>(index)]; }
  // First entry holding item, or -1.
  int32_t IndexOf(const T* item) const {
    for (size_t i = 0; i < items_.size(); ++i) {
      if (items_[i].get() == item) return static_cast<int32_t>(i);
    }
    return -1;
  }
  int32_t IndexOf(const Ptr& item) const { return IndexOf(item.get()); }
  // Takes the first entry holding item out; returns its former index or -1.
  int32_t Remove(const T* item) {
    const int32_t i = IndexOf(item);
    if (i >= 0) items_.erase(items_.begin() + i);
    return i;
  }
  int32_t Remove(const Ptr& item) { return Remove(item.get()); }
  void Clear() {
    while (!items_.empty()) items_.pop_back();
  }
  void ClearWithoutFreeing() { items_.clear(); }

  const std::vector<Ptr>& Items() const { return items_; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 protected:
  SharedList() = default;
  ~SharedList() { Clear(); }

  std::vector<Ptr> items_;
};
