#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "logger/LoggerStatus.h"
#include "logger/MainView.h"
#include "logger/ProgramLogFile.h"
#include "model/FormatSettings.h"
#include "model/LocalDateTime.h"
#include "model/Tag.h"
#include "model/Time.h"
#include "output/OutputSet.h"
#include "output/Row.h"
#include "polling/ControllerPool.h"

class IniReader;

// The configuration file at start is no configuration to load (too large, not
// a regular file, unreadable): the program does not start on it.
class ConfigurationRefusedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The logger: its settings and tag groups from the configuration file, the
// logging cycle, the program log, start-up and reload. Its rows go to the
// outputs the program put in Outputs(), which it never tells apart. It has no
// display of its own; a front end shows it through MainView and drives its
// timers: OnReadTimer every ReadInterval ms, OnReloadTimer every
// ReloadInterval ms, OnShowReadTimer when the view's flash timer runs out,
// OnDeadlineTimer when the deadline the view was given runs out, and
// ResultsArrived whenever ResultHandle becomes readable.
//
// A cycle never waits for a controller: it hands the due groups to the
// controllers' pollers and writes its row once all have answered or its
// deadline has passed, whichever comes first.
class Logger {
 public:
  static constexpr int kReadInterval = 200;
  static constexpr int kReloadInterval = 10000;
  static constexpr int kShowReadInterval = 150;
  static constexpr int kFixedGroupCount = 5;
  // A cycle waits for its answers the shortest due period less this, and never
  // less than MinCycleDeadline.
  static constexpr int kCycleDeadlineMargin = 100;
  static constexpr int kMinCycleDeadline = 200;

  using Clock = std::function<DateTime()>;
  // Milliseconds of a monotonic clock.
  using Ticks = std::function<int64_t()>;

  // ini_file names the configuration; the data file and program log lie beside
  // it under its base name. The clock gives local date-times, the ticks measure
  // the cycle's deadline.
  Logger(std::string ini_file, std::unique_ptr<ControllerPool> pool, MainView& view,
         FormatSettings settings, Clock clock = NowLocalDateTime,
         Ticks ticks = MonotonicMilliseconds);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Start values, then the first load. Raises ConfigurationRefusedError when
  // the configuration file cannot be taken.
  void Initialize();
  // Without a window every load starts logging, as if Start were pressed.
  void SetStartOnLoad(bool value) { start_on_load_ = value; }
  // The data file, program log and rotated copies go under this name plus their
  // extensions or numbers instead of beside the configuration; before Initialize.
  void SetOutputBaseName(std::string base_name) { base_name_ = std::move(base_name); }

  // Timer handlers. Errors that escape them go to HandleError.
  void OnReadTimer();
  void OnReloadTimer();
  void OnShowReadTimer();
  // Ends the cycle in progress when its deadline has passed.
  void OnDeadlineTimer();
  // Takes the controllers' answers that are in; ends the cycle when it has all.
  void ResultsArrived();
  // Readable while controller answers wait for ResultsArrived; -1 when answers
  // are ready as soon as a cycle has handed out its jobs.
  int ResultHandle() const;
  // Milliseconds until the cycle in progress reaches its deadline; -1 without one.
  int64_t MillisecondsToDeadline() const;

  // Actions.
  void Start();
  void Stop();
  void Open() { view_.ShowWindow(); }
  // Marks the program as ending: a cycle in progress writes what it has, then
  // the loop ends.
  void Exit();
  // Reloads once the cycle in progress has written its row (at the latest at the
  // next read tick), changed file or not. Requests that come before that reload
  // has run count once.
  void ReloadNow();
  // Called now and then during a long load so that the program's events go on;
  // an Exit among them ends the load.
  void SetLoadPump(std::function<void()> pump) { load_pump_ = std::move(pump); }

  // Where the rows go; the program fills it before Initialize.
  OutputSet& Outputs() { return outputs_; }
  // For the outputs the program makes: the pollers of the load (a status page
  // reads request strings through them), the regional formats, and the base
  // name of the files beside the data file.
  ControllerPool& Pool() { return *pool_; }
  const FormatSettings& Settings() const { return format_settings_; }
  const std::string& OutputBaseName() const { return base_name_; }
  // The last row written; any thread.
  Row LastRow() const;
  // The logger's state as a whole, for a front end or an output.
  LoggerStatus Status() const;
  // The program log, for the outputs to write to; any thread.
  ProgramLog& Log() { return log_; }

  // The handler of every error that escapes an event handler: program log,
  // error state. A program log that cannot be written is reported on stderr.
  void HandleError(const std::string& message);

  void ReloadConfiguration();
  void LoadIniFile(const IniReader& ini);
  void SignalRead();
  void SetInError(bool value);
  void ShowStatus();
  void ShowRunState();

