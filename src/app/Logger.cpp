#include "app/Logger.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <numeric>
#include <unordered_set>

#include "app/ConfigurationFile.h"
#include "app/DataRow.h"
#include "app/IniReader.h"
#include "app/OutputFiles.h"
#include "app/VersionInfo.h"
#include "model/ControllerVariable.h"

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

TfmMain::TfmMain(std::string AIniFile, std::unique_ptr<ControllerPool> APool, TMainView& AView,
                 FormatSettings ASettings, TClock AClock, TTicks ATicks)
    : fIniFile(std::move(AIniFile)),
      fBaseName(WithoutExtension(fIniFile)),
      fPool(std::move(APool)),
      fView(AView),
      fFormatSettings(std::move(ASettings)),
      fNow(std::move(AClock)),
      fTicks(std::move(ATicks)) {}

TfmMain::~TfmMain() {
  // The pollers first: their waits end and their threads are joined.
  fPool.reset();
  for (const auto& output : fOutputs) output->Close();
  fDefaultGadgetGroupList.Clear();
  fCustomHeaderVars.Clear();
  fCustomGadgetGroupList.Clear();
}

int64_t TfmMain::SteadyTicks() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void TfmMain::FormCreate() {
  fLogFormat = "txt";
  fDataFile = fBaseName + ".txt";
  fLogFile = fBaseName + ".log";
  fView.SetCaption("VemtaNiloLogger v" + GetVersionText(3));
  fCsvTableFormat = 0;
  fAutoRun = false;
  fMaxLogSize = 4;
  fRunning = fInError = fAnythingRead = false;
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

const TGadgetVarList* TfmMain::Group(int AGroup) const {
  if (AGroup < FixedGroupCount) return &FixedGroup(AGroup);
  return fCustomGadgetGroupList.GetItem(AGroup - FixedGroupCount).get();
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
  // The cycle in progress writes what it has; answers for it that come later are
  // dropped with the pollers.
  if (fCycle.Active) FinishCycle();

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

  // The pollers hold copies of the tags freed here.
  fPool->Clear();
  fOutstanding.clear();
  fConnectionHealth.clear();
  fGroupPlans.clear();
  fTriggerPlan = {};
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

  ControllerSettings settings;
  settings.password = fPassword;
  settings.adapter = fAdapter;
  auto addController = [&](const TGadgetVar& tag) {
    if (tag.NAD() > 0 && !fPool->HasController(tag.NAD()))
      fPool->AddController(tag.NAD(), settings);
  };
  auto columns = std::make_shared<RowColumns>();
  int64_t tags = 0;
  auto addColumns = [&](const TGadgetVarList& group) {
    for (int i = 0; i < group.Count(); ++i) {
      const TGadgetVar* tag = group[i].get();
      columns->push_back(tag != nullptr ? MakeRowColumn(tag->NAD(), tag->Name(), tag->ArrayIndex())
                                        : MakeRowColumn(0, "", 0));
      ++tags;
      if (tag != nullptr) addController(*tag);
    }
  };
  for (int g = 0; g < FixedGroupCount; ++g) addColumns(FixedGroup(g));
  for (int g = 0; g < fCustomGadgetGroupList.Count(); ++g) {
    addColumns(*fCustomGadgetGroupList.GetItem(g));
  }
  for (int i = 0; i < fCustomHeaderVars.Count(); ++i) {
    if (const auto& tag = fCustomHeaderVars[i]) addController(*tag);
  }
  size_t column = 0;
  for (int g = 0; g < FixedGroupCount + fCustomGadgetGroupList.Count(); ++g) {
    const TGadgetVarList* group = Group(g);
    fGroupPlans.push_back(PlanGroup(*group, column));
    column += static_cast<size_t>(group->Count());
  }
  fTriggerPlan = PlanGroup(fCustomHeaderVars, 0);
  fColumns = std::move(columns);
  fMqtt.SetColumns(fColumns);
  fPool->Start();
  fHeaderVarsOldValues.assign(static_cast<size_t>(fCustomHeaderVars.Count()), 0.0);
  fView.SetDataFileCaption("Open " + fLogFormat + " file");

  fDataFileOutput = std::make_shared<DataFileOutput>(
      fDataFile, TDataRowLayout{fLogFormat == "csv", fCsvTableFormat}, fMaxLogSize, fFormatSettings,
      [this](const std::string& AMessage) { ApplicationEvents1Exception(AMessage); });
  fDataFileOutput->Open(fColumns);
  for (const auto& output : fOutputs) output->Open(fColumns);

  TLoadSummary summary;
  summary.IniFile = fIniFile;
  summary.DataFile = fDataFile;
  summary.LogFile = fLogFile;
  summary.IniFileFound = IniFileTime() != 0;
  summary.Tags = tags;
  summary.TriggerTags = fCustomHeaderVars.Count();
  summary.Connections = static_cast<int64_t>(fPool->Status().size());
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

TfmMain::TGroupPlan TfmMain::PlanGroup(const TGadgetVarList& AGroup, size_t AFirstColumn) {
  TGroupPlan plan;
  plan.FirstColumn = AFirstColumn;
  plan.Count = AGroup.Count();
  std::map<int32_t, size_t> partOf;
  std::map<int32_t, TGadgetVarList> copies;
  for (int i = 0; i < AGroup.Count(); ++i) {
    const TGadgetVar* tag = AGroup[i].get();
    // A tag that names no controller is never read; it stays "?".
    if (tag == nullptr || tag->NAD() <= 0 || !fPool->HasController(tag->NAD())) continue;
    auto [it, added] = partOf.try_emplace(tag->NAD(), plan.Parts.size());
    if (added) plan.Parts.push_back({tag->NAD(), -1, {}});
    plan.Parts[it->second].Positions.push_back(i);
    // The poller gets a copy of its own: the values never live in an object that
    // this thread also sees.
    copies[tag->NAD()].Add(std::make_shared<TGadgetVar>(tag->FullName(), tag->Name(), tag->NAD(),
                                                        tag->ArrayIndex(), tag->WriteValue()));
  }
  for (TGroupPart& part : plan.Parts) part.List = fPool->AddTagList(part.NAD, copies[part.NAD]);
  return plan;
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
    // A reload would cut the cycle waiting for answers short: it waits until the
    // cycle's row is written.
    if (fCycle.Active || loading_) {
      fReloadCheckPending = true;
      return;
    }
    CheckIniFile();
  } catch (const std::exception& e) {
    ApplicationEvents1Exception(e.what());
  }
}

void TfmMain::ReloadNow() {
  // Only noted: the reload follows the cycle in progress, so however many
  // requests come meanwhile, one reload serves them all and the cycle keeps its row.
  fForcedReloadPending = true;
}

// ---------------------------------------------------------------------------
// Logging cycle

int TfmMain::GroupPeriodMs(int AGroup) {
  static constexpr int kPeriods[FixedGroupCount] = {1000, 10000, 60000, 600000, 3600000};
  // Trigger polls and the groups they fire come once a second.
  return AGroup < FixedGroupCount ? kPeriods[AGroup] : 1000;
}

void TfmMain::RunPendingReload(bool ACutCycleShort) {
  try {
    // A cycle waiting for answers keeps its row: the reload follows once it is
    // written. Right after a cycle a load's "last read is now" is the clock part
    // that cycle has just read, so no group misses its boundary because of it.
    // A cycle still waiting at the next tick writes what it has, so a slow
    // controller cannot hold a reload back for its group's whole period.
    if (loading_ || (fCycle.Active && !ACutCycleShort)) return;
    if (fForcedReloadPending) {
      fForcedReloadPending = fReloadCheckPending = false;
      fIniFileTimeStamp = IniFileTime();
      ReloadConfiguration();
    } else if (fReloadCheckPending) {
      fReloadCheckPending = false;
      CheckIniFile();
    }
  } catch (const std::exception& e) {
    ApplicationEvents1Exception(e.what());
  }
}

void TfmMain::timReadTimer() {
  if (loading_) return;
  // A pass is counted however it ends; a service watchdog sees the loop stuck
  // when this stops moving.
  struct CountPass {
    int64_t& passes;
    ~CountPass() { ++passes; }
  } countPass{fReadTimerPasses};
  WriteMqttLogLines();
  if (fCycle.Active) RunPendingReload(true);
  RunCycle();
  RunPendingReload(false);
}

void TfmMain::RunCycle() {
  try {
    // A stopped logger still finishes the cycle it began.
    if (fCycle.Active && fTicks() >= fCycle.Deadline) FinishCycle();
    if (!fReadTimerEnabled || !fRunning) return;
    ShowStatus();
    const TDateTime now = fNow();
    const TDateTimeParts nowParts = DecodeDateTime(now);
    std::vector<int> due;
    for (int i = 0; i < FixedGroupCount; ++i) {
      if (DuePart(i, nowParts) == DuePart(i, DecodeDateTime(fLastReadTimeStamp[i]))) continue;
      if (FixedGroup(i).Count() == 0) continue;
      due.push_back(i);
    }
    const bool poll = fCustomHeaderVars.Count() > 0 &&
                      nowParts.Second != DecodeDateTime(fCustomLastReadTimeStamp).Second;
    if (due.empty() && !poll) return;

    // Cycles never overlap: one whose deadline a clock step has overtaken ends now.
    if (fCycle.Active) FinishCycle();
    StartCycle(now);
    int period = poll ? 1000 : GroupPeriodMs(FixedGroupCount - 1);
    for (int i : due) {
      SignalRead();
      fLastReadTimeStamp[i] = now;
      fLastReadAt = now;
      period = std::min(period, GroupPeriodMs(i));
      DispatchGroup(i);
      ++fReadCycles;
    }
    if (poll) {
      fCustomLastReadTimeStamp = now;
      fLastReadAt = now;
      SignalRead();
      for (size_t p = 0; p < fTriggerPlan.Parts.size(); ++p) {
        const TGroupPart& part = fTriggerPlan.Parts[p];
        TPendingJob job;
        job.Kind = TPendingJob::pjTriggers;
        job.Part = static_cast<int>(p);
        if (!Post(part.NAD, {ControllerJob::Kind::kRead, part.List, -1, 0}, job)) {
          for (size_t i = 0; i < part.Positions.size(); ++i) TriggerUnresolved();
        }
      }
      // Trigger tags that name no controller never resolve.
      const size_t served = std::accumulate(
          fTriggerPlan.Parts.begin(), fTriggerPlan.Parts.end(), size_t{0},
          [](size_t n, const TGroupPart& part) { return n + part.Positions.size(); });
      for (size_t i = served; i < static_cast<size_t>(fTriggerPlan.Count); ++i) TriggerUnresolved();
      ++fReadCycles;
    }
    fCycle.Deadline = fTicks() + std::max(MinCycleDeadline, period - CycleDeadlineMargin);
    TakeResults();
    if (fCycle.Active) fView.StartDeadlineTimer(static_cast<int>(MillisecondsToDeadline()));
    ShowStatus();
  } catch (const std::exception& e) {
    ApplicationEvents1Exception(e.what());
  }
}

void TfmMain::StartCycle(TDateTime ANow) {
  fCycle = TCycle();
  fCycle.Active = true;
  fCycle.Time = ANow;
  fCycle.Cells.assign(fColumns->size(), RowCell{});
  fAnythingRead = false;
  for (const auto& [nad, count] : fOutstanding) {
    if (count > 0) fCycle.Busy.push_back(nad);
  }
}

bool TfmMain::Post(int32_t ANAD, const ControllerJob& AJob, const TPendingJob& APending) {
  if (std::find(fCycle.Busy.begin(), fCycle.Busy.end(), ANAD) != fCycle.Busy.end()) {
    // Still at an earlier cycle's jobs: this one is left out, like a collection that
    // overran its interval.
    fPool->NoteSkipped(ANAD);
    return false;
  }
  ControllerJob job = AJob;
  job.ticket = fNextTicket++;
  if (AJob.kind == ControllerJob::Kind::kRead) fCycle.Pending[job.ticket] = APending;
  ++fOutstanding[ANAD];
  fPool->Post(ANAD, job);
  return true;
}

void TfmMain::DispatchGroup(int AGroup) {
  const TGroupPlan& plan = fGroupPlans[static_cast<size_t>(AGroup)];
  fCycle.GroupsRead.push_back(AGroup);
  for (int i = 0; i < plan.Count; ++i) {
    fCycle.Cells[plan.FirstColumn + static_cast<size_t>(i)].state = CellState::kUnread;
  }
  for (size_t p = 0; p < plan.Parts.size(); ++p) {
    TPendingJob job;
    job.Kind = TPendingJob::pjGroup;
    job.Group = AGroup;
    job.Part = static_cast<int>(p);
    Post(plan.Parts[p].NAD, {ControllerJob::Kind::kRead, plan.Parts[p].List, -1, 0}, job);
  }
}

void TfmMain::ResultsArrived() {
  if (loading_) return;
  try {
    TakeResults();
  } catch (const std::exception& e) {
    ApplicationEvents1Exception(e.what());
  }
  RunPendingReload(false);
}

void TfmMain::timDeadlineTimer() {
  if (loading_) return;
  try {
    if (fCycle.Active && fTicks() >= fCycle.Deadline) FinishCycle();
  } catch (const std::exception& e) {
    ApplicationEvents1Exception(e.what());
  }
  RunPendingReload(false);
}

int TfmMain::ResultHandle() const {
  return fPool->ResultHandle();
}

int64_t TfmMain::MillisecondsToDeadline() const {
  if (!fCycle.Active) return -1;
  return std::max<int64_t>(0, fCycle.Deadline - fTicks());
}

void TfmMain::TakeResults() {
  ControllerResult result;
  while (fPool->TakeResult(result)) {
    int& outstanding = fOutstanding[result.nad];
    if (outstanding > 0) --outstanding;
    const auto it = fCycle.Pending.find(result.ticket);
    // An answer to a cycle already written is dropped; the cycle counted it as late.
    if (it == fCycle.Pending.end()) continue;
    const TPendingJob job = it->second;
    fCycle.Pending.erase(it);
    if (job.Kind == TPendingJob::pjGroup) {
      GroupRead(job, result);
    } else {
      TriggersRead(job, result);
    }
  }
  if (fCycle.Active && fCycle.Pending.empty()) FinishCycle();
}

void TfmMain::GroupRead(const TPendingJob& AJob, const ControllerResult& AResult) {
  const TGroupPlan& plan = fGroupPlans[static_cast<size_t>(AJob.Group)];
  const TGroupPart& part = plan.Parts[static_cast<size_t>(AJob.Part)];
  for (size_t i = 0; i < part.Positions.size() && i < AResult.values.size(); ++i) {
    if (!AResult.values[i]) continue;
    RowCell& cell = fCycle.Cells[plan.FirstColumn + static_cast<size_t>(part.Positions[i])];
    cell.state = CellState::kValue;
    cell.value = *AResult.values[i];
  }
}

void TfmMain::TriggersRead(const TPendingJob& AJob, const ControllerResult& AResult) {
  const TGroupPart& part = fTriggerPlan.Parts[static_cast<size_t>(AJob.Part)];
  for (size_t i = 0; i < part.Positions.size(); ++i) {
    const std::optional<Variant> value =
        i < AResult.values.size() ? AResult.values[i] : std::optional<Variant>();
    EvaluateTrigger(part.Positions[i], value);
  }
}

void TfmMain::EvaluateTrigger(int AIndex, const std::optional<Variant>& AValue) {
  if (!AValue) {
    TriggerUnresolved();
    return;
  }
  const auto i = static_cast<size_t>(AIndex);
  const double value = AValue->ToDouble();
  const bool fired = value != 0 && value != fHeaderVarsOldValues[i];
  fHeaderVarsOldValues[i] = value;
  if (!fired) return;
  SignalRead();
  DispatchGroup(FixedGroupCount + AIndex);
  if (fCustomHeaderVars[AIndex]->Tag() != 1) return;
  // The acknowledgement follows the fired group's read on the trigger's poller.
  for (const TGroupPart& part : fTriggerPlan.Parts) {
    for (size_t p = 0; p < part.Positions.size(); ++p) {
      if (part.Positions[p] != AIndex) continue;
      Post(part.NAD, {ControllerJob::Kind::kResetTrigger, part.List, static_cast<int>(p), 0}, {});
    }
  }
}

void TfmMain::TriggerUnresolved() {
  fCycle.TriggersOK = false;
  ++fReadErrors;
  fLastErrorAt = fNow();
}

void TfmMain::FinishCycle() {
  fCycle.Active = false;
  for (const auto& [ticket, job] : fCycle.Pending) {
    // Past the deadline: the controller's tags stay "?" in this row.
    const TGroupPart& part =
        job.Kind == TPendingJob::pjGroup
            ? fGroupPlans[static_cast<size_t>(job.Group)].Parts[static_cast<size_t>(job.Part)]
            : fTriggerPlan.Parts[static_cast<size_t>(job.Part)];
    fPool->NoteLate(part.NAD);
    if (job.Kind == TPendingJob::pjTriggers) {
      for (size_t i = 0; i < part.Positions.size(); ++i) TriggerUnresolved();
    }
  }
  fCycle.Pending.clear();

  for (int g : fCycle.GroupsRead) {
    const TGroupPlan& plan = fGroupPlans[static_cast<size_t>(g)];
    for (int i = 0; i < plan.Count; ++i) {
      if (fCycle.Cells[plan.FirstColumn + static_cast<size_t>(i)].state != CellState::kValue) {
        ++fReadErrors;
        fLastErrorAt = fNow();
      }
    }
  }
  if (fAnythingRead) {
    Row row;
    row.time = fCycle.Time;
    row.columns = fColumns;
    row.cells = std::move(fCycle.Cells);
    WriteRow(row);
    if (row.cells.end() != std::find_if(row.cells.begin(), row.cells.end(), [](const RowCell& c) {
          return c.state != CellState::kAbsent;
        })) {
      std::lock_guard lock(fLastRowMutex);
      fLastRow = std::move(row);
    }
  }
  fCycle = TCycle();
  ReportConnectionChanges();
  ShowStatus();
}

void TfmMain::ReportConnectionChanges() {
  for (const ControllerStatus& c : fPool->Status()) {
    ControllerState& before = fConnectionHealth[c.nad];
    if (c.state == before || c.state == ControllerState::kUnknown) continue;
    if (c.state == ControllerState::kDown) {
      WriteProgramLog("c" + std::to_string(c.nad) + ": " + c.last_error, Severity::kWarning);
    } else if (before == ControllerState::kDown) {
      WriteProgramLog("c" + std::to_string(c.nad) + ": PLC running again", Severity::kInfo);
    }
    fMqtt.ControllerState(c.nad, c.state == ControllerState::kRunning,
                          c.state == ControllerState::kDown ? c.last_error : "");
    before = c.state;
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
  // The row of the cycle in progress is written with what came in; the pollers
  // send the acknowledgements already asked for when they stop.
  if (fCycle.Active) FinishCycle();
  fView.Terminate();
}

// ---------------------------------------------------------------------------
// Output

void TfmMain::WriteRow(const Row& ARow) {
  // The broker's copy first: it does not depend on the data file being writable.
  fMqtt.WriteRow(ARow);
  // A row the data file did not take leaves the error state its report set.
  const bool written = fDataFileOutput == nullptr || fDataFileOutput->Write(ARow);
  const bool filled = std::any_of(ARow.cells.begin(), ARow.cells.end(),
                                  [](const RowCell& c) { return c.state != CellState::kAbsent; });
  if (fDataFileOutput != nullptr && filled) {
    if (!written) {
      unwritten_rows_.Add(ARow.time);
    } else {
      ++fRowsWritten;
      if (unwritten_rows_.Count() > 0) {
        WriteProgramLog(unwritten_rows_.Summary(fFormatSettings), Severity::kWarning);
        unwritten_rows_.Clear();
      }
    }
  }
  for (const auto& output : fOutputs) output->Write(ARow);
  if (written)
    SetInError(!(fCycle.TriggersOK &&
                 std::all_of(ARow.cells.begin(), ARow.cells.end(),
                             [](const RowCell& c) { return c.state != CellState::kUnread; })));
}

void TfmMain::AddOutput(std::shared_ptr<RowOutput> AOutput) {
  if (!AOutput) return;
  AOutput->Open(fColumns);
  fOutputs.push_back(std::move(AOutput));
}

Row TfmMain::LastRow() const {
  std::lock_guard lock(fLastRowMutex);
  return fLastRow;
}

std::vector<ControllerStatus> TfmMain::ControllerStatuses() const {
  return fPool->Status();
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
