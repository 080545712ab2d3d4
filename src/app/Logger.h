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

#include "app/DataFileOutput.h"
#include "app/LocalDateTime.h"
#include "app/MainView.h"
#include "app/MqttOutput.h"
#include "app/UnwrittenRows.h"
#include "model/FormatSettings.h"
#include "model/Tag.h"
#include "output/Row.h"
#include "server/ControllerPool.h"

class TIniFile;

// The configuration file at start is no configuration to load (too large, not
// a regular file, unreadable): the program does not start on it.
class ConfigurationRefusedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The logger: its settings and tag groups from the configuration file, the
// logging cycle, the data file and program log, start-up and reload. It has no
// display of its own; a front end shows it through TMainView and drives its
// timers: timReadTimer every ReadInterval ms, timReloadTimer every
// ReloadInterval ms, timShowReadTimer when the view's flash timer runs out,
// timDeadlineTimer when the deadline the view was given runs out, and
// ResultsArrived whenever ResultHandle becomes readable.
//
// A cycle never waits for a controller: it hands the due groups to the
// controllers' pollers and writes its row once all have answered or its
// deadline has passed, whichever comes first.
class TfmMain {
 public:
  static constexpr int ReadInterval = 200;
  static constexpr int ReloadInterval = 10000;
  static constexpr int ShowReadInterval = 150;
  static constexpr int FixedGroupCount = 5;
  // A cycle waits for its answers the shortest due period less this, and never
  // less than MinCycleDeadline.
  static constexpr int CycleDeadlineMargin = 100;
  static constexpr int MinCycleDeadline = 200;

  using TClock = std::function<TDateTime()>;
  // Milliseconds of a monotonic clock.
  using TTicks = std::function<int64_t()>;

  // AIniFile names the configuration; the data file and program log lie beside
  // it under its base name. The clock gives local date-times, the ticks measure
  // the cycle's deadline.
  TfmMain(std::string AIniFile, std::unique_ptr<ControllerPool> APool, TMainView& AView,
          FormatSettings ASettings, TClock AClock = NowLocalDateTime, TTicks ATicks = SteadyTicks);
  ~TfmMain();
  TfmMain(const TfmMain&) = delete;
  TfmMain& operator=(const TfmMain&) = delete;

  // Start values, then the first load. Raises ConfigurationRefusedError when
  // the configuration file cannot be taken.
  void FormCreate();
  // Without a window every load starts logging, as if Start were pressed.
  void SetStartOnLoad(bool AValue) { fStartOnLoad = AValue; }
  // The data file, program log and rotated copies go under this name plus their
  // extensions or numbers instead of beside the configuration; before FormCreate.
  void SetOutputBaseName(std::string ABaseName) { fBaseName = std::move(ABaseName); }

  // Timer handlers. Errors that escape them go to ApplicationEvents1Exception.
  void timReadTimer();
  void timReloadTimer();
  void timShowReadTimer();
  // Ends the cycle in progress when its deadline has passed.
  void timDeadlineTimer();
  // Takes the controllers' answers that are in; ends the cycle when it has all.
  void ResultsArrived();
  // Readable while controller answers wait for ResultsArrived; -1 when answers
  // are ready as soon as a cycle has handed out its jobs.
  int ResultHandle() const;
  // Milliseconds until the cycle in progress reaches its deadline; -1 without one.
  int64_t MillisecondsToDeadline() const;

  // Actions.
  void acStartExecute();
  void acStopExecute();
  void acOpenExecute() { fView.ShowWindow(); }
  // Marks the program as ending: a cycle in progress writes what it has, then
  // the loop ends.
  void acExitExecute();
  // Reloads once the cycle in progress has written its row (at the latest at the
  // next read tick), changed file or not. Requests that come before that reload
  // has run count once.
  void ReloadNow();
  // Called now and then during a long load so that the program's events go on;
  // an Exit among them ends the load.
  void SetLoadPump(std::function<void()> pump) { load_pump_ = std::move(pump); }

  // Further outputs of rows (a broker, a web page); opened at every load.
  void AddOutput(std::shared_ptr<RowOutput> AOutput);
  // The last row written, and the controllers' status; any thread.
  Row LastRow() const;
  std::vector<ControllerStatus> ControllerStatuses() const;

