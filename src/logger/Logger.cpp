#include "logger/Logger.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <filesystem>

#include "config/ConfigurationFile.h"
#include "config/IniReader.h"
#include "model/VersionInfo.h"
#include "output/datafile/DataRow.h"
#include "output/datafile/OutputFiles.h"

namespace {

// "txt" for /x/Logger.txt.
std::string ExtensionOf(const std::string& file) {
  const std::string extension = std::filesystem::path(file).extension().string();
  return extension.empty() ? extension : extension.substr(1);
}

}  // namespace

Logger::Logger(std::string ini_file, std::unique_ptr<ControllerPool> pool, MainView& view,
               EventLoop& loop, FormatSettings settings, WallClock clock)
    : ini_file_(std::move(ini_file)),
      base_name_(WithoutExtension(ini_file_)),
      pool_(std::move(pool)),
      view_(view),
      loop_(loop),
      format_settings_(std::move(settings)),
      now_(std::move(clock)),
      ticks_([&loop] { return loop.Now(); }),
      log_(view_, format_settings_, now_),
      reads_(*pool_, log_, now_, ticks_, [this] { ShowReading(); }),
      watch_(format_settings_),
      outputs_(log_, format_settings_) {
  show_read_timer_ = loop_.AddTimer([this] { OnShowReadTimer(); });
  deadline_timer_ = loop_.AddTimer([this] { OnDeadlineTimer(); });
  reload_timer_ = loop_.AddTimer([this] { OnReloadTimer(); });
  read_timer_ = loop_.AddTimer([this] { OnReadTimer(); });
  // A pool without a descriptor has its answers ready as soon as a cycle has
  // handed out its jobs.
  loop_.Watch(pool_->ResultHandle(), [this] { ResultsArrived(); });
}

Logger::~Logger() {
  loop_.Unwatch(pool_->ResultHandle());
  for (EventLoop::TimerId id : {show_read_timer_, deadline_timer_, reload_timer_, read_timer_}) {
    loop_.RemoveTimer(id);
  }
  // A request string of a status page may be reading through a poller: no new
  // ones, and the pollers' stop ends the waiting ones at once, so that the web
  // threads end without waiting out a slow controller. The outputs go first
  // (members in reverse order), then the pool with its threads.
  outputs_.Close();
  pool_->Clear();
  tags_.Clear();
}

void Logger::Initialize() {
  log_.SetFile(base_name_ + ".log");
  view_.SetCaption("VemtaNiloLogger v" + GetVersionText(3));
  auto_run_ = false;
  max_log_size_ = 4;
  log_.SetMaxSize(max_log_size_);
  running_ = in_error_ = false;
  read_timer_enabled_ = false;
  view_.SetRunState(RunState::kStopped);
  ini_file_time_stamp_ = IniFileTime();
  // A crash in the middle of a write left a partial line; it goes before this
  // run writes its first line, the program log first, then the outputs' files.
  const std::string told = CutPartialLastLine(log_.File()).Message(log_.File());
  if (!told.empty()) log_.Write(told, Severity::kWarning);
  outputs_.Prepare();
  ReloadConfiguration();
  loop_.StartRepeating(read_timer_, kReadInterval);
  loop_.StartRepeating(reload_timer_, kReloadInterval);
}

