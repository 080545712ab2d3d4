#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "logger/ProgramLog.h"
#include "model/FormatSettings.h"
#include "model/Time.h"
#include "polling/ControllerPool.h"

// Whether each controller answers the cycles. A connection gives up on a
// controller that falls silent only after its retries, some 19 s, so shorter
// outages left rows of "?" without a word. A controller that has answered since
// the load and then misses the deadline of two cycles in a row is told not
// answering, once, with the time of its last answer, and shown failed to the
// window, the tray, the service's status line and the status page, until a
// cycle has its answer in time again, which is told once too. The connection's
// own verdicts are told as they come, with their reasons: a controller it has
// already given up on (one silent from the start, a missing program) is not
// told not answering on top. The tags that name no variable of their
// controller's program are told once per load and per program, an error
// line each.
class ControllerWatch {
 public:
  static constexpr int kMissesToTell = 2;

  // What a finished cycle found of the controllers it asked.
  struct CycleAnswers {
    // Per controller asked: whether every read it was given came back answered
    // by the deadline.
    std::map<int32_t, bool> in_time;
    // When each controller last answered a job, late ones included.
    std::map<int32_t, DateTime> last_answers;
    DateTime now = kNeverDateTime;
  };
  struct Line {
    std::string text;
    Severity severity = Severity::kWarning;
  };
  // Lines for the program log, and the controllers whose shown state changed or
  // whose connection gave a new verdict, as now shown.
  struct Changes {
    std::vector<Line> lines;
    std::vector<ControllerStatus> changed;
  };

  explicit ControllerWatch(FormatSettings settings) : settings_(std::move(settings)) {}

  // A load: every controller starts afresh.
  void Clear() { entries_.clear(); }
  // After each cycle: the connections' own verdicts, then the cycle's.
  Changes CycleEnded(const std::vector<ControllerStatus>& connections, const CycleAnswers& cycle);
  // The connections' statuses as shown: one told not answering is failed, with
  // that as its error, unless its connection has given up on it itself.
  void Show(std::vector<ControllerStatus>& statuses) const;

 private:
  struct Entry {
    ControllerState connection = ControllerState::kUnknown;
    ControllerState shown = ControllerState::kUnknown;
    int misses = 0;  // cycles in a row
    bool told_not_answering = false;
    std::string not_answering;  // the error shown while told so
    int64_t tag_checks = 0;     // of the tags' check last told
  };

  // True when the connection has a new verdict (running or down) to tell.
  static bool ConnectionVerdict(const ControllerStatus& c, Entry& e, Changes& changes);
  void CycleVerdict(int32_t nad, bool in_time, DateTime last_answer, DateTime now, Entry& e,
                    Changes& changes) const;
  static ControllerStatus Shown(ControllerStatus c, const Entry& e);
  // The time alone on the day of now, else date and time.
  std::string TimeText(DateTime t, DateTime now) const;

  const FormatSettings settings_;
  std::map<int32_t, Entry> entries_;
};
