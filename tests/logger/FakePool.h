#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "model/Tag.h"
#include "polling/ControllerPool.h"

// Controllers that are a table of values and answer every job as soon as it is
// posted. Tags of a NAD in `failing` stay unread; every write a job asks for is
// recorded and taken by the "controller" at once, except the next `lost_resets`
// acknowledgements, which are answered as sent but never arrive. With `hold`
// set, answers wait until Release, as those of a slow controller would. Like a
// real pool's, the result descriptor is readable from an answer's arrival until
// TakeResult finds nothing more; answers that a test puts into `ready` itself
// are announced with Announce.
class FakePool : public ControllerPool {
 public:
  struct Write {
    int32_t nad;
    std::string name;
    double value;
  };
  struct Read {
    int32_t nad;
    std::vector<std::string> tags;  // full names
  };

  FakePool() : handle_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~FakePool() override { close(handle_); }
  FakePool(const FakePool&) = delete;
  FakePool& operator=(const FakePool&) = delete;

  void AddVar(int32_t nad, const std::string& name, double value = 0) { vars[{nad, name}] = value; }
  void Set(int32_t nad, const std::string& name, double value) { vars.at({nad, name}) = value; }
  double Value(int32_t nad, const std::string& name) const { return vars.at({nad, name}); }

  void Clear() override {
    statuses.clear();
    lists.clear();
    ready.clear();
    held.clear();
    ++clears;
  }
  bool HasController(int32_t nad) const override {
    return std::any_of(statuses.begin(), statuses.end(),
                       [nad](const ControllerStatus& s) { return s.nad == nad; });
  }
  void AddController(int32_t nad, const ControllerSettings& settings) override {
    ControllerStatus s;
    s.nad = nad;
    statuses.push_back(s);
    passwords[nad] = settings.password;
    adapters[nad] = settings.adapter;
  }
  int AddTagList(int32_t nad, TagGroup& tags) override {
    std::vector<TagPtr>& list = lists[nad].emplace_back();
    for (const auto& tag : tags) list.push_back(tag);
    return static_cast<int>(lists[nad].size()) - 1;
  }
  void Start() override { ++starts; }

  void Post(int32_t nad, const ControllerJob& job) override {
    ControllerResult r;
    r.nad = nad;
    r.ticket = job.ticket;
    r.kind = job.kind;
    const std::vector<TagPtr>& list = lists.at(nad).at(static_cast<size_t>(job.list));
    const bool fails = failing.count(nad) != 0;
    r.ok = !fails;
    if (job.kind == ControllerJob::Kind::kResetTrigger) {
      const Tag& trigger = *list.at(static_cast<size_t>(job.tag));
      if (!fails && lost_resets > 0) {
        --lost_resets;
      } else if (!fails) {
        writes.push_back({nad, trigger.Name(), 0});
        vars[{nad, trigger.Name()}] = 0;
      }
    } else {
      Read& read = reads.emplace_back();
      read.nad = nad;
      for (const TagPtr& tag : list) {
        read.tags.push_back(tag->FullName());
        const auto it = vars.find({nad, tag->Name()});
        if (fails || it == vars.end()) {
          r.values.emplace_back();
          continue;
        }
        if (tag->WriteReq()) {
          it->second = std::stod(tag->WriteValue());
          writes.push_back({nad, tag->Name(), it->second});
          tag->SetWriteReq(false);
        }
        r.values.emplace_back(Variant(it->second));
      }
    }
    for (ControllerStatus& s : statuses) {
      if (s.nad != nad) continue;
      s.state = fails ? ControllerState::kDown : ControllerState::kRunning;
      if (fails) s.last_error = fail_text;
      ++(fails ? s.read_errors : s.reads);
    }
    (hold ? held : ready).push_back(std::move(r));
    if (!hold) Announce();
  }
  bool TakeResult(ControllerResult& result) override {
    if (ready.empty()) {
      uint64_t count = 0;
      [[maybe_unused]] const ssize_t n = read(handle_, &count, sizeof count);
      return false;
    }
    result = std::move(ready.front());
    ready.pop_front();
    return true;
  }
  int ResultHandle() const override { return handle_; }
  void NoteLate(int32_t nad) override { late.push_back(nad); }
  void NoteSkipped(int32_t nad) override { skipped.push_back(nad); }
  std::vector<ControllerStatus> Status() const override { return statuses; }

  // The answers held back so far become ready.
  void Release() {
    for (auto& r : held) ready.push_back(std::move(r));
    held.clear();
    Announce();
  }
  void Announce() const {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(handle_, &one, sizeof one);
  }
  // How often a tag was in a read job.
  int ReadsOf(const std::string& full_name) const {
    int n = 0;
    for (const Read& r : reads)
      n += static_cast<int>(std::count(r.tags.begin(), r.tags.end(), full_name));
    return n;
  }

  std::map<std::pair<int32_t, std::string>, double> vars;
  std::set<int32_t> failing;
  std::string fail_text = "PLC not responding!";
  int lost_resets = 0;
  bool hold = false;
  std::vector<ControllerStatus> statuses;
  std::map<int32_t, std::string> passwords;
  std::map<int32_t, std::string> adapters;
  std::map<int32_t, std::vector<std::vector<TagPtr>>> lists;
  std::deque<ControllerResult> ready, held;
  std::vector<Read> reads;
  std::vector<Write> writes;
  std::vector<int32_t> late, skipped;
  int clears = 0, starts = 0;

 private:
  int handle_ = -1;
};
