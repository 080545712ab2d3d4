#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "logger/ProgramLog.h"

// A program log that keeps its lines for the test to look at; any thread may
// write, as to the program's.
class RecordingLog : public ProgramLog {
 public:
  struct Line {
    std::string text;
    Severity severity;
  };

  void Write(const std::string& text, Severity severity = Severity::kError) override {
    std::lock_guard lock(mutex_);
    lines_.push_back({text, severity});
  }
  std::vector<Line> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> Texts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> texts;
    for (const Line& l : lines_) texts.push_back(l.text);
    return texts;
  }
  // Every line, each ending in a line feed: for a failure's message.
  std::string Text() const {
    std::string text;
    for (const std::string& t : Texts()) text += t + "\n";
    return text;
  }
  std::vector<Line> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }
  size_t LinesWith(const std::string& part) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const Line& l) {
      return l.text.find(part) != std::string::npos;
    }));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};
