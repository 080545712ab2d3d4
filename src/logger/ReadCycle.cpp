/*
 * Turns clock ticks into rows: works out which groups are due, posts one read job per group and
 * controller, and gathers the answers into the cells of one row. The path is DueAt, Start,
 * TakeResults until it returns true or the deadline passes, then Finish. Tickets tie an answer to
 * its job, and each cycle begins with an empty pending map, so a late answer matches nothing. A
 * trigger's answer can post further jobs into the same cycle. Clear and then Plan must come before
 * the first cycle of a load.
 */
#include "logger/ReadCycle.h"

#include <algorithm>
#include <utility>

namespace {

// The clock part that decides whether a fixed group is due.
int DuePart(int index, const DateTimeParts& p) {
  // The division makes slots of ten: seconds 30 to 39 give 3 and second 40 gives 4, so group 1
  // comes due as the clock reaches 40, whichever second it was last read in.
  switch (index) {
    case 0:
      return p.second;
    case 1:
      return p.second / 10;
    case 2:
      return p.minute;
    case 3:
      return p.minute / 10;
    default:
      return p.hour;
  }
}

}  // namespace

ReadCycle::ReadCycle(ControllerPool& pool, ProgramLog& log, WallClock now, Ticks ticks,
                     std::function<void()> reading)
    : pool_(pool),
      log_(log),
      now_(std::move(now)),
      ticks_(std::move(ticks)),
      reading_(std::move(reading)) {}

int ReadCycle::GroupPeriodMs(int group) {
  static constexpr int kPeriods[kFixedGroupCount] = {1000, 10000, 60000, 600000, 3600000};
  // Trigger polls and the groups they fire come once a second.
  return group < kFixedGroupCount ? kPeriods[group] : 1000;
}

// ---------------------------------------------------------------------------
// Load

void ReadCycle::Clear() {
  // End a cycle in progress before this, because NoteLateJobs and UnreadCells index into the plans
  // dropped here. The ticket counter runs on, so tickets of the old load are not handed out again.
  outstanding_.clear();
  answered_in_time_.clear();
  last_answers_.clear();
  group_plans_.clear();
  trigger_plan_ = {};
}

void ReadCycle::Plan(const std::vector<const TagGroup*>& groups, const TagGroup& triggers,
                     std::shared_ptr<const RowColumns> columns) {
  // Groups of 3, 0 and 2 tags start at columns 0, 3 and 3. The plans are appended, so group_plans_
  // must be empty on entry.
  size_t column = 0;
  for (const TagGroup* group : groups) {
    group_plans_.push_back(PlanGroup(*group, column));
    column += static_cast<size_t>(group->Count());
  }
  trigger_plan_ = PlanGroup(triggers, 0);
  trigger_auto_reset_.clear();
  trigger_names_.clear();
  for (int i = 0; i < triggers.Count(); ++i) {
    trigger_auto_reset_.push_back(triggers[i]->AutoResetFlag() == 1);
    trigger_names_.push_back(triggers[i]->FullName());
  }
  // With 0 as the last value, a trigger that is already set when the load begins fires on its
  // first poll.
  trigger_values_.assign(static_cast<size_t>(triggers.Count()), 0.0);
  trigger_resets_.assign(static_cast<size_t>(triggers.Count()), Reset::kNone);
  columns_ = std::move(columns);
}

ReadCycle::GroupPlan ReadCycle::PlanGroup(const TagGroup& group, size_t first_column) {
  GroupPlan plan;
  plan.first_column = first_column;
  plan.count = group.Count();
  plan.unserved = plan.count;
  std::map<int32_t, size_t> part_of;
  std::map<int32_t, TagGroup> copies;
  for (int i = 0; i < group.Count(); ++i) {
    const Tag* tag = group[i].get();
    // A tag that names no controller is never read; it stays "?".
    if (tag == nullptr || tag->NAD() <= 0 || !pool_.HasController(tag->NAD())) continue;
    // A new controller gets the index of the part about to be appended; a known one keeps its own.
    // Tags on controllers 7, 9, 7 give part 7 the positions 0 and 2 and part 9 the position 1.
    // Positions grow in step with the copied list, which is how an answer's i-th value finds its
    // cell.
    auto [it, added] = part_of.try_emplace(tag->NAD(), plan.parts.size());
    if (added) plan.parts.push_back({tag->NAD(), -1, {}});
    plan.parts[it->second].positions.push_back(i);
    --plan.unserved;
    // The poller gets a copy of its own: the values never live in an object that
    // this thread also sees.
    copies[tag->NAD()].Add(std::make_shared<Tag>(tag->FullName(), tag->Name(), tag->NAD(),
                                                 tag->ArrayIndex(), tag->WriteValue()));
  }
  for (GroupPart& part : plan.parts) part.list = pool_.AddTagList(part.nad, copies[part.nad]);
  return plan;
}

