#pragma once

// The binding step of a controller connection, done through indexes by name so that its
// cost grows with variables + tags rather than with variables x tags, while every tag ends
// bound to exactly the variable a plain walk of every variable against every tag would
// give it, and the copies come out in that walk's order (which is the order of the
// addresses in the read frames).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "uGadgetVars.h"
#include "uVemtaVars.h"

class TBindingIndex {
 public:
  // Empties Selected and unbinds every tag of Tags; then, for every variable V of Vars in
  // list order and within that for every tag T of Tags in order, binds T to V when T has
  // the NAD, V's exact name, an element index below V's count, and V is global and is the
  // element T names (element 0 for a plain tag). Each binding appends a copy of V, made
  // after the binding applied T's pending write text, to Selected. A binding that raises
  // (a write text beyond the single range) leaves the step there.
  void Assign(const TVemtaVarList& Vars, int32_t NAD, TGadgetVarList& Tags,
              TVemtaVarList& Selected);

  // For every copy S of Selected in order: the first tag of Tags bound, of the NAD, whose
  // variable has S's name and element index gets S's value.
  void CopyValues(const TVemtaVarList& Selected, int32_t NAD, const TGadgetVarList& Tags);

  // Lets go of the indexed variables; the next Assign indexes the list anew.
  void Reset();

 private:
  // A variable name with an element index; the index owns its names, the per-call tag
  // lookup only looks at names of variables that stay alive for the call.
  struct TKey {
    std::string_view Name;
    int32_t Index;
  };
  struct TOwnedKey {
    std::string Name;
    int32_t Index;
  };
  struct TKeyHash {
    using is_transparent = void;
    size_t operator()(const TKey& K) const noexcept {
      return std::hash<std::string_view>{}(K.Name) ^ (static_cast<size_t>(K.Index) * 0x9E3779B9u);
    }
    size_t operator()(const TOwnedKey& K) const noexcept { return (*this)(TKey{K.Name, K.Index}); }
  };
  struct TKeyEqual {
    using is_transparent = void;
    static TKey View(const TKey& K) { return K; }
    static TKey View(const TOwnedKey& K) { return {K.Name, K.Index}; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const noexcept {
      const TKey x = View(a), y = View(b);
      return x.Index == y.Index && x.Name == y.Name;
    }
  };
  // A candidate binding: variable position in the list, tag position in the group.
  struct TPair {
    int32_t Var;
    int32_t Tag;
  };

  // Indexes Vars unless the index already stands for exactly these variables.
  void IndexVars(const TVemtaVarList& Vars);
  // Appends the pairs of tag T (at TagPos) with the variables of key (T's name, VarIndex).
  void AddCandidates(const TVemtaVarList& Vars, const TGadgetVar& T, int32_t TagPos,
                     int32_t VarIndex);

  // The indexed variables (kept, so the names the keys point into stay alive and a changed
  // list is noticed by comparing the entries), the first position of each name and element
  // index, and for each position the next one with the same key (-1 at the end).
  std::vector<TVemtaVarPtr> fIndexed;
  std::unordered_map<TOwnedKey, int32_t, TKeyHash, TKeyEqual> fFirst;
  std::vector<const TOwnedKey*> fKeyOf;
  std::vector<int32_t> fNext;

  // Working space kept between calls so a steady update allocates nothing here.
  std::vector<TPair> fPairs;
  std::vector<TPair> fSorted;
  std::vector<int32_t> fBucket;
  std::unordered_map<TKey, TGadgetVar*, TKeyHash, TKeyEqual> fFirstTag;
};