  // State, for the front end and for tests.
  const std::string& IniFile() const { return ini_file_; }
  // Where the data file output writes; empty without one.
  std::string DataFile() const;
  const std::string& LogFile() const { return log_.File(); }
  const std::string& Password() const { return password_; }
  bool DirectConnection() const { return direct_connection_; }
  int32_t MaxLogSize() const { return max_log_size_; }
  bool AutoRun() const { return auto_run_; }
  const std::string& Adapter() const { return adapter_; }
  const TagGroupList& DefaultTagGroupList() const { return default_tag_group_list_; }
  const TagGroupList& CustomTagGroupList() const { return custom_tag_group_list_; }
  const TagGroup& CustomHeaderVars() const { return custom_header_vars_; }
  // One column per tag of the five fixed groups (index order), then of the
  // custom groups (file order).
  const std::shared_ptr<const RowColumns>& Columns() const { return columns_; }
  bool Running() const { return running_; }
  bool InError() const { return in_error_; }
  // A cycle has handed out its jobs and waits for answers.
  bool CycleRunning() const { return cycle_.active; }
  bool Loading() const { return loading_; }
  bool ReadTimerEnabled() const { return read_timer_enabled_; }
  bool Terminating() const { return terminating_; }
  int64_t ReadCycles() const { return read_cycles_; }
  int64_t ReadErrors() const { return read_errors_; }
  DateTime LastReadAt() const { return last_read_at_; }
  DateTime LastErrorAt() const { return last_error_at_; }
  DateTime ServerStartTime() const { return server_start_time_; }
  // Read timer ticks handled to their end, cycle or not; a service watchdog
  // sees the loop stuck when this stops moving.
  int64_t ReadTimerPasses() const { return read_timer_passes_; }
  // Tags of all groups plus the trigger tags, as the window shows it.
  int64_t VariableCount() const;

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
    int group = 0;  // pjGroup: 0-4 fixed, then custom groups
    int part = 0;
  };
  struct Cycle {
    bool active = false;
    DateTime time = 0;
    int64_t deadline = 0;  // ticks
    std::vector<RowCell> cells;
    std::vector<int> groups_read;
    std::map<uint64_t, PendingJob> pending;
    std::vector<int32_t> busy;  // controllers still busy with an earlier cycle's jobs
    bool triggers_ok = true;
  };

  static int GroupPeriodMs(int group);
  GroupPlan PlanGroup(const TagGroup& group, size_t first_column);
  void StartCycle(DateTime now);
  void DispatchGroup(int group);
  bool Post(int32_t nad, const ControllerJob& job, const PendingJob& pending);
  void TakeResults();
  void GroupRead(const PendingJob& job, const ControllerResult& result);
  void TriggersRead(const PendingJob& job, const ControllerResult& result);
  void EvaluateTrigger(int index, const std::optional<Variant>& value);
  // `count` trigger tags stayed unread in this cycle.
  void TriggerUnresolved(size_t count = 1);
  void FinishCycle();
  void WriteRow(const Row& row);
  // A row was not written: error state, without a line of its own (the
  // outputs said why).
  void MarkError();
  // The INI file's modification time in nanoseconds of the system clock; 0 when
  // it cannot be read.
  int64_t IniFileTime() const;
  void CheckIniFile();
  void RunCycle();
  TagPtr NewTag(const std::string& full_name, const std::string& where);
  TagGroup& FixedGroup(int index) const;
  const TagGroup* Group(int group) const;
  void ReportConnectionChanges();
  // The logger's status for the outputs, twice a second at most.
  void PublishStatus() noexcept;
  // Runs a reload asked for meanwhile once no cycle waits for answers, or, with
  // cut_cycle_short, after the waiting cycle has written what it has.
  void RunPendingReload(bool cut_cycle_short);
  // The configuration file read and parsed, or nothing when it is refused (the
  // reason is logged) or the program ends meanwhile.
  std::optional<IniReader> ReadIniFile();
  // Lets the program's events run; true when the program is ending.
  bool LoadShouldStop();

  const std::string ini_file_;
  std::string base_name_;  // ini_file_ without its extension, unless set otherwise
  std::unique_ptr<ControllerPool> pool_;
  MainView& view_;
  const FormatSettings format_settings_;
  const Clock now_;
  const Ticks ticks_;
  ProgramLogFile log_;

  // Settings.
  std::string password_;
  bool direct_connection_ = false;
  int32_t max_log_size_ = 4;
  bool auto_run_ = false;
  std::string adapter_;
  bool start_on_load_ = false;

  // Tag containers. They describe the tags; the values live in the pollers'
  // own copies and come back as results.
  TagGroupList default_tag_group_list_;
  TagGroupList custom_tag_group_list_;
  TagGroup custom_header_vars_;
  std::shared_ptr<const RowColumns> columns_ = std::make_shared<RowColumns>();
  std::vector<GroupPlan> group_plans_;  // fixed groups, then custom groups
  GroupPlan trigger_plan_;
  std::vector<double> header_vars_old_values_;

  mutable std::mutex last_row_mutex_;
  Row last_row_;

  // Logging cycle.
  bool running_ = false;
  bool in_error_ = false;
  bool anything_read_ = false;
  bool read_timer_enabled_ = false;
  bool show_read_active_ = false;
  bool terminating_ = false;
  Cycle cycle_;
  uint64_t next_ticket_ = 1;
  std::map<int32_t, int> outstanding_;  // jobs handed out and not yet answered
  int64_t read_cycles_ = 0;
  int64_t read_errors_ = 0;
  DateTime last_read_at_ = kNeverDateTime;
  DateTime last_error_at_ = kNeverDateTime;
  std::array<DateTime, kFixedGroupCount> last_read_time_stamp_{};
  DateTime custom_last_read_time_stamp_ = 0;
  DateTime server_start_time_ = kNeverDateTime;
  int64_t read_timer_passes_ = 0;

  // Reload.
  int64_t ini_file_time_stamp_ = 0;
  bool reload_check_pending_ = false;
  bool forced_reload_pending_ = false;
  bool loading_ = false;
  bool loaded_once_ = false;
  std::function<void()> load_pump_;

  // Last verdict per controller, so the program log gets one line per change.
  std::map<int32_t, ControllerState> connection_health_;

  // After the pool and the program log: the outputs' threads (a status page's,
  // a publisher's) end before the pollers go, and write to the log until then.
  OutputSet outputs_;
  static constexpr int64_t kStatusPublishInterval = 500;  // ms; a status page asks every 1,000
  int64_t last_status_publish_ = 0;                       // ticks
};
