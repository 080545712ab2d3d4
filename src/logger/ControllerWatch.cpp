#include "logger/ControllerWatch.h"

#include <utility>

namespace {

std::string Who(int32_t nad) {
  return "c" + std::to_string(nad) + ": ";
}

}  // namespace

ControllerWatch::Changes ControllerWatch::CycleEnded(
    const std::vector<ControllerStatus>& connections, const CycleAnswers& cycle) {
  Changes changes;
  for (const ControllerStatus& c : connections) {
    Entry& e = entries_[c.nad];
    // The outputs hear of each verdict of the connection, with its reason.
    const bool verdict = ConnectionVerdict(c, e, changes);
    if (c.tag_checks != e.tag_checks) {
      e.tag_checks = c.tag_checks;
      for (const std::string& text : c.unbound_tags)
        changes.lines.push_back({text, Severity::kError});
    }
    if (const auto asked = cycle.in_time.find(c.nad); asked != cycle.in_time.end()) {
      const auto last = cycle.last_answers.find(c.nad);
      const DateTime last_answer = last == cycle.last_answers.end() ? kNeverDateTime : last->second;
      CycleVerdict(c.nad, asked->second, last_answer, cycle.now, e, changes);
    }
    const ControllerStatus shown = Shown(c, e);
    if (shown.state == ControllerState::kUnknown) continue;
    if (shown.state != e.shown || verdict) changes.changed.push_back(shown);
    e.shown = shown.state;
  }
  return changes;
}

bool ControllerWatch::ConnectionVerdict(const ControllerStatus& c, Entry& e, Changes& changes) {
  if (c.state == e.connection || c.state == ControllerState::kUnknown) return false;
  if (c.state == ControllerState::kDown) {
    changes.lines.push_back({Who(c.nad) + c.last_error, Severity::kWarning});
  } else if (e.connection == ControllerState::kDown) {
    changes.lines.push_back({Who(c.nad) + "PLC running again", Severity::kInfo});
    // The first job after the connection's return sets it up anew and may well
    // miss its cycle; that is no new outage.
    if (!e.told_not_answering) e.misses = 0;
  }
  e.connection = c.state;
  return true;
}

void ControllerWatch::CycleVerdict(int32_t nad, bool in_time, DateTime last_answer, DateTime now,
                                   Entry& e, Changes& changes) const {
  if (in_time) {
    if (e.told_not_answering) {
      changes.lines.push_back({Who(nad) + "answering again after " + std::to_string(e.misses) +
                                   " cycles without an answer",
                               Severity::kInfo});
      e.told_not_answering = false;
    }
    e.misses = 0;
    return;
  }
  ++e.misses;
  // A controller that has not answered since the load is left to its
  // connection, which gives up on it after a single ping.
  if (e.misses < kMissesToTell || e.told_not_answering || last_answer == kNeverDateTime ||
      e.connection == ControllerState::kDown) {
    return;
  }
  e.not_answering = "not answering; last answer at " + TimeText(last_answer, now);
  changes.lines.push_back({Who(nad) + e.not_answering, Severity::kWarning});
  e.told_not_answering = true;
}

ControllerStatus ControllerWatch::Shown(ControllerStatus c, const Entry& e) {
  if (e.told_not_answering && c.state != ControllerState::kDown) {
    c.state = ControllerState::kDown;
    c.last_error = e.not_answering;
  }
  return c;
}

void ControllerWatch::Show(std::vector<ControllerStatus>& statuses) const {
  for (ControllerStatus& c : statuses) {
    if (const auto it = entries_.find(c.nad); it != entries_.end()) c = Shown(c, it->second);
  }
}

std::string ControllerWatch::TimeText(DateTime t, DateTime now) const {
  const DateTimeParts a = DecodeDateTime(t);
  const DateTimeParts b = DecodeDateTime(now);
  const bool same_day = a.year == b.year && a.month == b.month && a.day == b.day;
  // The stamp is "yyyy-mm-dd hh:nn:ss"; the time alone is its last 8 characters.
  const std::string stamp = FormatTimeStamp(t, settings_.time_separator);
  return same_day ? stamp.substr(11) : stamp;
}
