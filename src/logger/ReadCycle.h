#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "logger/ProgramLog.h"
#include "model/Tag.h"
#include "model/Time.h"
#include "output/Row.h"
#include "polling/ControllerPool.h"

// What the read cycles counted since the last load or start. The times are the
// window's, local date-times.
struct ReadCounters {
  int64_t read_cycles = 0;  // due groups read, trigger polls
  int64_t read_errors = 0;  // tags left unread, trigger polls unresolved
  DateTime last_read_at = kNeverDateTime;
  DateTime last_error_at = kNeverDateTime;
};

// The row of a cycle that read something, and whether every due tag and every
// trigger was read.
struct CycleRow {
  Row row;
  bool all_read = true;
};

// The logging cycle: which groups are due at a tick (the fixed groups at their
// clock boundaries, the triggers once a second, a custom group when its trigger
// takes a new value other than 0, with its 0 written back under AutoReset), the
// jobs handed to the controllers' pollers, the deadline of their answers, and
// the row they make. A cycle never waits for
// a controller: the caller takes the answers as they come and ends the cycle
// once all are in (TakeResults) or its deadline has passed.
class ReadCycle {
 public:
  static constexpr int kFixedGroupCount = 5;
  // A cycle waits for its answers the shortest due period less this, and never
  // less than MinCycleDeadline.
  static constexpr int kCycleDeadlineMargin = 100;
  static constexpr int kMinCycleDeadline = 200;

  // The rows' times; the due rules read its local clock parts.
  using WallClock = std::function<Instant()>;
  // Milliseconds of a monotonic clock.
  using Ticks = std::function<int64_t()>;

  // The groups that fall due at one tick.
  struct Due {
    std::vector<int> groups;  // fixed groups, in index order
    bool triggers = false;    // the trigger tags are polled
    bool Empty() const { return groups.empty() && !triggers; }
  };

  // reading is told whenever a group or the triggers are read (the window
  // flashes its picture); log gets what the cycle has to say of the triggers.
  ReadCycle(ControllerPool& pool, ProgramLog& log, WallClock now, Ticks ticks,
            std::function<void()> reading);

  // Before the pool is cleared for a load: the plans and the jobs handed out go.
  void Clear();
  // After the pool has the load's controllers: the fixed groups, then the
  // custom groups (whose columns follow one another in the row), and the
  // trigger tags (trigger i fires custom group i). Hands each poller its tag
  // lists.
  void Plan(const std::vector<const TagGroup*>& groups, const TagGroup& triggers,
            std::shared_ptr<const RowColumns> columns);
  // No group is due before its clock part moves on from now.
  void RestartDueTimes(Instant now);

  Due DueAt(Instant now) const;
  // Hands out the jobs of the due groups and starts the deadline. The cycle
  // before must have ended.
  void Start(Instant now, const Due& due);
  // Takes the answers that are in (those of cycles already ended are dropped);
  // true when the cycle in progress has all of its answers.
  bool TakeResults();
  bool Active() const { return cycle_.active; }
  bool DeadlinePassed() const { return cycle_.active && ticks_() >= cycle_.deadline; }
  // Milliseconds until the cycle in progress reaches its deadline; -1 without one.
  int64_t MillisecondsToDeadline() const;
  // Ends the cycle in progress: what did not come in stays "?" and counts as an
  // error. Its row, unless nothing was read.
  std::optional<CycleRow> Finish();

  // Per controller asked in the cycle last finished: whether every read it was
  // given came back answered by the deadline (one still busy with an earlier
  // cycle's reads was given none, and missed this one too). Taken once.
  std::map<int32_t, bool> TakeAnsweredInTime() { return std::exchange(answered_in_time_, {}); }
  // When each controller last answered a job since the load, late ones included.
  const std::map<int32_t, DateTime>& LastAnswers() const { return last_answers_; }

  ReadCounters& Counters() { return counters_; }
  const ReadCounters& Counters() const { return counters_; }

 private:
  // The tags of one group that one controller serves, as a tag list of its poller.
  struct GroupPart {
    int32_t nad = 0;
    int list = -1;
    std::vector<int> positions;  // of the tags in the group
  };
  struct GroupPlan {
    size_t first_column = 0;
    int count = 0;
    int unserved = 0;  // tags that name no controller of the load
    std::vector<GroupPart> parts;
  };
  // What a job handed out in this cycle is for.
  struct PendingJob {
    enum Kind : uint8_t { kGroupJob, kTriggersJob } kind = kGroupJob;
    int group = 0;  // 0-4 fixed, then custom groups
    int part = 0;
  };
  struct Cycle {
    bool active = false;
    bool anything_read = false;
    Instant time;
    int64_t deadline = 0;  // ticks
    std::vector<RowCell> cells;
    std::vector<int> groups_read;
    std::map<uint64_t, PendingJob> pending;
    std::vector<int32_t> busy;        // controllers still busy with an earlier cycle's jobs
    std::map<int32_t, bool> in_time;  // per controller given a read: all answered so far
    bool triggers_ok = true;
  };

  static int GroupPeriodMs(int group);
  GroupPlan PlanGroup(const TagGroup& group, size_t first_column);
  void Reading();
  void PollTriggers();
  void DispatchGroup(int group);
  bool Post(int32_t nad, const ControllerJob& job, const PendingJob& pending);
  void GroupRead(const PendingJob& job, const ControllerResult& result);
  void TriggersRead(const PendingJob& job, const ControllerResult& result);
  void EvaluateTrigger(int index, const std::optional<Variant>& value);
  // The AutoReset of trigger `index`: 0 written to it after its group's read.
  void PostReset(int index);
  void ResetAgain(int index);
  // `count` trigger tags stayed unread in this cycle.
  void TriggerUnresolved(size_t count = 1);
  // The jobs past the deadline: their controllers answered late.
  void NoteLateJobs();
  int64_t UnreadCells() const;

  ControllerPool& pool_;
  ProgramLog& log_;
  const WallClock now_;
  const Ticks ticks_;
  const std::function<void()> reading_;

  std::shared_ptr<const RowColumns> columns_ = std::make_shared<RowColumns>();
  std::vector<GroupPlan> group_plans_;  // fixed groups, then custom groups
  GroupPlan trigger_plan_;
  std::vector<bool> trigger_auto_reset_;
  std::vector<std::string> trigger_names_;
  // Whether the 0 of a trigger's AutoReset is due and was written again.
  enum class Reset : uint8_t { kNone, kDue, kDueAgain };
  std::vector<Reset> trigger_resets_;
  std::vector<double> trigger_values_;  // the last value read of each trigger tag

  Cycle cycle_;
  uint64_t next_ticket_ = 1;
  std::map<int32_t, int> outstanding_;  // jobs handed out and not yet answered
  std::map<int32_t, bool> answered_in_time_;
  std::map<int32_t, DateTime> last_answers_;
  ReadCounters counters_;
  std::array<Instant, kFixedGroupCount> last_read_time_stamp_{};
  Instant triggers_last_read_;
};
