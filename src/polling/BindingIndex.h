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

#include "model/ControllerVariable.h"
#include "model/Tag.h"

class BindingIndex {
 public:
  // What one group's last binding step found, so that the next step for the same group
  // (and the copying after it) needs no lookups for tags that have not changed. Each group
  // served again and again keeps its own; a memo used for another group only costs lookups.
  class Memo {
   private:
    friend class BindingIndex;
    struct MemoTag {
      TagPtr tag;  // held, so that a new tag at a freed one's address is not taken for it
      int32_t element = 0;
      int32_t first = -1;        // first position of (name, element), -1: none
      int32_t first_plain = -1;  // of a plain tag: first position of (name, 0)
      int32_t bound = -1;        // position it was bound to, -1: unbound
    };
    std::vector<MemoTag> tags_;
    std::vector<int32_t> copied_;  // position each copy was made from
    uint64_t generation_ = 0;      // of the index the lookups were made in
  };

  // Empties Selected and unbinds every tag of Tags; then, for every variable V of Vars in
  // list order and within that for every tag T of Tags in order, binds T to V when T has
  // the NAD, V's exact name, an element index below V's count, and V is global and is the
  // element T names (element 0 for a plain tag). Each binding appends a copy of V, made
  // after the binding applied T's pending write text, to Selected. A binding that raises
  // (a write text beyond the single range) leaves the step there.
  void Assign(const ControllerVariableList& vars, int32_t nad, TagGroup& tags,
              ControllerVariableList& selected, Memo& memo);

  // For every copy S of Selected in order: the first tag of Tags bound, of the NAD, whose
  // variable has S's name and element index gets S's value.
  void CopyValues(const ControllerVariableList& selected, int32_t nad, const TagGroup& tags,
                  const Memo& memo);

  // Lets go of the indexed variables; the next Assign indexes the list anew.
  void Reset();

 private:
  // A candidate binding: variable position in the list, tag position in the group.
  struct Pair {
    int32_t var;
    int32_t tag;
  };
  // One entry of the open-addressing table of names and element indexes: the key's hash
  // and the first list position holding that key (-1: free).
  struct Slot {
    uint64_t hash;
    int32_t first;
  };
  struct Key {
    std::string_view name;
    int32_t index;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept { return HashKey(k.name, k.index); }
  };

  static uint64_t HashKey(std::string_view name, int32_t index);
  // Indexes Vars unless the index already stands for exactly these variables.
  void IndexVars(const ControllerVariableList& vars);
  // First position indexed with that name and element index, or -1.
  int32_t Find(std::string_view name, int32_t index) const;
  // The first position of V's key: Guess's when that position has V's key, else looked up.
  int32_t FirstOf(const ControllerVariable& v, int32_t guess) const;
  // Appends the pairs of tag T (at TagPos) with the chain of variables from First.
  void AddCandidates(const ControllerVariableList& vars, const Tag& tag, int32_t tag_pos,
                     int32_t first);

  // The list as indexed (which also keeps its variables alive), each position's name and
  // element index as they were then, and the next position with the same key (-1: none).
  std::vector<ControllerVariablePtr> indexed_;
  std::vector<std::string> names_;
  std::vector<int32_t> elements_;
  std::vector<int32_t> next_;
  std::vector<int32_t> first_;  // first position of each position's key
  std::vector<Slot> slots_;     // a power of two, at most half full
  bool has_minus_one_ = false;  // a variable claims element -1 (never from an allocation)
  uint64_t generation_ = 1;     // counts the times the list was indexed

  // Working space kept between calls, so a steady update allocates little here.
  std::vector<Pair> pairs_;
  std::vector<Pair> sorted_;
  std::vector<int32_t> bucket_;
  // Copies of earlier steps, kept for reuse: the write and the read list are bound in turn,
  // and each step empties the selection of the one before.
  std::vector<ControllerVariablePtr> pool_;
  std::vector<Tag*> first_tag_;  // by a key's first position
  std::vector<int32_t> touched_;
  // Tags bound to variables with a key the index does not know (bound elsewhere).
  std::unordered_map<Key, Tag*, KeyHash> foreign_;
};