  // The handler of every error that escapes an event handler: program log,
  // error state. A program log that cannot be written is reported on stderr.
  void ApplicationEvents1Exception(const std::string& AMessage);

  void ReloadConfiguration();
  void LoadIniFile(const TIniFile& AIni);
  void SignalRead();
  void SetInError(bool AValue);
  void AddLog(const std::string& S);
  void ShowStatus();
  void ShowRunState();

  // State, for the front end and for tests.
  const std::string& IniFile() const { return fIniFile; }
  const std::string& DataFile() const { return fDataFile; }
  const std::string& LogFile() const { return fLogFile; }
  const std::string& Password() const { return fPassword; }
  bool DirectConnection() const { return fDirectConnection; }
  int32_t MaxLogSize() const { return fMaxLogSize; }
  bool AutoRun() const { return fAutoRun; }
  const std::string& LogFormat() const { return fLogFormat; }
  int32_t CsvTableFormat() const { return fCsvTableFormat; }
  const std::string& Adapter() const { return fAdapter; }
  const TGadgetGroupList& DefaultGadgetGroupList() const { return fDefaultGadgetGroupList; }
  const TGadgetGroupList& CustomGadgetGroupList() const { return fCustomGadgetGroupList; }
  const TGadgetVarList& CustomHeaderVars() const { return fCustomHeaderVars; }
  // One column per tag of the five fixed groups (index order), then of the
  // custom groups (file order).
  const std::shared_ptr<const RowColumns>& Columns() const { return fColumns; }
  bool Running() const { return fRunning; }
  bool InError() const { return fInError; }
  // A cycle has handed out its jobs and waits for answers.
  bool CycleRunning() const { return fCycle.Active; }
  bool Loading() const { return loading_; }
  bool ReloadPending() const { return fForcedReloadPending || fReloadCheckPending; }
  bool ReadTimerEnabled() const { return fReadTimerEnabled; }
  bool Terminating() const { return fTerminating; }
  int64_t ReadCycles() const { return fReadCycles; }
  int64_t ReadErrors() const { return fReadErrors; }
  TDateTime LastReadAt() const { return fLastReadAt; }
  TDateTime LastErrorAt() const { return fLastErrorAt; }
  TDateTime ServerStartTime() const { return fServerStartTime; }
  TRunCounters Counters() const { return {fReadCycles, fReadErrors}; }
  // Rows appended to the data file since start-up.
  int64_t RowsWritten() const { return fRowsWritten; }
  // Read timer ticks handled to their end, cycle or not; a service watchdog
  // sees the loop stuck when this stops moving.
  int64_t ReadTimerPasses() const { return fReadTimerPasses; }
  // Tags of all groups plus the trigger tags, as the window shows it.
  int64_t VariableCount() const;
  ControllerPool& Pool() { return *fPool; }
  const MqttOutput& Mqtt() const { return fMqtt; }

  static int64_t SteadyTicks();

 private:
  // The tags of one group that one controller serves, as a tag list of its poller.
  struct TGroupPart {
    int32_t NAD = 0;
    int List = -1;
    std::vector<int> Positions;  // of the tags in the group
  };
  struct TGroupPlan {
    size_t FirstColumn = 0;
    int Count = 0;
    std::vector<TGroupPart> Parts;
  };
  // What a job handed out in this cycle is for.
  struct TPendingJob {
    enum TKind : uint8_t { pjGroup, pjTriggers } Kind = pjGroup;
    int Group = 0;  // pjGroup: 0-4 fixed, then custom groups
    int Part = 0;
  };
  struct TCycle {
    bool Active = false;
    TDateTime Time = 0;
    int64_t Deadline = 0;  // ticks
    std::vector<RowCell> Cells;
    std::vector<int> GroupsRead;
    std::map<uint64_t, TPendingJob> Pending;
    std::vector<int32_t> Busy;  // controllers still busy with an earlier cycle's jobs
    bool TriggersOK = true;
  };

