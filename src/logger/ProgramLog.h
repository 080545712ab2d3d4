#pragma once

#include <cstdint>
#include <string>

// How bad a message is; the journal files it under the matching priority.
enum class Severity : uint8_t { kError, kWarning, kInfo };

// The program log: the lines worth keeping about what the logger did and what
// went wrong, with a time stamp, in NAME.log beside the data file, and shown by
// the front end. Any thread may write to it; the outputs and the status page
// get it at wiring time and just write.
class ProgramLog {
 public:
  virtual ~ProgramLog() = default;
  virtual void Write(const std::string& text, Severity severity = Severity::kError) = 0;
};
