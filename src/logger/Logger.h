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

#include "logger/MainView.h"
#include "loop/EventLoop.h"
#include "model/FormatSettings.h"
#include "model/LocalDateTime.h"
#include "model/Tag.h"
#include "output/Row.h"
#include "output/datafile/DataFileOutput.h"
#include "output/datafile/UnwrittenRows.h"
#include "output/mqtt/MqttOutput.h"
#include "polling/ControllerPool.h"
#include "web/WebStatus.h"

class IniReader;

// The configuration file at start is no configuration to load (too large, not
// a regular file, unreadable): the program does not start on it.
class ConfigurationRefusedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The logger: its settings and tag groups from the configuration file, the
// logging cycle, the data file and program log, start-up and reload. It has no
// display of its own; a front end shows it through MainView and runs the event
// loop on which the logger keeps its timers (the read tick every kReadInterval
// ms, the check for a changed configuration every kReloadInterval ms, the end
// of the read flash, the cycle's deadline) and watches the controllers' answers.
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

  // ini_file names the configuration; the data file and program log lie beside
  // it under its base name. The clock gives local date-times; the loop's clock
  // measures the cycle's deadline. The loop must outlive the logger.
  Logger(std::string ini_file, std::unique_ptr<ControllerPool> pool, MainView& view,
         EventLoop& loop, FormatSettings settings, Clock clock = NowLocalDateTime);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Start values, then the first load; the read and reload timers run from its
  // end on. Raises ConfigurationRefusedError when the configuration file cannot
  // be taken.
  void Initialize();
  // Without a window every load starts logging, as if Start were pressed.
  void SetStartOnLoad(bool value) { start_on_load_ = value; }
  // The data file, program log and rotated copies go under this name plus their
  // extensions or numbers instead of beside the configuration; before Initialize.
  void SetOutputBaseName(std::string base_name) { base_name_ = std::move(base_name); }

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

  // Serves the status page as [Web] says (on 127.0.0.1:8480 without one) from the
  // next load on. Tests of the logger leave it off; the program turns it on
  // before Initialize.
  void EnableStatusPage();
  // The status page's address with its token; empty while no page is served.
  std::string StatusPageUrl() const;

  // Further outputs of rows (a broker, a web page); opened at every load.
  void AddOutput(std::shared_ptr<RowOutput> output);
  // The last row written, and the controllers' status; any thread.
  Row LastRow() const;
  std::vector<ControllerStatus> ControllerStatuses() const;

  // The handler of every error that escapes an event handler: program log,
  // error state. A program log that cannot be written is reported on stderr.
  void HandleError(const std::string& message);

  void ReloadConfiguration();
  void LoadIniFile(const IniReader& ini);
  void SignalRead();
  void SetInError(bool value);
  void AddLog(const std::string& s);
  void ShowStatus();
  void ShowRunState();

  // State, for the front end and for tests.
  const std::string& IniFile() const { return ini_file_; }
  const std::string& DataFile() const { return data_file_; }
  const std::string& LogFile() const { return log_file_; }
  const std::string& Password() const { return password_; }
  bool DirectConnection() const { return direct_connection_; }
  int32_t MaxLogSize() const { return max_log_size_; }
  bool AutoRun() const { return auto_run_; }
  const std::string& LogFormat() const { return log_format_; }
  int32_t CsvTableFormat() const { return csv_table_format_; }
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
  RunCounters Counters() const { return {read_cycles_, read_errors_}; }
  // Rows appended to the data file since start-up.
  int64_t RowsWritten() const { return rows_written_; }
  // Read timer ticks handled to their end, cycle or not; a service watchdog
  // sees the loop stuck when this stops moving.
  int64_t ReadTimerPasses() const { return read_timer_passes_; }
  // Tags of all groups plus the trigger tags, as the window shows it.
  int64_t VariableCount() const;

 private:
  // Milliseconds of a monotonic clock.
  using Ticks = std::function<int64_t()>;

  // The loop's callbacks. Errors that escape them go to HandleError.
  void OnReadTimer();
  void OnReloadTimer();
  void OnShowReadTimer();
  // Ends the cycle in progress when its deadline has passed.
  void OnDeadlineTimer();
  // Takes the controllers' answers that are in; ends the cycle when it has all.
  void ResultsArrived();
  // Milliseconds until the cycle in progress reaches its deadline; -1 without one.
  int64_t MillisecondsToDeadline() const;
  // The deadline's timer runs only while a cycle waits.
  void FollowCycle();
  // The state picture between read flashes.
  RunState RestingState() const;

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
  // filled: some cell holds a value or "?" (not every group skipped).
  void WriteRow(const Row& row, bool filled);
  // The INI file's modification time in nanoseconds of the system clock; 0 when
  // it cannot be read.
  int64_t IniFileTime() const;
  void CheckIniFile();
  void RunCycle();
  TagPtr NewTag(const std::string& full_name, const std::string& where);
  TagGroup& FixedGroup(int index) const;
  const TagGroup* Group(int group) const;
  void ReportConnectionChanges();
  // The MQTT publisher's lines, written to the program log on the main thread.
  void WriteMqttLogLines();
  // The logger's state, its controllers' and the broker's, for the status page.
  void PublishStatus() noexcept;
  // Runs a reload asked for meanwhile once no cycle waits for answers, or, with
  // cut_cycle_short, after the waiting cycle has written what it has.
  void RunPendingReload(bool cut_cycle_short);
  // The configuration file read and parsed, or nothing when it is refused (the
  // reason is logged) or the program ends meanwhile.
  std::optional<IniReader> ReadIniFile();
  // Lets the program's events run; true when the program is ending.
  bool LoadShouldStop();
  void WriteProgramLog(const std::string& message, Severity severity = Severity::kError) noexcept;

  const std::string ini_file_;
  std::string base_name_;  // ini_file_ without its extension, unless set otherwise
  std::unique_ptr<ControllerPool> pool_;
  MainView& view_;
  EventLoop& loop_;
  const FormatSettings format_settings_;
  const Clock now_;
  const Ticks ticks_;
  // Added in this order, so that of the timers due together the flash ends
  // first and the read tick comes last.
  EventLoop::TimerId show_read_timer_ = 0;
  EventLoop::TimerId deadline_timer_ = 0;
  EventLoop::TimerId reload_timer_ = 0;
  EventLoop::TimerId read_timer_ = 0;

  // Settings.
  std::string password_;
  bool direct_connection_ = false;
  int32_t max_log_size_ = 4;
  bool auto_run_ = false;
  std::string log_format_ = "txt";
  int32_t csv_table_format_ = 0;
  std::string adapter_;
  std::string data_file_;
  std::string log_file_;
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

  // Outputs.
  std::shared_ptr<DataFileOutput> data_file_output_;
  std::vector<std::shared_ptr<RowOutput>> outputs_;  // besides the data file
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
  int64_t rows_written_ = 0;
  int64_t read_timer_passes_ = 0;
  UnwrittenRows unwritten_rows_;

  // Reload.
  int64_t ini_file_time_stamp_ = 0;
  bool reload_check_pending_ = false;
  bool forced_reload_pending_ = false;
  bool loading_ = false;
  bool loaded_once_ = false;
  std::function<void()> load_pump_;

  // Last verdict per controller, so the program log gets one line per change.
  std::map<int32_t, ControllerState> connection_health_;

  // Rows and controller states on a broker too, when [MQTT] names one.
  MqttOutput mqtt_;

  // The status page, once enabled; [Web] as the last load read it, applied
  // after the load's summary so that the page's address follows it.
  std::unique_ptr<WebStatus> web_;
  std::optional<WebConfig> web_config_;
  static constexpr int64_t kStatusPublishInterval = 500;  // ms; the page asks every 1,000
  int64_t last_status_publish_ = 0;                       // ticks
};