void ReadCycle::RestartDueTimes(Instant now) {
  last_read_time_stamp_.fill(now);
  triggers_last_read_ = now;
}

// ---------------------------------------------------------------------------
// Start

ReadCycle::Due ReadCycle::DueAt(Instant now) const {
  const DateTimeParts now_parts = LocalParts(now);
  Due due;
  for (int i = 0; i < kFixedGroupCount && i < static_cast<int>(group_plans_.size()); ++i) {
    // From 10:04:58 to 10:05:00 the second, its tens and the minute change, so groups 0, 1 and 2
    // are due; the minute's tens (0) and the hour stay, so groups 3 and 4 are not.
    if (DuePart(i, now_parts) == DuePart(i, LocalParts(last_read_time_stamp_[i]))) continue;
    if (group_plans_[static_cast<size_t>(i)].count == 0) continue;
    due.groups.push_back(i);
  }
  due.triggers =
      trigger_plan_.count > 0 && now_parts.second != LocalParts(triggers_last_read_).second;
  return due;
}

void ReadCycle::Start(Instant now, const Due& due) {
  const DateTime local_now = LocalDateTime(now);
  cycle_ = Cycle();
  cycle_.active = true;
  cycle_.time = now;
  cycle_.cells.assign(columns_->size(), RowCell{});
  // Noted before the first Post of this cycle, so that only earlier jobs make a controller busy.
  // Counted later, the first group's job would shut out a second group on the same controller.
  for (const auto& [nad, count] : outstanding_) {
    if (count > 0) cycle_.busy.push_back(nad);
  }
  // Begins at the longest period unless triggers are due, so the minimum below settles on the
  // shortest one being read.
  int period = due.triggers ? 1000 : GroupPeriodMs(kFixedGroupCount - 1);
  for (int i : due.groups) {
    Reading();
    last_read_time_stamp_[static_cast<size_t>(i)] = now;
    counters_.last_read_at = local_now;
    period = std::min(period, GroupPeriodMs(i));
    DispatchGroup(i);
    ++counters_.read_cycles;
  }
  if (due.triggers) {
    triggers_last_read_ = now;
    counters_.last_read_at = local_now;
    Reading();
    PollTriggers();
    ++counters_.read_cycles;
  }
  // With the one-second group or the triggers due this allows 900 ms, with the minute group alone
  // 59900 ms. A custom group fired later in the cycle has to answer within the same deadline.
  cycle_.deadline = ticks_() + std::max(kMinCycleDeadline, period - kCycleDeadlineMargin);
}

void ReadCycle::Reading() {
  cycle_.anything_read = true;
  if (reading_) reading_();
}

void ReadCycle::PollTriggers() {
  for (size_t p = 0; p < trigger_plan_.parts.size(); ++p) {
    const GroupPart& part = trigger_plan_.parts[p];
    PendingJob job;
    job.kind = PendingJob::kTriggersJob;
    job.part = static_cast<int>(p);
    // A refused job leaves nothing pending, so neither TriggersRead nor NoteLateJobs would count
    // these triggers; they are counted here instead.
    if (!Post(part.nad, {ControllerJob::Kind::kRead, part.list, -1, 0}, job)) {
      TriggerUnresolved(part.positions.size());
    }
  }
  // Trigger tags that name no controller never resolve.
  TriggerUnresolved(static_cast<size_t>(trigger_plan_.unserved));
}

bool ReadCycle::Post(int32_t nad, const ControllerJob& request, const PendingJob& pending) {
  if (std::find(cycle_.busy.begin(), cycle_.busy.end(), nad) != cycle_.busy.end()) {
    // Still at an earlier cycle's jobs: this one is left out, like a collection that
    // overran its interval.
    pool_.NoteSkipped(nad);
    cycle_.in_time[nad] = false;
    return false;
  }
  ControllerJob job = request;
  job.ticket = next_ticket_++;
  // Only reads go into pending, so a cycle can end without waiting for a trigger's reset. The
  // reset still counts as outstanding, and until it is answered its controller is busy for the
  // next cycle.
  if (request.kind == ControllerJob::Kind::kRead) {
    cycle_.pending[job.ticket] = pending;
    // try_emplace leaves an existing entry alone, so a failure already noted for this controller
    // is not turned back into true.
    cycle_.in_time.try_emplace(nad, true);
  }
  ++outstanding_[nad];
  pool_.Post(nad, job);
  return true;
}

