#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "LocalDateTime.h"
#include "LoggingServer.h"
#include "MainView.h"
#include "MqttOutput.h"
#include "UnwrittenRows.h"
#include "uFormatSettings.h"
#include "uGadgetVars.h"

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
// ReloadInterval ms, timShowReadTimer when the view's flash timer runs out.
class TfmMain {
 public:
  static constexpr int ReadInterval = 200;
  static constexpr int ReloadInterval = 10000;
  static constexpr int ShowReadInterval = 150;
  static constexpr int FixedGroupCount = 5;

  using TClock = std::function<TDateTime()>;

  // AIniFile names the configuration; the data file and program log lie beside
  // it under its base name. The clock gives local date-times.
  TfmMain(std::string AIniFile, std::unique_ptr<TLoggingServer> AServer, TMainView& AView,
          FormatSettings ASettings, TClock AClock = NowLocalDateTime);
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

  // Actions.
  void acStartExecute();
  void acStopExecute();
  void acOpenExecute() { fView.ShowWindow(); }
  // Marks the program as ending: a cycle in progress finishes, then the loop ends.
  void acExitExecute();
  // Reloads at the end of the next read tick, after its cycle, changed file or
  // not. Requests that come before that reload has run count once.
  void ReloadNow();
  // Called now and then during a long load so that the program's events go on;
  // an Exit among them ends the load.
  void SetLoadPump(std::function<void()> pump) { load_pump_ = std::move(pump); }

  // The handler of every error that escapes an event handler: program log,
  // error state. A program log that cannot be written is reported on stderr.
  void ApplicationEvents1Exception(const std::string& AMessage);

  void ReloadConfiguration();
  void LoadIniFile(const TIniFile& AIni);
  bool ReadDefaultGroup(int AIndex, TDateTime ANow);
  bool ReadCustomGroups(TDateTime ANow);
  void AddVarsToLogList(const TGadgetVarList& AGadgetVarList, bool& AllVarsReadOK);
  void SignalRead();
  void SetInError(bool AValue);
  void WriteDataRow(TDateTime ANow);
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
  const std::vector<const TGadgetVar*>& AllTagsLog() const { return fAllTagsLog; }
  bool Running() const { return fRunning; }
  bool InError() const { return fInError; }
  bool CycleRunning() const { return fTimerRunning; }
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
  TLoggingServer& Server() { return *fVemtaServer; }
  const MqttOutput& Mqtt() const { return fMqtt; }

 private:
  // The INI file's modification time in nanoseconds of the system clock; 0 when
  // it cannot be read.
  int64_t IniFileTime() const;
  void CheckIniFile();
  void RunCycle();
  TGadgetVarPtr NewTag(const std::string& AFullName, const std::string& AWhere);
  TGadgetVarList& FixedGroup(int AIndex) const;
  void UpdateGroup(TGadgetVarList& AGroup);
  void ReportConnectionChanges();
  // The MQTT publisher's lines, written to the program log on the main thread.
  void WriteMqttLogLines();
  void RunPendingReload();
  // The configuration file read and parsed, or nothing when it is refused (the
  // reason is logged) or the program ends meanwhile.
  std::optional<TIniFile> ReadIniFile();
  // Lets the program's events run; true when the program is ending.
  bool LoadShouldStop();
  void WriteProgramLog(const std::string& AMessage, Severity ASeverity = Severity::kError) noexcept;

  const std::string fIniFile;
  std::string fBaseName;  // fIniFile without its extension, unless set otherwise
  std::unique_ptr<TLoggingServer> fVemtaServer;
  TMainView& fView;
  const FormatSettings fFormatSettings;
  const TClock fNow;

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

  // Tag containers; the slots only refer to tags the groups own.
  TGadgetGroupList fDefaultGadgetGroupList;
  TGadgetGroupList fCustomGadgetGroupList;
  TGadgetVarList fCustomHeaderVars;
  std::vector<const TGadgetVar*> fAllTagsLog;
  std::vector<double> fHeaderVarsOldValues;

  // Logging cycle.
  bool fRunning = false;
  bool fInError = false;
  bool fTimerRunning = false;
  bool fAnythingRead = false;
  bool fReadTimerEnabled = false;
  bool fShowReadActive = false;
  bool fTerminating = false;
  size_t fCurrentLogIndex = 0;
  int64_t fReadCycles = 0;
  int64_t fReadErrors = 0;
  TDateTime fLastReadAt = NeverDateTime;
  TDateTime fLastErrorAt = NeverDateTime;
  std::array<TDateTime, FixedGroupCount> fLastReadTimeStamp{};
  TDateTime fCustomLastReadTimeStamp = 0;
  TDateTime fServerStartTime = NeverDateTime;
  std::string fRowBuffer;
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
  std::map<int32_t, TConnectionHealth> fConnectionHealth;

  // Rows and controller states on a broker too, when [MQTT] names one.
  MqttOutput fMqtt;
};
