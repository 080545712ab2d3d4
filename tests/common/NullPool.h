#pragma once
// A logger with nothing around it: controllers that never answer and a display
// that shows nothing, so that what is measured or fuzzed is the logger's own
// work (loading a configuration, a cycle) and no network is touched.

#include <cstdint>
#include <ostream>
#include <set>
#include <streambuf>
#include <vector>

#include "polling/ControllerPool.h"

class NullPool : public ControllerPool {
 public:
  void Clear() override { nads_.clear(); }
  bool HasController(int32_t nad) const override { return nads_.count(nad) != 0; }
  void AddController(int32_t nad, const ControllerSettings&) override { nads_.insert(nad); }
  int AddTagList(int32_t, TagGroup&) override { return lists_++; }
  void Start() override {}
  void Post(int32_t, const ControllerJob&) override {}
  bool TakeResult(ControllerResult&) override { return false; }
  int ResultHandle() const override { return -1; }
  void NoteLate(int32_t) override {}
  void NoteSkipped(int32_t) override {}
  std::vector<ControllerStatus> Status() const override { return {}; }

 private:
  std::set<int32_t> nads_;
  int lists_ = 0;
};

// An output stream that drops what it is given.
class NullStream : public std::ostream {
 public:
  NullStream() : std::ostream(&buffer_) {}

 private:
  class Buffer : public std::streambuf {
   protected:
    int overflow(int c) override { return c; }
  } buffer_;
};