void ReadCycle::DispatchGroup(int group) {
  const GroupPlan& plan = group_plans_[static_cast<size_t>(group)];
  cycle_.groups_read.push_back(group);
  // Marks the whole group, including tags no controller serves and parts that Post refuses. That
  // is why Post's result can be ignored below: whatever gets no value is counted by UnreadCells.
  for (int i = 0; i < plan.count; ++i) {
    cycle_.cells[plan.first_column + static_cast<size_t>(i)].state = CellState::kUnread;
  }
  for (size_t p = 0; p < plan.parts.size(); ++p) {
    PendingJob job;
    job.kind = PendingJob::kGroupJob;
    job.group = group;
    job.part = static_cast<int>(p);
    Post(plan.parts[p].nad, {ControllerJob::Kind::kRead, plan.parts[p].list, -1, 0}, job);
  }
}

int64_t ReadCycle::MillisecondsToDeadline() const {
  if (!cycle_.active) return -1;
  return std::max<int64_t>(0, cycle_.deadline - ticks_());
}

// ---------------------------------------------------------------------------
// Answers

bool ReadCycle::TakeResults() {
  ControllerResult result;
  // The answers taken together share one time: the clock is read once, and only for one.
  std::optional<DateTime> taken_at;
  while (pool_.TakeResult(result)) {
    int& outstanding = outstanding_[result.nad];
    // Keeps the count from going below 0 if an answer comes in for a job that Clear has forgotten.
    if (outstanding > 0) --outstanding;
    if (result.ok) {
      if (!taken_at) taken_at = LocalDateTime(now_());
      last_answers_[result.nad] = *taken_at;
    }
    const auto it = cycle_.pending.find(result.ticket);
    // An answer to a cycle already written is dropped; the cycle counted it as late.
    if (it == cycle_.pending.end()) continue;
    // Copied because the entry is erased before the job is used. TriggersRead may also add new
    // entries to pending while it runs.
    const PendingJob job = it->second;
    cycle_.pending.erase(it);
    if (!result.ok) cycle_.in_time[result.nad] = false;
    if (job.kind == PendingJob::kGroupJob) {
      GroupRead(job, result);
    } else {
      TriggersRead(job, result);
    }
  }
  // Checked after the answers are handled: a trigger that fired has put its group's reads into
  // pending, which keeps the cycle open. Also true when every controller was busy and nothing was
  // posted.
  return cycle_.active && cycle_.pending.empty();
}

void ReadCycle::GroupRead(const PendingJob& job, const ControllerResult& result) {
  const GroupPlan& plan = group_plans_[static_cast<size_t>(job.group)];
  const GroupPart& part = plan.parts[static_cast<size_t>(job.part)];
  for (size_t i = 0; i < part.positions.size() && i < result.values.size(); ++i) {
    if (!result.values[i]) continue;
    RowCell& cell = cycle_.cells[plan.first_column + static_cast<size_t>(part.positions[i])];
    cell.state = CellState::kValue;
    cell.value = *result.values[i];
  }
}

void ReadCycle::TriggersRead(const PendingJob& job, const ControllerResult& result) {
  const GroupPart& part = trigger_plan_.parts[static_cast<size_t>(job.part)];
  // Runs over all positions even if the answer is shorter, so that each missing value counts as an
  // unresolved trigger.
  for (size_t i = 0; i < part.positions.size(); ++i) {
    const std::optional<Variant> value =
        i < result.values.size() ? result.values[i] : std::optional<Variant>();
    EvaluateTrigger(part.positions[i], value);
  }
}

void ReadCycle::EvaluateTrigger(int index, const std::optional<Variant>& read_value) {
  if (!read_value) {
    // The last value is kept, so a failed poll between two equal readings does not make the
    // trigger fire twice.
    TriggerUnresolved();
    return;
  }
  const auto i = static_cast<size_t>(index);
  const double value = read_value->ToDouble();
  // Readings of 0, 5, 5, 7, 0, 7 fire at the first 5 and at both 7s: a repeated value does not
  // fire, and a return to 0 makes the same value count as new.
  const bool fired = value != 0 && value != trigger_values_[i];
  trigger_values_[i] = value;
  if (!fired) {
    if (value == 0) {
      trigger_resets_[i] = Reset::kNone;
    } else if (trigger_resets_[i] != Reset::kNone) {
      ResetAgain(index);
    }
    return;
  }
  Reading();
  // Trigger 2 fires group 7, which relies on Plan getting all five fixed groups ahead of the
  // custom ones.
  DispatchGroup(kFixedGroupCount + index);
  if (!trigger_auto_reset_[i]) return;
  trigger_resets_[i] = Reset::kDue;
  PostReset(index);
}