  static int GroupPeriodMs(int AGroup);
  TGroupPlan PlanGroup(const TGadgetVarList& AGroup, size_t AFirstColumn);
  void StartCycle(TDateTime ANow);
  void DispatchGroup(int AGroup);
  bool Post(int32_t ANAD, const ControllerJob& AJob, const TPendingJob& APending);
  void TakeResults();
  void GroupRead(const TPendingJob& AJob, const ControllerResult& AResult);
  void TriggersRead(const TPendingJob& AJob, const ControllerResult& AResult);
  void EvaluateTrigger(int AIndex, const std::optional<Variant>& AValue);
  void TriggerUnresolved();
  void FinishCycle();
  void WriteRow(const Row& ARow);
  // The INI file's modification time in nanoseconds of the system clock; 0 when
  // it cannot be read.
  int64_t IniFileTime() const;
  void CheckIniFile();
  void RunCycle();
  TGadgetVarPtr NewTag(const std::string& AFullName, const std::string& AWhere);
  TGadgetVarList& FixedGroup(int AIndex) const;
  const TGadgetVarList* Group(int AGroup) const;
  void ReportConnectionChanges();
  // The MQTT publisher's lines, written to the program log on the main thread.
  void WriteMqttLogLines();
  // Runs a reload asked for meanwhile once no cycle waits for answers, or, with
  // ACutCycleShort, after the waiting cycle has written what it has.
  void RunPendingReload(bool ACutCycleShort);
  // The configuration file read and parsed, or nothing when it is refused (the
  // reason is logged) or the program ends meanwhile.
  std::optional<TIniFile> ReadIniFile();
  // Lets the program's events run; true when the program is ending.
  bool LoadShouldStop();
  void WriteProgramLog(const std::string& AMessage, Severity ASeverity = Severity::kError) noexcept;

  const std::string fIniFile;
  std::string fBaseName;  // fIniFile without its extension, unless set otherwise
  std::unique_ptr<ControllerPool> fPool;
  TMainView& fView;
  const FormatSettings fFormatSettings;
  const TClock fNow;
  const TTicks fTicks;

  // Settings.
  std::string fPassword;
  bool fDirectConnection = false;
  int32_t fMaxLogSize = 4;
  bool fAutoRun = false;
  std::string fLogFormat = "txt";
  int32_t fCsvTableFormat = 0;
  std::string fAdapter;
  std::string fDataFile;
  std::string fLogFile;
  bool fStartOnLoad = false;

  // Tag containers. They describe the tags; the values live in the pollers'
  // own copies and come back as results.
  TGadgetGroupList fDefaultGadgetGroupList;
  TGadgetGroupList fCustomGadgetGroupList;
  TGadgetVarList fCustomHeaderVars;
  std::shared_ptr<const RowColumns> fColumns = std::make_shared<RowColumns>();
  std::vector<TGroupPlan> fGroupPlans;  // fixed groups, then custom groups
  TGroupPlan fTriggerPlan;
  std::vector<double> fHeaderVarsOldValues;

  // Outputs.
  std::shared_ptr<DataFileOutput> fDataFileOutput;
  std::vector<std::shared_ptr<RowOutput>> fOutputs;  // besides the data file
  mutable std::mutex fLastRowMutex;
  Row fLastRow;

  // Logging cycle.
  bool fRunning = false;
  bool fInError = false;
  bool fAnythingRead = false;
  bool fReadTimerEnabled = false;
  bool fShowReadActive = false;
  bool fTerminating = false;
  TCycle fCycle;
  uint64_t fNextTicket = 1;
  std::map<int32_t, int> fOutstanding;  // jobs handed out and not yet answered
  int64_t fReadCycles = 0;
  int64_t fReadErrors = 0;
  TDateTime fLastReadAt = NeverDateTime;
  TDateTime fLastErrorAt = NeverDateTime;
  std::array<TDateTime, FixedGroupCount> fLastReadTimeStamp{};
  TDateTime fCustomLastReadTimeStamp = 0;
  TDateTime fServerStartTime = NeverDateTime;
  int64_t fRowsWritten = 0;
  int64_t fReadTimerPasses = 0;
  UnwrittenRows unwritten_rows_;

  // Reload.
  int64_t fIniFileTimeStamp = 0;
  bool fReloadCheckPending = false;
  bool fForcedReloadPending = false;
  bool loading_ = false;
  bool loaded_once_ = false;
  std::function<void()> load_pump_;

  // Last verdict per controller, so the program log gets one line per change.
  std::map<int32_t, ControllerState> fConnectionHealth;

  // Rows and controller states on a broker too, when [MQTT] names one.
  MqttOutput fMqtt;
};