int64_t Logger::IniFileTime() const {
  struct stat st {};
  if (stat(ini_file_.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

int64_t Logger::VariableCount() const {
  return tags_.Count();
}

// ---------------------------------------------------------------------------
// Configuration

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
  if (reads_.Active()) FinishCycle();

  view_.ConfigurationLoading();
  read_timer_enabled_ = false;
  // Whatever happens below, the cycle must not stay switched off for good.
  struct EnableReadTimer {
    bool& enabled;
    ~EnableReadTimer() { enabled = true; }
  } enable_at_end{read_timer_enabled_};
  const bool was_running = running_;
  ResetForLoad();
  try {
    LoadIniFile(*ini);
  } catch (const LoadStoppedError&) {
    // The program ends; what was loaded so far is never used.
    return;
  }
  ini.reset();
  SetUpLoad();
  TellLoad();
  if (was_running || auto_run_ || start_on_load_) Start();
}

std::optional<IniReader> Logger::ReadIniFile() {
  const ConfigurationBytes file = ReadConfigurationBytes(ini_file_);
  if (file.outcome == ConfigurationBytes::Outcome::kRefused) {
    const std::string message = "configuration " + ini_file_ + " not loaded: it " + file.reason;
    if (!loaded_once_) throw ConfigurationRefusedError(message);
    log_.Write(message + "; the configuration loaded before stays in effect");
    return std::nullopt;
  }
  try {
    return IniReader::FromBytes(file.bytes, [this] { return LoadShouldStop(); });
  } catch (const LoadStoppedError&) {
    return std::nullopt;
  }
}

bool Logger::LoadShouldStop() {
  if (load_pump_) load_pump_();
  return terminating_;
}

void Logger::ResetForLoad() {
  in_error_ = false;
  running_ = false;
  reads_.Counters() = ReadCounters{};
  view_.SetRunState(RunState::kStopped);
  reads_.RestartDueTimes(now_());
  ShowStatus();

  // The pollers hold copies of the tags freed here.
  pool_->Clear();
  reads_.Clear();
  loop_.StopTimer(deadline_timer_);
  watch_.Clear();
  tags_.Clear();
}

void Logger::LoadIniFile(const IniReader& ini) {
  ReadGeneralSettings(ini);
  outputs_.Configure(ini);
  tags_.Load(ini, log_, [this] { return LoadShouldStop(); });
}

void Logger::ReadGeneralSettings(const IniReader& ini) {
  // Some keys fall back to their defaults when left out, the others keep the
  // value of the last load.
  const ControllerSettings controllers = ReadControllerSettings(ini);
  password_ = controllers.password;
  direct_connection_ = ini.ReadBool("General", "DirectConnection", false);
  // The program log rotates at the data file's limit.
  max_log_size_ = ini.ReadInteger("General", "MaxLogSize", max_log_size_);
  log_.SetMaxSize(max_log_size_);
  auto_run_ = ini.ReadBool("General", "Autorun", auto_run_);
  adapter_ = controllers.adapter;
}

void Logger::SetUpLoad() {
  ControllerSettings settings;
  settings.password = password_;
  settings.adapter = adapter_;
  auto add_controller = [&](const Tag& tag) {
    if (tag.NAD() > 0 && !pool_->HasController(tag.NAD()))
      pool_->AddController(tag.NAD(), settings);
  };
  auto columns = std::make_shared<RowColumns>();
  std::vector<const TagGroup*> groups;
  auto add_columns = [&](const TagGroup& group) {
    groups.push_back(&group);
    for (int i = 0; i < group.Count(); ++i) {
      const Tag* tag = group[i].get();
      columns->push_back(tag != nullptr ? MakeRowColumn(tag->NAD(), tag->Name(), tag->ArrayIndex())
                                        : MakeRowColumn(0, "", 0));
      if (tag != nullptr) add_controller(*tag);
    }
  };
  for (int g = 0; g < tags_.fixed_groups.Count(); ++g) add_columns(*tags_.fixed_groups[g]);
  for (int g = 0; g < tags_.custom_groups.Count(); ++g) add_columns(*tags_.custom_groups[g]);
  for (int i = 0; i < tags_.trigger_tags.Count(); ++i) {
    if (const auto& tag = tags_.trigger_tags[i]) add_controller(*tag);
  }
  columns_ = std::move(columns);
  reads_.Plan(groups, tags_.trigger_tags, columns_);
  pool_->Start();
}

void Logger::TellLoad() {
  const std::string data_file = DataFile();
  view_.SetDataFileCaption("Open " + ExtensionOf(data_file) + " file");
  LoadSummary summary;
  summary.ini_file = ini_file_;
  summary.data_file = data_file;
  summary.log_file = log_.File();
  summary.ini_file_found = IniFileTime() != 0;
  summary.tags = static_cast<int64_t>(columns_->size());
  summary.trigger_tags = tags_.trigger_tags.Count();
  summary.connections = static_cast<int64_t>(pool_->Status().size());
  view_.ConfigurationLoaded(summary);
  // After the summary, so that what the outputs tell of their start (a status
  // page's address) follows it.
  outputs_.Open(columns_);
  // A file that loads but names nothing to log (a wrong encoding, a typing
  // error in every section name) would otherwise leave logging silent.
  if (summary.tags == 0 && summary.ini_file_found) {
    log_.Write("configuration " + ini_file_ + " holds no tag to log (" +
                   std::to_string(summary.trigger_tags) + " triggers)",
               Severity::kWarning);
  }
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
    if (reads_.Active() || loading_) {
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

void Logger::RunPendingReload(bool cut_cycle_short) {
  try {
    // A cycle waiting for answers keeps its row: the reload follows once it is
    // written. Right after a cycle a load's "last read is now" is the clock part
    // that cycle has just read, so no group misses its boundary because of it.
    // A cycle still waiting at the next tick writes what it has, so a slow
    // controller cannot hold a reload back for its group's whole period.
    if (loading_ || (reads_.Active() && !cut_cycle_short)) return;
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

// ---------------------------------------------------------------------------
// Logging cycle

void Logger::OnReadTimer() {
  if (loading_) return;
  // A pass is counted however it ends; a service watchdog sees the loop stuck
  // when this stops moving.
  struct CountPass {
    int64_t& passes;
    ~CountPass() { ++passes; }
  } count_pass{read_timer_passes_};
  // What other threads wrote to the program log since the last tick.
  log_.Flush();
  if (reads_.Active()) RunPendingReload(true);
  RunCycle();
  RunPendingReload(false);
  PublishStatus();
}

void Logger::RunCycle() {
  try {
    // A stopped logger still finishes the cycle it began.
    if (reads_.DeadlinePassed()) FinishCycle();
    if (!read_timer_enabled_ || !running_) return;
    ShowStatus();
    const Instant now = now_();
    const ReadCycle::Due due = reads_.DueAt(now);
    if (due.Empty()) return;
    // Cycles never overlap: one whose deadline a clock step has overtaken ends now.
    if (reads_.Active()) FinishCycle();
    reads_.Start(now, due);
    if (reads_.TakeResults()) FinishCycle();
    if (reads_.Active()) loop_.StartOnce(deadline_timer_, reads_.MillisecondsToDeadline());
    ShowStatus();
  } catch (const std::exception& e) {
    HandleError(e.what());
  }
}

void Logger::ResultsArrived() {
  if (loading_) return;
  try {
    if (reads_.TakeResults()) FinishCycle();
  } catch (const std::exception& e) {
    HandleError(e.what());
  }
  RunPendingReload(false);
}

void Logger::OnDeadlineTimer() {
  if (loading_) return;
  try {
    if (reads_.DeadlinePassed()) FinishCycle();
  } catch (const std::exception& e) {
    HandleError(e.what());
  }
  RunPendingReload(false);
}

void Logger::FinishCycle() {
  // The deadline's timer runs only while a cycle waits.
  loop_.StopTimer(deadline_timer_);
  if (std::optional<CycleRow> done = reads_.Finish()) {
    const bool filled = std::any_of(done->row.cells.begin(), done->row.cells.end(),
                                    [](const RowCell& c) { return c.state != CellState::kAbsent; });
    WriteRow(done->row, done->all_read);
    if (filled) {
      std::lock_guard lock(last_row_mutex_);
      last_row_ = std::move(done->row);
    }
  }
  ReportControllers();
  ShowStatus();
}

void Logger::WriteRow(const Row& row, bool all_read) {
  // A row an output did not take leaves the error state its failure set.
  if (!outputs_.Write(row)) {
    MarkError();
    return;
  }
  SetInError(!all_read);
}

void Logger::ReportControllers() {
  ControllerWatch::CycleAnswers cycle;
  cycle.in_time = reads_.TakeAnsweredInTime();
  cycle.last_answers = reads_.LastAnswers();
  cycle.now = LocalDateTime(now_());
  const ControllerWatch::Changes changes = watch_.CycleEnded(pool_->Status(), cycle);
  for (const ControllerWatch::Line& line : changes.lines) log_.Write(line.text, line.severity);
  for (const ControllerStatus& c : changes.changed) outputs_.ControllerChanged(c);
}

Row Logger::LastRow() const {
  std::lock_guard lock(last_row_mutex_);
  return last_row_;
}

// ---------------------------------------------------------------------------
// Start, stop, exit

void Logger::Start() {
  logging_started_at_ = LocalDateTime(now_());
  reads_.Counters().read_cycles = 0;
  reads_.Counters().read_errors = 0;
  in_error_ = false;
  running_ = true;
  ShowRunState();
  view_.LoggingStarted(Status());
}

void Logger::Stop() {
  running_ = false;
  in_error_ = false;
  view_.SetRunState(RunState::kStopped);
  ShowRunState();
  view_.LoggingStopped(Status());
}

void Logger::Exit() {
  terminating_ = true;
  // The row of the cycle in progress is written with what came in; the pollers
  // send the acknowledgements already asked for when they stop.
  if (reads_.Active()) FinishCycle();
  view_.Terminate();
}

// ---------------------------------------------------------------------------
// What the view and the outputs show

void Logger::ShowReading() {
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
  view_.ErrorStateChanged(Status());
}

void Logger::HandleError(const std::string& message) {
  log_.Write(message);
  MarkError();
}

void Logger::MarkError() {
  const bool changed = !in_error_;
  in_error_ = true;
  reads_.Counters().last_error_at = LocalDateTime(now_());
  // The window follows at its next refresh; a line without window is told now.
  if (changed) view_.ErrorStateChanged(Status());
}

void Logger::ShowRunState() {
  view_.SetTrayState(RestingState());
  if (!show_read_active_) view_.SetRunState(RestingState());
  view_.SetStatusText(running_ ? "running" : "stopped");
}

void Logger::ShowStatus() {
  view_.ShowStatus(Status());
}

LoggerStatus Logger::Status() const {
  LoggerStatus s;
  s.version = GetVersionText(3);
  s.config_file = ini_file_;
  s.running = running_;
  s.in_error = in_error_;
  s.now = LocalDateTime(now_());
  s.logging_started_at = logging_started_at_;
  s.variables = VariableCount();
  const ReadCounters& counters = reads_.Counters();
  s.read_cycles = counters.read_cycles;
  s.read_errors = counters.read_errors;
  s.last_read_at = counters.last_read_at;
  s.last_error_at = counters.last_error_at;
  {
    std::lock_guard lock(last_row_mutex_);
    if (last_row_.columns) s.last_row_time = last_row_.time;
  }
  s.controllers = pool_->Status();
  watch_.Show(s.controllers);
  outputs_.AddStatus(s);
  return s;
}

std::string Logger::DataFile() const {
  LoggerStatus s;
  outputs_.AddStatus(s);
  return s.data_file;
}

void Logger::PublishStatus() noexcept {
  // A status page asks once a second; the controllers' times cost a time zone
  // lookup each, which a read tick five times a second need not pay.
  const int64_t now = ticks_();
  if (now - last_status_publish_ < kStatusPublishInterval && last_status_publish_ != 0) return;
  last_status_publish_ = now;
  try {
    outputs_.ShowStatus(Status());
  } catch (const std::exception& e) {
    log_.Write(std::string("status page: ") + e.what());
  }
}