void ReadCycle::ResetAgain(int index) {
  // The trigger's poller ran the write before this poll's read, so a trigger still
  // set means the 0 never arrived (the controller was away, the write was lost on
  // its way). Left so, the trigger would never change again, and so never fire
  // again. A controller that set the same value again within the second cannot
  // be told apart; that setting fires no more than it did before.
  const auto i = static_cast<size_t>(index);
  // The warning is logged once per firing, while the 0 is written again at each poll that finds
  // the same value. Reading 0 ends this.
  if (trigger_resets_[i] == Reset::kDue) {
    log_.Write("trigger " + trigger_names_[i] + " still not 0 after its AutoReset; 0 written again",
               Severity::kWarning);
    trigger_resets_[i] = Reset::kDueAgain;
  }
  PostReset(index);
}

void ReadCycle::PostReset(int index) {
  // The acknowledgement follows the fired group's read on the trigger's poller.
  for (const GroupPart& part : trigger_plan_.parts) {
    // The job needs the tag's place in this controller's list, not in the trigger group: trigger
    // 3, as the second tag of its part, is sent as 1. Its controller has just answered in this
    // cycle, so it is not on the busy list.
    for (size_t p = 0; p < part.positions.size(); ++p) {
      if (part.positions[p] != index) continue;
      Post(part.nad, {ControllerJob::Kind::kResetTrigger, part.list, static_cast<int>(p), 0}, {});
    }
  }
}

void ReadCycle::TriggerUnresolved(size_t count) {
  if (count == 0) return;
  cycle_.triggers_ok = false;
  counters_.read_errors += static_cast<int64_t>(count);
  counters_.last_error_at = LocalDateTime(now_());
}

// ---------------------------------------------------------------------------
// End

std::optional<CycleRow> ReadCycle::Finish() {
  cycle_.active = false;
  // The order matters: late jobs are settled while in_time and the plans' parts can still be
  // matched, and unread cells are counted before the cells move into the row.
  NoteLateJobs();
  if (const int64_t unread = UnreadCells(); unread > 0) {
    counters_.read_errors += unread;
    counters_.last_error_at = LocalDateTime(now_());
  }
  std::optional<CycleRow> done;
  if (cycle_.anything_read) {
    done.emplace();
    done->row.time = cycle_.time;
    done->row.columns = columns_;
    done->row.cells = std::move(cycle_.cells);
    // Triggers have no cells, hence the separate flag. The test is for kUnread because cells of
    // groups that were not due hold no value either, and that is no failure.
    done->all_read = cycle_.triggers_ok &&
                     std::all_of(done->row.cells.begin(), done->row.cells.end(),
                                 [](const RowCell& c) { return c.state != CellState::kUnread; });
  }
  answered_in_time_ = std::move(cycle_.in_time);
  cycle_ = Cycle();
  return done;
}

void ReadCycle::NoteLateJobs() {
  for (const auto& [ticket, job] : cycle_.pending) {
    // Past the deadline: the controller's tags stay "?" in this row.
    const GroupPart& part =
        job.kind == PendingJob::kGroupJob
            ? group_plans_[static_cast<size_t>(job.group)].parts[static_cast<size_t>(job.part)]
            : trigger_plan_.parts[static_cast<size_t>(job.part)];
    pool_.NoteLate(part.nad);
    cycle_.in_time[part.nad] = false;
    // Only triggers are counted here. The tags of a late group job are still kUnread, and
    // UnreadCells counts them; adding them here would count them twice.
    if (job.kind == PendingJob::kTriggersJob) TriggerUnresolved(part.positions.size());
  }
  cycle_.pending.clear();
}

int64_t ReadCycle::UnreadCells() const {
  int64_t unread = 0;
  for (int g : cycle_.groups_read) {
    const GroupPlan& plan = group_plans_[static_cast<size_t>(g)];
    for (int i = 0; i < plan.count; ++i) {
      if (cycle_.cells[plan.first_column + static_cast<size_t>(i)].state != CellState::kValue) {
        ++unread;
      }
    }
  }
  return unread;
}
