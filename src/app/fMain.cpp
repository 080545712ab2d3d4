#include "fMain.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <unordered_set>

#include "ConfigurationFile.h"
#include "DataRow.h"
#include "IniFile.h"
#include "OutputFiles.h"
#include "VersionInfo.h"
#include "uVemtaVars.h"

namespace {

const char* const kFixedSectionNames[TfmMain::FixedGroupCount] = {"1s", "10s", "1min", "10min",
                                                                  "1h"};

int FixedSectionIndex(const std::string& ASection) {
  for (int i = 0; i < TfmMain::FixedGroupCount; ++i) {
    if (SameTextAscii(ASection, kFixedSectionNames[i])) return i;
  }
  return -1;
}

// The clock part that decides whether a fixed group is due.
int DuePart(int AIndex, const TDateTimeParts& p) {
  switch (AIndex) {
    case 0:
      return p.Second;
    case 1:
      return p.Second / 10;
    case 2:
      return p.Minute;
    case 3:
      return p.Minute / 10;
    default:
      return p.Hour;
  }
}

}  // namespace

TfmMain::TfmMain(std::string AIniFile, std::unique_ptr<TLoggingServer> AServer, TMainView& AView,
                 FormatSettings ASettings, TClock AClock)
    : fIniFile(std::move(AIniFile)),
      fBaseName(WithoutExtension(fIniFile)),
      fVemtaServer(std::move(AServer)),
      fView(AView),
      fFormatSettings(std::move(ASettings)),
      fNow(std::move(AClock)) {}

TfmMain::~TfmMain() {
  // Slots first: they only borrow tags of the groups.
  fAllTagsLog.clear();
  fDefaultGadgetGroupList.Clear();
  fCustomHeaderVars.Clear();
  fCustomGadgetGroupList.Clear();
  fVemtaServer.reset();
}

void TfmMain::FormCreate() {
  fLogFormat = "txt";
  fDataFile = fBaseName + ".txt";
  fLogFile = fBaseName + ".log";
  fView.SetCaption("VemtaNiloLogger v" + GetVersionText(3));
  fCsvTableFormat = 0;
  fAutoRun = false;
  fMaxLogSize = 4;
  fRunning = fInError = fTimerRunning = fAnythingRead = false;
  fReadTimerEnabled = false;
  fView.SetActionImage(0);
  fIniFileTimeStamp = IniFileTime();
  ReloadConfiguration();
}

