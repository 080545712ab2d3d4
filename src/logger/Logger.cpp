#include "logger/Logger.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <unordered_set>

#include "config/ConfigurationFile.h"
#include "config/IniReader.h"
#include "model/VersionInfo.h"
#include "output/datafile/DataRow.h"
#include "output/datafile/OutputFiles.h"

namespace {

const char* const kFixedSectionNames[Logger::kFixedGroupCount] = {"1s", "10s", "1min", "10min",
                                                                  "1h"};

int FixedSectionIndex(const std::string& section) {
  for (int i = 0; i < Logger::kFixedGroupCount; ++i) {
    if (SameTextAscii(section, kFixedSectionNames[i])) return i;
  }
  return -1;
}

// The clock part that decides whether a fixed group is due.
int DuePart(int index, const DateTimeParts& p) {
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

Logger::Logger(std::string ini_file, std::unique_ptr<ControllerPool> pool, MainView& view,
               EventLoop& loop, FormatSettings settings, Clock clock)
    : ini_file_(std::move(ini_file)),
      base_name_(WithoutExtension(ini_file_)),
      pool_(std::move(pool)),
      view_(view),
      loop_(loop),
      format_settings_(std::move(settings)),
      now_(std::move(clock)),
      ticks_([&loop] { return loop.Now(); }) {
  show_read_timer_ = loop_.AddTimer([this] { OnShowReadTimer(); });
  deadline_timer_ = loop_.AddTimer([this] {
    OnDeadlineTimer();
    FollowCycle();
  });
  reload_timer_ = loop_.AddTimer([this] {
    OnReloadTimer();
    FollowCycle();
  });
  read_timer_ = loop_.AddTimer([this] {
    OnReadTimer();
    FollowCycle();
  });
  // A pool without a descriptor has its answers ready as soon as a cycle has
  // handed out its jobs.
  loop_.Watch(pool_->ResultHandle(), [this] {
    ResultsArrived();
    FollowCycle();
  });
}

Logger::~Logger() {
  loop_.Unwatch(pool_->ResultHandle());
  for (EventLoop::TimerId id : {show_read_timer_, deadline_timer_, reload_timer_, read_timer_}) {
    loop_.RemoveTimer(id);
  }
  // A request string of the status page may be reading through a poller: no new
  // ones, and the pollers' stop ends the waiting ones at once, so that the web
  // threads end without waiting out a slow controller; they go before the pool.
  if (web_) web_->RefuseReads();
  if (pool_) pool_->Clear();
  web_.reset();
  // The pollers' threads are joined.
  pool_.reset();
  for (const auto& output : outputs_) output->Close();
  default_tag_group_list_.Clear();
  custom_header_vars_.Clear();
  custom_tag_group_list_.Clear();
}

void Logger::Initialize() {
  log_format_ = "txt";
  data_file_ = base_name_ + ".txt";
  log_file_ = base_name_ + ".log";
  view_.SetCaption("VemtaNiloLogger v" + GetVersionText(3));
  csv_table_format_ = 0;
  auto_run_ = false;
  max_log_size_ = 4;
  running_ = in_error_ = anything_read_ = false;
  read_timer_enabled_ = false;
  view_.SetRunState(RunState::kStopped);
  ini_file_time_stamp_ = IniFileTime();
  // A crash in the middle of a write left a partial line; it goes before this
  // run writes its first line, the program log first.
  for (const char* extension : {".log", ".txt", ".csv"}) {
    const std::string file = base_name_ + extension;
    const std::string told = CutPartialLastLine(file).Message(file);
    if (!told.empty()) WriteProgramLog(told, Severity::kWarning);
  }
  ReloadConfiguration();
  loop_.StartRepeating(read_timer_, kReadInterval);
  loop_.StartRepeating(reload_timer_, kReloadInterval);
}

int64_t Logger::IniFileTime() const {
  struct stat st {};
  if (stat(ini_file_.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

TagGroup& Logger::FixedGroup(int index) const {
  return *default_tag_group_list_[index];
}

const TagGroup* Logger::Group(int group) const {
  if (group < kFixedGroupCount) return &FixedGroup(group);
  return custom_tag_group_list_.GetItem(group - kFixedGroupCount).get();
}

// ---------------------------------------------------------------------------
// Configuration

TagPtr Logger::NewTag(const std::string& full_name, const std::string& where) {
  try {
    return std::make_shared<Tag>(full_name);
  } catch (const std::exception& e) {
    // A write value beyond the single range; the tag keeps its column and is
    // shown unread, like any tag text that does not parse.
    WriteProgramLog(where + ": " + full_name + ": " + e.what(), Severity::kWarning);
    return std::make_shared<Tag>(std::string());
  }
}

bool Logger::LoadShouldStop() {
  if (load_pump_) load_pump_();
  return terminating_;
}

std::optional<IniReader> Logger::ReadIniFile() {
  const ConfigurationBytes file = ReadConfigurationBytes(ini_file_);
  if (file.outcome == ConfigurationBytes::Outcome::kRefused) {
    const std::string message = "configuration " + ini_file_ + " not loaded: it " + file.reason;
    if (!loaded_once_) throw ConfigurationRefusedError(message);
    WriteProgramLog(message + "; the configuration loaded before stays in effect");
    return std::nullopt;
  }
  try {
    return IniReader::FromBytes(file.bytes, [this] { return LoadShouldStop(); });
  } catch (const LoadStoppedError&) {
    return std::nullopt;
  }
}

void Logger::LoadIniFile(const IniReader& ini) {
  for (int i = 0; i < kFixedGroupCount; ++i) FixedGroup(i).Clear();
  custom_tag_group_list_.Clear();

  password_ = ini.ReadString("General", "Password", "");
  direct_connection_ = ini.ReadBool("General", "DirectConnection", false);
  max_log_size_ = ini.ReadInteger("General", "MaxLogSize", max_log_size_);
  auto_run_ = ini.ReadBool("General", "Autorun", auto_run_);
  log_format_ = ini.ReadString("General", "LogFormat", "txt");
  if (log_format_ != "csv") log_format_ = "txt";
  data_file_ = base_name_ + "." + log_format_;
  csv_table_format_ = ini.ReadInteger("General", "CsvTableFormat", csv_table_format_);
  adapter_ = ini.ReadString("General", "Adapter", "");
  const std::string mqtt_error =
      mqtt_.Configure(ini, base_name_, ini_file_);
  if (!mqtt_error.empty()) WriteProgramLog(mqtt_error);
  if (web_) web_config_ = ReadWebConfig(ini);

  // A repeated section name reads the first section of that name again (every
  // lookup finds the first), which only doubles its tags; a file of many
  // repeats would multiply them beyond any memory.
  std::unordered_set<std::string> seen;
  size_t keys = 0;
  for (const std::string& section : ini.ReadSections()) {
    // The extensions' own sections are read where they are used; as trigger
    // sections they would poll a tag that never resolves and log a read error
    // every second.
    if (section == "General" || section == "MQTT" || section == "Web") continue;
    if (!seen.insert(LowerAscii(section)).second) {
      WriteProgramLog("[" + section + "] repeats an earlier section; only the first is loaded");
      continue;
    }
    const int fixed_index = FixedSectionIndex(section);
    TagGroupPtr custom;
    TagGroup* group;
    if (fixed_index >= 0) {
      group = &FixedGroup(fixed_index);
    } else {
      custom = std::make_shared<TagGroup>();
      group = custom.get();
    }
    bool auto_reset = false;
    if (++keys % 4096 == 0 && LoadShouldStop()) throw LoadStoppedError();
    for (const std::string& raw_key : ini.ReadSection(section)) {
      if (++keys % 4096 == 0 && LoadShouldStop()) throw LoadStoppedError();
      const std::string key(TrimBlanks(raw_key));
      const std::string value(TrimBlanks(ini.ReadString(section, raw_key, "")));
      if (key.starts_with("Var") && !value.empty()) {
        group->Add(NewTag(value, "[" + section + "] " + key));
      }
      if (key == "AutoReset") auto_reset = value == "1";
    }
    if (custom) {
      const std::string trigger(TrimBlanks(section));
      // A trigger and its group share one index; a section without a trigger
      // name would shift every later group onto the wrong trigger.
      if (trigger.empty()) continue;
      TagPtr header = NewTag(trigger, "[" + section + "]");
      header->SetAutoResetFlag(auto_reset ? 1 : 0);
      custom_header_vars_.Add(header);
      custom_tag_group_list_.Add(custom);
    }
  }
}

void Logger::ReloadConfiguration() {
  // Handlers that the load's pump runs must not start a cycle or another load.
  loading_ = true;
  struct EndLoading {
    bool& loading;
    ~EndLoading() { loading = false; }
  } end_loading{loading_};
  // Read before anything is torn down: a refused file, or a load cut short by
  // the program's end, leaves the configuration in effect as it was.
  std::optional<IniReader> ini = ReadIniFile();
  if (!ini) return;
  loaded_once_ = true;
  // The cycle in progress writes what it has; answers for it that come later are
  // dropped with the pollers.
  if (cycle_.active) FinishCycle();

  view_.ConfigurationLoading();
  read_timer_enabled_ = false;
  // Whatever happens below, the cycle must not stay switched off for good.
  struct EnableReadTimer {
    bool& enabled;
    ~EnableReadTimer() { enabled = true; }
  } enable_at_end{read_timer_enabled_};
  in_error_ = false;
  read_cycles_ = 0;
  read_errors_ = 0;
  const bool was_running = running_;
  running_ = false;
  last_read_at_ = kNeverDateTime;
  last_error_at_ = kNeverDateTime;
  view_.SetRunState(RunState::kStopped);
  const DateTime now = now_();
  last_read_time_stamp_.fill(now);
  custom_last_read_time_stamp_ = now;
  ShowStatus();

  // The pollers hold copies of the tags freed here.
  pool_->Clear();
  outstanding_.clear();
  connection_health_.clear();
  group_plans_.clear();
  trigger_plan_ = {};
  default_tag_group_list_.Clear();
  for (int i = 0; i < kFixedGroupCount; ++i) {
    default_tag_group_list_.Add(std::make_shared<TagGroup>());
  }
  custom_tag_group_list_.Clear();
  custom_header_vars_.Clear();

  try {
    LoadIniFile(*ini);
  } catch (const LoadStoppedError&) {
    // The program ends; what was loaded so far is never used.
    return;
  }
  ini.reset();

  ControllerSettings settings;
  settings.password = password_;
  settings.adapter = adapter_;
  auto add_controller = [&](const Tag& tag) {
    if (tag.NAD() > 0 && !pool_->HasController(tag.NAD()))
      pool_->AddController(tag.NAD(), settings);
  };
  auto columns = std::make_shared<RowColumns>();
  auto add_columns = [&](const TagGroup& group) {
    for (int i = 0; i < group.Count(); ++i) {
      const Tag* tag = group[i].get();
      columns->push_back(tag != nullptr ? MakeRowColumn(tag->NAD(), tag->Name(), tag->ArrayIndex())
                                        : MakeRowColumn(0, "", 0));
      if (tag != nullptr) add_controller(*tag);
    }
  };
  for (int g = 0; g < kFixedGroupCount; ++g) add_columns(FixedGroup(g));
  for (int g = 0; g < custom_tag_group_list_.Count(); ++g) {
    add_columns(*custom_tag_group_list_.GetItem(g));
  }
  for (int i = 0; i < custom_header_vars_.Count(); ++i) {
    if (const auto& tag = custom_header_vars_[i]) add_controller(*tag);
  }
  size_t column = 0;
  for (int g = 0; g < kFixedGroupCount + custom_tag_group_list_.Count(); ++g) {
    const TagGroup* group = Group(g);
    group_plans_.push_back(PlanGroup(*group, column));
    column += static_cast<size_t>(group->Count());
  }
  trigger_plan_ = PlanGroup(custom_header_vars_, 0);
  columns_ = std::move(columns);
  mqtt_.SetColumns(columns_);
  pool_->Start();
  header_vars_old_values_.assign(static_cast<size_t>(custom_header_vars_.Count()), 0.0);
  view_.SetDataFileCaption("Open " + log_format_ + " file");

  data_file_output_ = std::make_shared<DataFileOutput>(
      data_file_, DataRowLayout{log_format_ == "csv", csv_table_format_}, max_log_size_,
      format_settings_, [this](const std::string& message) { HandleError(message); });
  data_file_output_->Open(columns_);
  for (const auto& output : outputs_) output->Open(columns_);

  LoadSummary summary;
  summary.ini_file = ini_file_;
  summary.data_file = data_file_;
  summary.log_file = log_file_;
  summary.ini_file_found = IniFileTime() != 0;
  summary.tags = static_cast<int64_t>(columns_->size());
  summary.trigger_tags = custom_header_vars_.Count();
  summary.connections = static_cast<int64_t>(pool_->Status().size());
  view_.ConfigurationLoaded(summary);
  if (web_ && web_config_) web_->Configure(*web_config_);
  // A file that loads but names nothing to log (a wrong encoding, a typing
  // error in every section name) would otherwise leave logging silent.
  if (summary.tags == 0 && summary.ini_file_found) {
    WriteProgramLog("configuration " + ini_file_ + " holds no tag to log (" +
                        std::to_string(summary.trigger_tags) + " triggers)",
                    Severity::kWarning);
  }

  if (was_running || auto_run_ || start_on_load_) Start();
}

Logger::GroupPlan Logger::PlanGroup(const TagGroup& group, size_t first_column) {
  GroupPlan plan;
  plan.first_column = first_column;
  plan.count = group.Count();
  plan.unserved = plan.count;
  std::map<int32_t, size_t> part_of;
  std::map<int32_t, TagGroup> copies;
  for (int i = 0; i < group.Count(); ++i) {
    const Tag* tag = group[i].get();
    // A tag that names no controller is never read; it stays "?".
    if (tag == nullptr || tag->NAD() <= 0 || !pool_->HasController(tag->NAD())) continue;
    auto [it, added] = part_of.try_emplace(tag->NAD(), plan.parts.size());
    if (added) plan.parts.push_back({tag->NAD(), -1, {}});
    plan.parts[it->second].positions.push_back(i);
    --plan.unserved;
    // The poller gets a copy of its own: the values never live in an object that
    // this thread also sees.
    copies[tag->NAD()].Add(std::make_shared<Tag>(tag->FullName(), tag->Name(), tag->NAD(),
                                                 tag->ArrayIndex(), tag->WriteValue()));
  }
  for (GroupPart& part : plan.parts) part.list = pool_->AddTagList(part.nad, copies[part.nad]);
  return plan;
}

int64_t Logger::VariableCount() const {
  int64_t n = custom_header_vars_.Count();
  for (int g = 0; g < default_tag_group_list_.Count(); ++g) {
    n += default_tag_group_list_[g]->Count();
  }
  for (int g = 0; g < custom_tag_group_list_.Count(); ++g) {
    n += custom_tag_group_list_[g]->Count();
  }
  return n;
}

// ---------------------------------------------------------------------------
// Reload

void Logger::CheckIniFile() {
  const int64_t time = IniFileTime();
  if (time > ini_file_time_stamp_) {
    ini_file_time_stamp_ = time;
    ReloadConfiguration();
  }
}

void Logger::OnReloadTimer() {
  try {
    // A reload would cut the cycle waiting for answers short: it waits until the
    // cycle's row is written.
    if (cycle_.active || loading_) {
      reload_check_pending_ = true;
      return;
    }
    CheckIniFile();
  } catch (const std::exception& e) {
    HandleError(e.what());
  }
}

void Logger::ReloadNow() {
  // Only noted: the reload follows the cycle in progress, so however many
  // requests come meanwhile, one reload serves them all and the cycle keeps its row.
  forced_reload_pending_ = true;
}

// ---------------------------------------------------------------------------
// Logging cycle

int Logger::GroupPeriodMs(int group) {
  static constexpr int kPeriods[kFixedGroupCount] = {1000, 10000, 60000, 600000, 3600000};
  // Trigger polls and the groups they fire come once a second.
  return group < kFixedGroupCount ? kPeriods[group] : 1000;
}

void Logger::RunPendingReload(bool cut_cycle_short) {
  try {
    // A cycle waiting for answers keeps its row: the reload follows once it is
    // written. Right after a cycle a load's "last read is now" is the clock part
    // that cycle has just read, so no group misses its boundary because of it.
    // A cycle still waiting at the next tick writes what it has, so a slow
    // controller cannot hold a reload back for its group's whole period.
    if (loading_ || (cycle_.active && !cut_cycle_short)) return;
    if (forced_reload_pending_) {
      forced_reload_pending_ = reload_check_pending_ = false;
      ini_file_time_stamp_ = IniFileTime();
      ReloadConfiguration();
    } else if (reload_check_pending_) {
      reload_check_pending_ = false;
      CheckIniFile();
    }
  } catch (const std::exception& e) {
    HandleError(e.what());
  }
}

void Logger::OnReadTimer() {
  if (loading_) return;
  // A pass is counted however it ends; a service watchdog sees the loop stuck
  // when this stops moving.
  struct CountPass {
    int64_t& passes;
    ~CountPass() { ++passes; }
  } count_pass{read_timer_passes_};
  WriteMqttLogLines();
  if (cycle_.active) RunPendingReload(true);
  RunCycle();
  RunPendingReload(false);
  PublishStatus();
}

void Logger::RunCycle() {
  try {
    // A stopped logger still finishes the cycle it began.
    if (cycle_.active && ticks_() >= cycle_.deadline) FinishCycle();
    if (!read_timer_enabled_ || !running_) return;
    ShowStatus();
    const DateTime now = now_();
    const DateTimeParts now_parts = DecodeDateTime(now);
    std::vector<int> due;
    for (int i = 0; i < kFixedGroupCount; ++i) {
      if (DuePart(i, now_parts) == DuePart(i, DecodeDateTime(last_read_time_stamp_[i]))) continue;
      if (FixedGroup(i).Count() == 0) continue;
      due.push_back(i);
    }
    const bool poll = custom_header_vars_.Count() > 0 &&
                      now_parts.second != DecodeDateTime(custom_last_read_time_stamp_).second;
    if (due.empty() && !poll) return;

    // Cycles never overlap: one whose deadline a clock step has overtaken ends now.
    if (cycle_.active) FinishCycle();
    StartCycle(now);
    int period = poll ? 1000 : GroupPeriodMs(kFixedGroupCount - 1);
    for (int i : due) {
      SignalRead();
      last_read_time_stamp_[i] = now;
      last_read_at_ = now;
      period = std::min(period, GroupPeriodMs(i));
      DispatchGroup(i);
      ++read_cycles_;
    }
    if (poll) {
      custom_last_read_time_stamp_ = now;
      last_read_at_ = now;
      SignalRead();
      for (size_t p = 0; p < trigger_plan_.parts.size(); ++p) {
        const GroupPart& part = trigger_plan_.parts[p];
        PendingJob job;
        job.kind = PendingJob::kTriggersJob;
        job.part = static_cast<int>(p);
        if (!Post(part.nad, {ControllerJob::Kind::kRead, part.list, -1, 0}, job)) {
          TriggerUnresolved(part.positions.size());
        }
      }
      // Trigger tags that name no controller never resolve.
      TriggerUnresolved(static_cast<size_t>(trigger_plan_.unserved));
      ++read_cycles_;
    }
    cycle_.deadline = ticks_() + std::max(kMinCycleDeadline, period - kCycleDeadlineMargin);
    TakeResults();
    if (cycle_.active) loop_.StartOnce(deadline_timer_, MillisecondsToDeadline());
    ShowStatus();
  } catch (const std::exception& e) {
    HandleError(e.what());
  }
}

void Logger::StartCycle(DateTime now) {
  cycle_ = Cycle();
  cycle_.active = true;
  cycle_.time = now;
  cycle_.cells.assign(columns_->size(), RowCell{});
  anything_read_ = false;
  for (const auto& [nad, count] : outstanding_) {
    if (count > 0) cycle_.busy.push_back(nad);
  }
}

bool Logger::Post(int32_t nad, const ControllerJob& request, const PendingJob& pending) {
  if (std::find(cycle_.busy.begin(), cycle_.busy.end(), nad) != cycle_.busy.end()) {
    // Still at an earlier cycle's jobs: this one is left out, like a collection that
    // overran its interval.
    pool_->NoteSkipped(nad);
    return false;
  }
  ControllerJob job = request;
  job.ticket = next_ticket_++;
  if (request.kind == ControllerJob::Kind::kRead) cycle_.pending[job.ticket] = pending;
  ++outstanding_[nad];
  pool_->Post(nad, job);
  return true;
}

void Logger::DispatchGroup(int group) {
  const GroupPlan& plan = group_plans_[static_cast<size_t>(group)];
  cycle_.groups_read.push_back(group);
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

void Logger::ResultsArrived() {
  if (loading_) return;
  try {
    TakeResults();
  } catch (const std::exception& e) {
    HandleError(e.what());
  }
  RunPendingReload(false);
}

void Logger::OnDeadlineTimer() {
  if (loading_) return;
  try {
    if (cycle_.active && ticks_() >= cycle_.deadline) FinishCycle();
  } catch (const std::exception& e) {
    HandleError(e.what());
  }
  RunPendingReload(false);
}

int64_t Logger::MillisecondsToDeadline() const {
  if (!cycle_.active) return -1;
  return std::max<int64_t>(0, cycle_.deadline - ticks_());
}

void Logger::FollowCycle() {
  if (!cycle_.active) loop_.StopTimer(deadline_timer_);
}

void Logger::TakeResults() {
  ControllerResult result;
  while (pool_->TakeResult(result)) {
    int& outstanding = outstanding_[result.nad];
    if (outstanding > 0) --outstanding;
    const auto it = cycle_.pending.find(result.ticket);
    // An answer to a cycle already written is dropped; the cycle counted it as late.
    if (it == cycle_.pending.end()) continue;
    const PendingJob job = it->second;
    cycle_.pending.erase(it);
    if (job.kind == PendingJob::kGroupJob) {
      GroupRead(job, result);
    } else {
      TriggersRead(job, result);
    }
  }
  if (cycle_.active && cycle_.pending.empty()) FinishCycle();
}

void Logger::GroupRead(const PendingJob& job, const ControllerResult& result) {
  const GroupPlan& plan = group_plans_[static_cast<size_t>(job.group)];
  const GroupPart& part = plan.parts[static_cast<size_t>(job.part)];
  for (size_t i = 0; i < part.positions.size() && i < result.values.size(); ++i) {
    if (!result.values[i]) continue;
    RowCell& cell = cycle_.cells[plan.first_column + static_cast<size_t>(part.positions[i])];
    cell.state = CellState::kValue;
    cell.value = *result.values[i];
  }
}

void Logger::TriggersRead(const PendingJob& job, const ControllerResult& result) {
  const GroupPart& part = trigger_plan_.parts[static_cast<size_t>(job.part)];
  for (size_t i = 0; i < part.positions.size(); ++i) {
    const std::optional<Variant> value =
        i < result.values.size() ? result.values[i] : std::optional<Variant>();
    EvaluateTrigger(part.positions[i], value);
  }
}

void Logger::EvaluateTrigger(int index, const std::optional<Variant>& read_value) {
  if (!read_value) {
    TriggerUnresolved();
    return;
  }
  const auto i = static_cast<size_t>(index);
  const double value = read_value->ToDouble();
  const bool fired = value != 0 && value != header_vars_old_values_[i];
  header_vars_old_values_[i] = value;
  if (!fired) return;
  SignalRead();
  DispatchGroup(kFixedGroupCount + index);
  if (custom_header_vars_[index]->AutoResetFlag() != 1) return;
  // The acknowledgement follows the fired group's read on the trigger's poller.
  for (const GroupPart& part : trigger_plan_.parts) {
    for (size_t p = 0; p < part.positions.size(); ++p) {
      if (part.positions[p] != index) continue;
      Post(part.nad, {ControllerJob::Kind::kResetTrigger, part.list, static_cast<int>(p), 0}, {});
    }
  }
}

void Logger::TriggerUnresolved(size_t count) {
  if (count == 0) return;
  cycle_.triggers_ok = false;
  read_errors_ += static_cast<int64_t>(count);
  last_error_at_ = now_();
}

void Logger::FinishCycle() {
  cycle_.active = false;
  for (const auto& [ticket, job] : cycle_.pending) {
    // Past the deadline: the controller's tags stay "?" in this row.
    const GroupPart& part =
        job.kind == PendingJob::kGroupJob
            ? group_plans_[static_cast<size_t>(job.group)].parts[static_cast<size_t>(job.part)]
            : trigger_plan_.parts[static_cast<size_t>(job.part)];
    pool_->NoteLate(part.nad);
    if (job.kind == PendingJob::kTriggersJob) {
      TriggerUnresolved(part.positions.size());
    }
  }
  cycle_.pending.clear();

  int64_t unread = 0;
  for (int g : cycle_.groups_read) {
    const GroupPlan& plan = group_plans_[static_cast<size_t>(g)];
    for (int i = 0; i < plan.count; ++i) {
      if (cycle_.cells[plan.first_column + static_cast<size_t>(i)].state != CellState::kValue) {
        ++unread;
      }
    }
  }
  if (unread > 0) {
    read_errors_ += unread;
    last_error_at_ = now_();
  }
  if (anything_read_) {
    Row row;
    row.time = cycle_.time;
    row.columns = columns_;
    row.cells = std::move(cycle_.cells);
    const bool filled = std::any_of(row.cells.begin(), row.cells.end(),
                                    [](const RowCell& c) { return c.state != CellState::kAbsent; });
    WriteRow(row, filled);
    if (filled) {
      std::lock_guard lock(last_row_mutex_);
      last_row_ = std::move(row);
    }
  }
  cycle_ = Cycle();
  ReportConnectionChanges();
  ShowStatus();
}

void Logger::ReportConnectionChanges() {
  for (const ControllerStatus& c : pool_->Status()) {
    ControllerState& before = connection_health_[c.nad];
    if (c.state == before || c.state == ControllerState::kUnknown) continue;
    if (c.state == ControllerState::kDown) {
      WriteProgramLog("c" + std::to_string(c.nad) + ": " + c.last_error, Severity::kWarning);
    } else if (before == ControllerState::kDown) {
      WriteProgramLog("c" + std::to_string(c.nad) + ": PLC running again", Severity::kInfo);
    }
    mqtt_.ControllerState(c.nad, c.state == ControllerState::kRunning,
                          c.state == ControllerState::kDown ? c.last_error : "");
    before = c.state;
  }
}

void Logger::WriteMqttLogLines() {
  for (const MqttOutput::LogLine& line : mqtt_.TakeLogLines()) {
    WriteProgramLog(line.text, line.error ? Severity::kWarning : Severity::kInfo);
  }
}

void Logger::SignalRead() {
  anything_read_ = true;
  if (!show_read_active_) {
    view_.SetRunState(in_error_ ? RunState::kReadingInError : RunState::kReading);
  }
  loop_.StartOnce(show_read_timer_, kShowReadInterval);
  show_read_active_ = true;
}

void Logger::OnShowReadTimer() {
  show_read_active_ = false;
  view_.SetRunState(RestingState());
}

RunState Logger::RestingState() const {
  return in_error_ ? RunState::kError : running_ ? RunState::kRunning : RunState::kStopped;
}

void Logger::SetInError(bool value) {
  if (value == in_error_) return;
  in_error_ = value;
  ShowRunState();
  view_.ErrorStateChanged(in_error_, Counters());
}

void Logger::ShowRunState() {
  view_.SetTrayState(RestingState());
  if (!show_read_active_) view_.SetRunState(RestingState());
  view_.SetStatusText(running_ ? "running" : "stopped");
}

void Logger::ShowStatus() {
  StatusValues v;
  v.running = running_;
  v.now = now_();
  v.server_start_time = server_start_time_;
  v.variables = VariableCount();
  v.read_cycles = read_cycles_;
  v.read_errors = read_errors_;
  v.last_read_at = last_read_at_;
  v.last_error_at = last_error_at_;
  view_.ShowStatus(v);
}

// ---------------------------------------------------------------------------
// Start, stop, exit

void Logger::Start() {
  server_start_time_ = now_();
  read_cycles_ = 0;
  read_errors_ = 0;
  in_error_ = false;
  running_ = true;
  ShowRunState();
  view_.LoggingStarted(Counters());
}

void Logger::Stop() {
  running_ = false;
  in_error_ = false;
  view_.SetRunState(RunState::kStopped);
  ShowRunState();
  view_.LoggingStopped(Counters());
}

void Logger::Exit() {
  terminating_ = true;
  // The row of the cycle in progress is written with what came in; the pollers
  // send the acknowledgements already asked for when they stop.
  if (cycle_.active) FinishCycle();
  view_.Terminate();
}

// ---------------------------------------------------------------------------
// Output

void Logger::WriteRow(const Row& row, bool filled) {
  // The broker's copy first: it does not depend on the data file being writable.
  mqtt_.WriteRow(row);
  // A row the data file did not take leaves the error state its report set.
  const bool written = data_file_output_ == nullptr || data_file_output_->Write(row);
  if (data_file_output_ != nullptr && filled) {
    if (!written) {
      unwritten_rows_.Add(row.time);
    } else {
      ++rows_written_;
      if (unwritten_rows_.Count() > 0) {
        WriteProgramLog(unwritten_rows_.Summary(format_settings_), Severity::kWarning);
        unwritten_rows_.Clear();
      }
    }
  }
  for (const auto& output : outputs_) output->Write(row);
  if (written)
    SetInError(!(cycle_.triggers_ok &&
                 std::all_of(row.cells.begin(), row.cells.end(),
                             [](const RowCell& c) { return c.state != CellState::kUnread; })));
}

void Logger::EnableStatusPage() {
  if (web_) return;
  web_ = std::make_unique<WebStatus>(*pool_, format_settings_,
                                     [this](const std::string& message, Severity severity) {
                                       WriteProgramLog(message, severity);
                                     });
  AddOutput(web_->Model());
}

std::string Logger::StatusPageUrl() const {
  return web_ ? web_->Url() : std::string();
}

void Logger::PublishStatus() noexcept {
  if (!web_) return;
  // The page asks once a second; the controllers' times cost a time zone lookup
  // each, which a read tick five times a second need not pay.
  const int64_t now = ticks_();
  if (now - last_status_publish_ < kStatusPublishInterval && last_status_publish_ != 0) return;
  last_status_publish_ = now;
  try {
    LoggerFacts facts;
    facts.version = GetVersionText(3);
    facts.config_file = ini_file_;
    facts.data_file = data_file_;
    facts.running = running_;
    facts.in_error = in_error_;
    facts.rows_written = rows_written_;
    facts.read_cycles = read_cycles_;
    facts.read_errors = read_errors_;
    {
      std::lock_guard lock(last_row_mutex_);
      if (last_row_.columns) facts.last_row_time = last_row_.time;
    }
    facts.data_file_bytes = FileSizeOf(data_file_);
    std::optional<MqttStatus> mqtt;
    if (mqtt_.Enabled()) {
      const MqttCounters c = mqtt_.Counters();
      mqtt = MqttStatus{c.connected,
                        mqtt_.Broker(),
                        static_cast<int64_t>(c.rows_pending),
                        c.spool_bytes,
                        static_cast<int64_t>(c.rows_sent),
                        static_cast<int64_t>(c.rows_dropped)};
    }
    web_->Publish(std::move(facts), pool_->Status(), std::move(mqtt));
  } catch (const std::exception& e) {
    WriteProgramLog(std::string("status page: ") + e.what());
  }
}

void Logger::AddOutput(std::shared_ptr<RowOutput> output) {
  if (!output) return;
  output->Open(columns_);
  outputs_.push_back(std::move(output));
}

Row Logger::LastRow() const {
  std::lock_guard lock(last_row_mutex_);
  return last_row_;
}

std::vector<ControllerStatus> Logger::ControllerStatuses() const {
  return pool_->Status();
}

void Logger::AddLog(const std::string& s) {
  std::string line;
  line.reserve(24 + s.size());
  AppendTimeStamp(line, now_(), format_settings_.time_separator);
  line += format_settings_.time_separator;
  line += ' ';
  line += s;
  AppendToFile(log_file_, line, max_log_size_);
}

void Logger::WriteProgramLog(const std::string& message, Severity severity) noexcept {
  try {
    AddLog(message);
  } catch (const std::exception& e) {
    // Nowhere else to go; the program carries on.
    std::fprintf(stderr, "VemtaNiloLogger: %s (message: %s)\n", e.what(), message.c_str());
  }
  try {
    view_.ProgramLogWritten(severity, message);
  } catch (const std::exception&) {
    // The file has the line; a display that fails changes nothing.
  }
}

void Logger::HandleError(const std::string& message) {
  WriteProgramLog(message);
  const bool changed = !in_error_;
  in_error_ = true;
  last_error_at_ = now_();
  // The window follows at its next refresh; a line without window is told now.
  if (changed) view_.ErrorStateChanged(true, Counters());
}
