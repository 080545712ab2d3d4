#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "logger/ConfigurationTags.h"
#include "logger/ControllerWatch.h"
#include "logger/LoggerStatus.h"
#include "logger/MainView.h"
#include "logger/ProgramLogFile.h"
#include "logger/ReadCycle.h"
#include "loop/EventLoop.h"
#include "model/FormatSettings.h"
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
// display of its own; a front end shows it through MainView and runs the event
// loop on which the logger keeps its timers (the read tick every kReadInterval
// ms, the check for a changed configuration every kReloadInterval ms, the end
// of the read flash, the cycle's deadline) and watches the controllers' answers.
//
// The cycle itself (due groups, jobs, deadline, triggers) is a ReadCycle: it
// never waits for a controller, and its row is written once all have answered
// or its deadline has passed, whichever comes first.
class Logger {
 public:
  static constexpr int kReadInterval = 200;
  static constexpr int kReloadInterval = 10000;
  static constexpr int kShowReadInterval = 150;
  static constexpr int kFixedGroupCount = ReadCycle::kFixedGroupCount;
  static_assert(kFixedGroupCount == ConfigurationTags::kFixedGroupCount);

  // The wall clock: the rows' and the program log's times; the due groups read
  // its local clock parts.
  using WallClock = std::function<Instant()>;

  // ini_file names the configuration; the data file and program log lie beside
  // it under its base name. The loop's clock measures the cycle's deadline. The
  // loop must outlive the logger.
  Logger(std::string ini_file, std::unique_ptr<ControllerPool> pool, MainView& view,
         EventLoop& loop, FormatSettings settings, WallClock clock = Now);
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
  // extensions or numbers instead of beside the configuration; before the
  // outputs are made and before Initialize.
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
  // Reads the configuration file again and starts over with it.
  void ReloadConfiguration();

  // Where the rows go. The program fills it; an output added after a load takes
  // part from the next load on.
  OutputSet& Outputs() { return outputs_; }
  // For the outputs the program makes: the pollers of the load (a status page
  // reads request strings through them), the regional formats, and the base
  // name of the files beside the data file.
  ControllerPool& Pool() { return *pool_; }
  const FormatSettings& Settings() const { return format_settings_; }
  const std::string& OutputBaseName() const { return base_name_; }
  // The program log, for the outputs to write to; any thread.
  ProgramLog& Log() { return log_; }
  // The last row written; any thread.
  Row LastRow() const;
  // The logger's state as a whole, for a front end or an output.
  LoggerStatus Status() const;

  // The handler of every error that escapes an event handler: program log,
  // error state. A program log that cannot be written is reported on stderr.
  void HandleError(const std::string& message);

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
  // [1s], [10s], [1min], [10min] and [1h], in that order.
  const TagGroupList& FixedGroups() const { return tags_.fixed_groups; }
  // The groups of the trigger sections, in file order; custom group i is read
  // when trigger tag i fires.
  const TagGroupList& CustomGroups() const { return tags_.custom_groups; }
  const TagGroup& TriggerTags() const { return tags_.trigger_tags; }
  // One column per tag of the five fixed groups (index order), then of the
  // custom groups (file order).
  const std::shared_ptr<const RowColumns>& Columns() const { return columns_; }
  bool Running() const { return running_; }
  bool InError() const { return in_error_; }
  // A cycle has handed out its jobs and waits for answers.
  bool CycleRunning() const { return reads_.Active(); }
  bool ReadTimerEnabled() const { return read_timer_enabled_; }
  bool Terminating() const { return terminating_; }
  int64_t ReadCycles() const { return reads_.Counters().read_cycles; }
  int64_t ReadErrors() const { return reads_.Counters().read_errors; }
  DateTime LastReadAt() const { return reads_.Counters().last_read_at; }
  DateTime LastErrorAt() const { return reads_.Counters().last_error_at; }
  DateTime LoggingStartedAt() const { return logging_started_at_; }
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
  // The state picture between read flashes.
  RunState RestingState() const;

  // Configuration.
  // The INI file's modification time in nanoseconds of the system clock; 0 when
  // it cannot be read.
  int64_t IniFileTime() const;
  void CheckIniFile();
  // The configuration file read and parsed, or nothing when it is refused (the
  // reason is logged) or the program ends meanwhile.
  std::optional<IniReader> ReadIniFile();
  // Lets the program's events run; true when the program is ending.
  bool LoadShouldStop();
  // The state of a load before its file is read: counters, run state, groups,
  // pollers.
  void ResetForLoad();
  void LoadIniFile(const IniReader& ini);
  void ReadGeneralSettings(const IniReader& ini);
  // The load's controllers, the row's columns and the cycle's plans.
  void SetUpLoad();
  // The window's caption, the load's summary, the outputs' columns.
  void TellLoad();
  // Runs a reload asked for meanwhile once no cycle waits for answers, or, with
  // cut_cycle_short, after the waiting cycle has written what it has.
  void RunPendingReload(bool cut_cycle_short);

  // Cycle.
  void RunCycle();
  void FinishCycle();
  void WriteRow(const Row& row, bool all_read);
  // What the connections and the cycle just ended tell of the controllers.
  void ReportControllers();

  // What the view shows.
  // A group is being read: the reading picture, until the flash timer ends.
  void ShowReading();
  void SetInError(bool value);
  // A row was not written: error state, without a line of its own (the
  // outputs said why).
  void MarkError();
  void ShowStatus();
  void ShowRunState();
  // The logger's status for the outputs, twice a second at most.
  void PublishStatus() noexcept;

  const std::string ini_file_;
  std::string base_name_;  // ini_file_ without its extension, unless set otherwise
  std::unique_ptr<ControllerPool> pool_;
  MainView& view_;
  EventLoop& loop_;
  const FormatSettings format_settings_;
  const WallClock now_;
  const Ticks ticks_;
  ProgramLogFile log_;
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
  std::string adapter_;
  bool start_on_load_ = false;

  // Tag containers. They describe the tags; the values live in the pollers'
  // own copies and come back as results.
  ConfigurationTags tags_;
  std::shared_ptr<const RowColumns> columns_ = std::make_shared<RowColumns>();

  ReadCycle reads_;
  mutable std::mutex last_row_mutex_;
  Row last_row_;

  // Run state.
  bool running_ = false;
  bool in_error_ = false;
  bool read_timer_enabled_ = false;
  bool show_read_active_ = false;
  bool terminating_ = false;
  DateTime logging_started_at_ = kNeverDateTime;
  int64_t read_timer_passes_ = 0;

  // Reload.
  int64_t ini_file_time_stamp_ = 0;
  bool reload_check_pending_ = false;
  bool forced_reload_pending_ = false;
  bool loading_ = false;
  bool loaded_once_ = false;
  std::function<void()> load_pump_;

  // What the connections and the cycles have told of each controller, so the
  // program log gets one line per change.
  ControllerWatch watch_;

  // After the pool and the program log: the outputs' threads (a status page's,
  // a publisher's) end before the pollers go, and write to the log until then.
  OutputSet outputs_;
  static constexpr int64_t kStatusPublishInterval = 500;  // ms; a status page asks every 1,000
  int64_t last_status_publish_ = 0;                       // ticks
};