int64_t TfmMain::IniFileTime() const {
  struct stat st {};
  if (stat(fIniFile.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

TGadgetVarList& TfmMain::FixedGroup(int AIndex) const {
  return *fDefaultGadgetGroupList[AIndex];
}

// ---------------------------------------------------------------------------
// Configuration

TGadgetVarPtr TfmMain::NewTag(const std::string& AFullName, const std::string& AWhere) {
  try {
    return std::make_shared<TGadgetVar>(AFullName);
  } catch (const std::exception& e) {
    // A write value beyond the single range; the tag keeps its column and is
    // shown unread, like any tag text that does not parse.
    WriteProgramLog(AWhere + ": " + AFullName + ": " + e.what(), Severity::kWarning);
    return std::make_shared<TGadgetVar>(std::string());
  }
}

bool TfmMain::LoadShouldStop() {
  if (load_pump_) load_pump_();
  return fTerminating;
}

std::optional<TIniFile> TfmMain::ReadIniFile() {
  const ConfigurationBytes file = ReadConfigurationBytes(fIniFile);
  if (file.outcome == ConfigurationBytes::Outcome::kRefused) {
    const std::string message = "configuration " + fIniFile + " not loaded: it " + file.reason;
    if (!loaded_once_) throw ConfigurationRefusedError(message);
    WriteProgramLog(message + "; the configuration loaded before stays in effect");
    return std::nullopt;
  }
  try {
    return TIniFile::FromBytes(file.bytes, [this] { return LoadShouldStop(); });
  } catch (const LoadStoppedError&) {
    return std::nullopt;
  }
}

void TfmMain::LoadIniFile(const TIniFile& ini) {
  for (int i = 0; i < FixedGroupCount; ++i) FixedGroup(i).Clear();
  fCustomGadgetGroupList.Clear();

  fPassword = ini.ReadString("General", "Password", "");
  fDirectConnection = ini.ReadBool("General", "DirectConnection", false);
  fMaxLogSize = ini.ReadInteger("General", "MaxLogSize", fMaxLogSize);
  fAutoRun = ini.ReadBool("General", "Autorun", fAutoRun);
  fLogFormat = ini.ReadString("General", "LogFormat", "txt");
  if (fLogFormat != "csv") fLogFormat = "txt";
  fDataFile = fBaseName + "." + fLogFormat;
  fCsvTableFormat = ini.ReadInteger("General", "CsvTableFormat", fCsvTableFormat);
  fAdapter = ini.ReadString("General", "Adapter", "");
  const std::string mqttError =
      fMqtt.Configure(ini, fBaseName, std::filesystem::path(fIniFile).stem().string());
  if (!mqttError.empty()) WriteProgramLog(mqttError);

  // A repeated section name reads the first section of that name again (every
  // lookup finds the first), which only doubles its tags; a file of many
  // repeats would multiply them beyond any memory.
  std::unordered_set<std::string> seen;
  size_t keys = 0;
  for (const std::string& section : ini.ReadSections()) {
    if (section == "General") continue;
    std::string lower = section;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!seen.insert(lower).second) {
      WriteProgramLog("[" + section + "] repeats an earlier section; only the first is loaded");
      continue;
    }
    const int fixedIndex = FixedSectionIndex(section);
    TGadgetVarListPtr custom;
    TGadgetVarList* group;
    if (fixedIndex >= 0) {
      group = &FixedGroup(fixedIndex);
    } else {
      custom = std::make_shared<TGadgetVarList>();
      group = custom.get();
    }
    bool autoReset = false;
    if (++keys % 4096 == 0 && LoadShouldStop()) throw LoadStoppedError();
    for (const std::string& rawKey : ini.ReadSection(section)) {
      if (++keys % 4096 == 0 && LoadShouldStop()) throw LoadStoppedError();
      const std::string key(TrimBlanks(rawKey));
      const std::string value(TrimBlanks(ini.ReadString(section, rawKey, "")));
      if (key.starts_with("Var") && !value.empty()) {
        group->Add(NewTag(value, "[" + section + "] " + key));
      }
      if (key == "AutoReset") autoReset = value == "1";
    }
    if (custom) {
      const std::string trigger(TrimBlanks(section));
      // A trigger and its group share one index; a section without a trigger
      // name would shift every later group onto the wrong trigger.
      if (trigger.empty()) continue;
      TGadgetVarPtr header = NewTag(trigger, "[" + section + "]");
      header->SetTag(autoReset ? 1 : 0);
      fCustomHeaderVars.Add(header);
      fCustomGadgetGroupList.Add(custom);
    }
  }
}

void TfmMain::ReloadConfiguration() {
  // Handlers that the load's pump runs must not start a cycle or another load.
  loading_ = true;
  struct EndLoading {
    bool& loading;
    ~EndLoading() { loading = false; }
  } endLoading{loading_};
  // Read before anything is torn down: a refused file, or a load cut short by
  // the program's end, leaves the configuration in effect as it was.
  std::optional<TIniFile> ini = ReadIniFile();
  if (!ini) return;
  loaded_once_ = true;

  fView.ConfigurationLoading();
  fReadTimerEnabled = false;
  // Whatever happens below, the cycle must not stay switched off for good.
  struct EnableReadTimer {
    bool& enabled;
    ~EnableReadTimer() { enabled = true; }
  } enableAtEnd{fReadTimerEnabled};
  fInError = false;
  fReadCycles = 0;
  fReadErrors = 0;
  const bool wasRunning = fRunning;
  fRunning = false;
  fLastReadAt = NeverDateTime;
  fLastErrorAt = NeverDateTime;
  fView.SetActionImage(0);
  const TDateTime now = fNow();
  fLastReadTimeStamp.fill(now);
  fCustomLastReadTimeStamp = now;
  ShowStatus();

  // The slots point into the groups freed here.
  fAllTagsLog.clear();
  fDefaultGadgetGroupList.Clear();
  for (int i = 0; i < FixedGroupCount; ++i) {
    fDefaultGadgetGroupList.Add(std::make_shared<TGadgetVarList>());
  }
  fCustomGadgetGroupList.Clear();
  fCustomHeaderVars.Clear();

  try {
    LoadIniFile(*ini);
  } catch (const LoadStoppedError&) {
    // The program ends; what was loaded so far is never used.
    return;
  }
  ini.reset();

  fVemtaServer->Clear();
  fConnectionHealth.clear();
  auto addConnection = [this](const TGadgetVar& tag) {
    if (tag.NAD() > 0 && !fVemtaServer->HasConnection(tag.NAD())) {
      fVemtaServer->AddConnection(tag.NAD(), fPassword, fAdapter);
    }
  };
  int64_t tags = 0;
  std::vector<const TGadgetVar*> columnTags;
  auto addGroup = [&](const TGadgetVarList& group) {
    for (int i = 0; i < group.Count(); ++i) {
      const TGadgetVar* tag = group[i].get();
      fAllTagsLog.push_back(nullptr);
      columnTags.push_back(tag);
      ++tags;
      if (tag != nullptr) addConnection(*tag);
    }
  };
  for (int g = 0; g < FixedGroupCount; ++g) addGroup(FixedGroup(g));
  for (int g = 0; g < fCustomGadgetGroupList.Count(); ++g) {
    addGroup(*fCustomGadgetGroupList.GetItem(g));
  }
  fMqtt.SetColumns(columnTags);
  for (int i = 0; i < fCustomHeaderVars.Count(); ++i) {
    if (const auto& tag = fCustomHeaderVars[i]) addConnection(*tag);
  }
  fHeaderVarsOldValues.assign(static_cast<size_t>(fCustomHeaderVars.Count()), 0.0);
  fView.SetDataFileCaption("Open " + fLogFormat + " file");

  TLoadSummary summary;
  summary.IniFile = fIniFile;
  summary.DataFile = fDataFile;
  summary.LogFile = fLogFile;
  summary.IniFileFound = IniFileTime() != 0;
  summary.Tags = tags;
  summary.TriggerTags = fCustomHeaderVars.Count();
  summary.Connections = static_cast<int64_t>(fVemtaServer->ConnectionStatus().size());
  fView.ConfigurationLoaded(summary);
  // A file that loads but names nothing to log (a wrong encoding, a typing
  // error in every section name) would otherwise leave logging silent.
  if (tags == 0 && summary.IniFileFound) {
    WriteProgramLog("configuration " + fIniFile + " holds no tag to log (" +
                        std::to_string(summary.TriggerTags) + " triggers)",
                    Severity::kWarning);
  }

  if (wasRunning || fAutoRun || fStartOnLoad) acStartExecute();
}

int64_t TfmMain::VariableCount() const {
  int64_t n = fCustomHeaderVars.Count();
  for (int g = 0; g < fDefaultGadgetGroupList.Count(); ++g) {
    n += fDefaultGadgetGroupList[g]->Count();
  }
  for (int g = 0; g < fCustomGadgetGroupList.Count(); ++g) {
    n += fCustomGadgetGroupList[g]->Count();
  }
  return n;
}

// ---------------------------------------------------------------------------
// Reload

void TfmMain::CheckIniFile() {
  const int64_t time = IniFileTime();
  if (time > fIniFileTimeStamp) {
    fIniFileTimeStamp = time;
    ReloadConfiguration();
  }
}

void TfmMain::timReloadTimer() {
  try {
    // A cycle frees nothing it uses: the reload waits until the cycle has ended.
    if (fTimerRunning || loading_) {
      fReloadCheckPending = true;
      return;
    }
    CheckIniFile();
  } catch (const std::exception& e) {
    ApplicationEvents1Exception(e.what());
  }
}

void TfmMain::ReloadNow() {
  // Only noted: the reload follows the next cycle, so however many requests
  // come meanwhile, one reload serves them all and the cycle keeps its row.
  fForcedReloadPending = true;
}

void TfmMain::RunPendingReload() {
  if (fForcedReloadPending) {
    fForcedReloadPending = fReloadCheckPending = false;
    fIniFileTimeStamp = IniFileTime();
    ReloadConfiguration();
  } else if (fReloadCheckPending) {
    fReloadCheckPending = false;
    CheckIniFile();
  }
}

// ---------------------------------------------------------------------------
// Logging cycle

void TfmMain::timReadTimer() {
  if (fTimerRunning || loading_) return;
  struct CountPass {
    int64_t& passes;
    ~CountPass() { ++passes; }
  } countPass{fReadTimerPasses};
  WriteMqttLogLines();
  if (fReadTimerEnabled && fRunning) RunCycle();
  // After the cycle, not before: a load sets every group's last read to now,
  // which right after a cycle is the clock part that cycle has just read, so no
  // group misses its boundary because of a reload.
  try {
    RunPendingReload();
  } catch (const std::exception& e) {
    ApplicationEvents1Exception(e.what());
  }
}

void TfmMain::RunCycle() {
  fTimerRunning = true;
  try {
    fCurrentLogIndex = 0;
    std::fill(fAllTagsLog.begin(), fAllTagsLog.end(), nullptr);
    ShowStatus();
    fAnythingRead = false;
    const TDateTime now = fNow();
    bool fixedOK = true;
    for (int i = 0; i < FixedGroupCount; ++i) {
      const bool groupOK = ReadDefaultGroup(i, now);
      fixedOK = fixedOK && groupOK;
    }
    const bool customOK = ReadCustomGroups(now);
    if (fAnythingRead) {
      WriteDataRow(now);
      SetInError(!(fixedOK && customOK));
    }
    ShowStatus();
  } catch (const std::exception& e) {
    ApplicationEvents1Exception(e.what());
  }
  fTimerRunning = false;
}

bool TfmMain::ReadDefaultGroup(int AIndex, TDateTime ANow) {
  bool result = true;
  TGadgetVarList& group = FixedGroup(AIndex);
  const bool due = DuePart(AIndex, DecodeDateTime(ANow)) !=
                   DuePart(AIndex, DecodeDateTime(fLastReadTimeStamp[AIndex]));
  if (!due) {
    fCurrentLogIndex += static_cast<size_t>(group.Count());
    return true;
  }
  if (group.Count() == 0) return true;
  SignalRead();
  fLastReadTimeStamp[AIndex] = ANow;
  fLastReadAt = ANow;
  UpdateGroup(group);
  AddVarsToLogList(group, result);
  ++fReadCycles;
  return result;
}

bool TfmMain::ReadCustomGroups(TDateTime ANow) {
  if (fCustomHeaderVars.Count() == 0) return true;
  if (DecodeDateTime(ANow).Second == DecodeDateTime(fCustomLastReadTimeStamp).Second) return true;
  fCustomLastReadTimeStamp = ANow;
  fLastReadAt = ANow;
  SignalRead();
  UpdateGroup(fCustomHeaderVars);

  bool pollResult = true;
  bool resetPending = false;
  for (int i = 0; i < fCustomHeaderVars.Count(); ++i) {
    bool tagResult = false;
    TGadgetVar* trigger = fCustomHeaderVars.GetItem(i).get();
    TGadgetVarList* group = fCustomGadgetGroupList.GetItem(i).get();
    const size_t groupSize = group != nullptr ? static_cast<size_t>(group->Count()) : 0;
    if (trigger != nullptr && trigger->VemtaVar() != nullptr) {
      tagResult = true;
      const TVemtaVarPtr var = trigger->VemtaVar();
      const double value = var->ValueFloat();
      const bool fired = value != 0 && value != fHeaderVarsOldValues[static_cast<size_t>(i)];
      fHeaderVarsOldValues[static_cast<size_t>(i)] = value;
      if (fired) {
        SignalRead();
        if (group != nullptr) {
          UpdateGroup(*group);
          AddVarsToLogList(*group, tagResult);
        }
        if (trigger->Tag() == 1) {
          var->ValueForPLC(Variant(uint8_t{0}));
          trigger->SetWriteReq(true);
          resetPending = true;
        }
      } else {
        fCurrentLogIndex += groupSize;
      }
    } else {
      pollResult = false;
      ++fReadErrors;
      fLastErrorAt = fNow();
      fCurrentLogIndex += groupSize;
    }
    pollResult = pollResult && tagResult;
    if (fTerminating) {
      // The rows of this poll are written at the end of the cycle; their
      // acknowledgements go out too, or the next start would log them again.
      if (resetPending) UpdateGroup(fCustomHeaderVars);
      return true;
    }
  }
  UpdateGroup(fCustomHeaderVars);
  ++fReadCycles;
  return pollResult;
}

void TfmMain::AddVarsToLogList(const TGadgetVarList& AGadgetVarList, bool& AllVarsReadOK) {
  AllVarsReadOK = true;
  for (int i = 0; i < AGadgetVarList.Count(); ++i) {
    const TGadgetVar* tag = AGadgetVarList[i].get();
    if (tag == nullptr || tag->VemtaVar() == nullptr) {
      ++fReadErrors;
      fLastErrorAt = fNow();
      AllVarsReadOK = false;
    }
    if (fCurrentLogIndex < fAllTagsLog.size()) fAllTagsLog[fCurrentLogIndex] = tag;
    ++fCurrentLogIndex;
  }
}

void TfmMain::UpdateGroup(TGadgetVarList& AGroup) {
  fVemtaServer->UpdateGroup(AGroup);
  ReportConnectionChanges();
}

void TfmMain::ReportConnectionChanges() {
  for (const TConnectionStatus& c : fVemtaServer->ConnectionStatus()) {
    TConnectionHealth& before = fConnectionHealth[c.NAD];
    if (c.Health == before || c.Health == chUnknown) continue;
    if (c.Health == chFailed) {
      WriteProgramLog("c" + std::to_string(c.NAD) + ": " + c.ErrorS, Severity::kWarning);
    } else if (before == chFailed) {
      WriteProgramLog("c" + std::to_string(c.NAD) + ": PLC running again", Severity::kInfo);
    }
    fMqtt.ControllerState(c.NAD, c.Health == chRunning, c.Health == chFailed ? c.ErrorS : "");
    before = c.Health;
  }
}

void TfmMain::WriteMqttLogLines() {
  for (const MqttOutput::LogLine& line : fMqtt.TakeLogLines()) {
    WriteProgramLog(line.text, line.error ? Severity::kWarning : Severity::kInfo);
  }
}

void TfmMain::SignalRead() {
  fAnythingRead = true;
  if (fShowReadActive) {
    fView.StopShowReadTimer();
  } else {
    fView.SetActionImage(fInError ? 4 : 2);
  }
  fView.StartShowReadTimer();
  fShowReadActive = true;
}

void TfmMain::timShowReadTimer() {
  fView.StopShowReadTimer();
  fShowReadActive = false;
  fView.SetActionImage(fInError ? 3 : fRunning ? 1 : 0);
}

void TfmMain::SetInError(bool AValue) {
  if (AValue == fInError) return;
  fInError = AValue;
  ShowRunState();
  fView.ErrorStateChanged(fInError, Counters());
}

void TfmMain::ShowRunState() {
  fView.SetTrayImage(fInError ? 2 : fRunning ? 1 : 0);
  if (!fShowReadActive) fView.SetActionImage(fInError ? 3 : fRunning ? 1 : 0);
  fView.SetStatusText(fRunning ? "running" : "stopped");
}

void TfmMain::ShowStatus() {
  TStatusValues v;
  v.Running = fRunning;
  v.Now = fNow();
  v.ServerStartTime = fServerStartTime;
  v.Variables = VariableCount();
  v.ReadCycles = fReadCycles;
  v.ReadErrors = fReadErrors;
  v.LastReadAt = fLastReadAt;
  v.LastErrorAt = fLastErrorAt;
  fView.ShowStatus(v);
}

// ---------------------------------------------------------------------------
// Start, stop, exit

void TfmMain::acStartExecute() {
  fServerStartTime = fNow();
  fReadCycles = 0;
  fReadErrors = 0;
  fInError = false;
  fRunning = true;
  ShowRunState();
  fView.LoggingStarted(Counters());
}

void TfmMain::acStopExecute() {
  fRunning = false;
  fInError = false;
  fView.SetActionImage(0);
  ShowRunState();
  fView.LoggingStopped(Counters());
}

void TfmMain::acExitExecute() {
  fTerminating = true;
  fView.Terminate();
}

// ---------------------------------------------------------------------------
// Output

void TfmMain::WriteDataRow(TDateTime ANow) {
  const TDataRowLayout layout{fLogFormat == "csv", fCsvTableFormat};
  if (!FormatDataRow(fRowBuffer, ANow, fAllTagsLog, layout, fFormatSettings)) return;
  // The broker's copy first: it does not depend on the data file being writable.
  fMqtt.WriteRow(ANow, fAllTagsLog);
  try {
    AppendToFile(fDataFile, fRowBuffer, fMaxLogSize);
    ++fRowsWritten;
  } catch (const EInOutError& e) {
    unwritten_rows_.Add(ANow);
    // The row goes to the program log so that no value is lost without a trace.
    throw EInOutError(std::string(e.what()) + "; row not written: " + fRowBuffer);
  }
  if (unwritten_rows_.Count() > 0) {
    WriteProgramLog(unwritten_rows_.Summary(fFormatSettings), Severity::kWarning);
    unwritten_rows_.Clear();
  }
}

void TfmMain::AddLog(const std::string& S) {
  std::string line;
  line.reserve(24 + S.size());
  AppendTimeStamp(line, fNow(), fFormatSettings.TimeSeparator);
  line += fFormatSettings.TimeSeparator;
  line += ' ';
  line += S;
  AppendToFile(fLogFile, line, fMaxLogSize);
}

void TfmMain::WriteProgramLog(const std::string& AMessage, Severity ASeverity) noexcept {
  try {
    AddLog(AMessage);
  } catch (const std::exception& e) {
    // Nowhere else to go; the program carries on.
    std::fprintf(stderr, "VemtaNiloLogger: %s (message: %s)\n", e.what(), AMessage.c_str());
  }
  try {
    fView.ProgramLogWritten(ASeverity, AMessage);
  } catch (const std::exception&) {
    // The file has the line; a display that fails changes nothing.
  }
}

void TfmMain::ApplicationEvents1Exception(const std::string& AMessage) {
  WriteProgramLog(AMessage);
  const bool changed = !fInError;
  fInError = true;
  fLastErrorAt = fNow();
  // The window follows at its next refresh; a line without window is told now.
  if (changed) fView.ErrorStateChanged(true, Counters());
}
