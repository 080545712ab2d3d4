#pragma once

#include <cstdint>
#include <string>

#include "app/LocalDateTime.h"

// The values the status labels show.
struct TStatusValues {
  bool Running = false;
  TDateTime Now = NeverDateTime;
  TDateTime ServerStartTime = NeverDateTime;
  int64_t Variables = 0;
  int64_t ReadCycles = 0;
  int64_t ReadErrors = 0;
  TDateTime LastReadAt = NeverDateTime;
  TDateTime LastErrorAt = NeverDateTime;
};

struct TRunCounters {
  int64_t ReadCycles = 0;
  int64_t ReadErrors = 0;
};

// How bad a message is; the journal files it under the matching priority.
enum class Severity : uint8_t { kError, kWarning, kInfo };

// What a load of the configuration produced.
struct TLoadSummary {
  std::string IniFile;
  std::string DataFile;
  std::string LogFile;
  bool IniFileFound = false;
  int64_t Tags = 0;  // tags of all groups, trigger tags not included
  int64_t TriggerTags = 0;
  int64_t Connections = 0;
};

// The display side of the logger: the window and tray on a desktop, a few lines
// on stdout without one. Everything is called on the main thread.
class TMainView {
 public:
  virtual ~TMainView() = default;

  virtual void SetCaption(const std::string& ACaption) = 0;
  virtual void ShowStatus(const TStatusValues& AValues) = 0;
  // ilAction: 0 stopped, 1 running, 2 reading, 3 error, 4 reading while in error.
  virtual void SetActionImage(int AIndex) = 0;
  // ilStatus: 0 stopped, 1 running, 2 error.
  virtual void SetTrayImage(int AIndex) = 0;
  // "stopped" or "running".
  virtual void SetStatusText(const std::string& AText) = 0;
  // "Open txt file" or "Open csv file".
  virtual void SetDataFileCaption(const std::string& ACaption) = 0;
  // (Re)starts the 150 ms read-flash timer, which calls TfmMain::timShowReadTimer.
  virtual void StartShowReadTimer() = 0;
  virtual void StopShowReadTimer() = 0;
  // A cycle waits for controller answers: TfmMain::timDeadlineTimer is to run
  // after AMilliseconds (the answers themselves come through ResultHandle).
  virtual void StartDeadlineTimer(int /*AMilliseconds*/) {}
  virtual void ShowWindow() = 0;
  // Ends the event loop once the handler now running has returned.
  virtual void Terminate() = 0;

  // Events worth a line where there is no window; a window may ignore them.
  // A load of the configuration begins (the first one at start-up, too).
  virtual void ConfigurationLoading() {}
  virtual void ConfigurationLoaded(const TLoadSummary&) {}
  virtual void LoggingStarted(const TRunCounters&) {}
  virtual void LoggingStopped(const TRunCounters&) {}
  virtual void ErrorStateChanged(bool /*AInError*/, const TRunCounters&) {}
  // A line went to the program log (or would have, had it been writable).
  virtual void ProgramLogWritten(Severity, const std::string&) {}
};
