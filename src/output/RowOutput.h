#pragma once

#include <memory>
#include <string>
#include <utility>

#include "logger/LoggerStatus.h"
#include "output/Row.h"
#include "polling/ControllerPool.h"

class IniReader;

// What became of one row at one output.
struct WriteResult {
  enum class Outcome : uint8_t {
    kWritten,
    kNothingToWrite,  // no cell of the row was filled
    kNotWritten,      // the row is lost to this output; the reason says why
  };
  Outcome outcome = Outcome::kWritten;
  std::string reason;

  static WriteResult Written() { return {}; }
  static WriteResult NothingToWrite() { return {Outcome::kNothingToWrite, {}}; }
  static WriteResult NotWritten(std::string reason) {
    return {Outcome::kNotWritten, std::move(reason)};
  }
};

// An output of rows: the data file, a broker, the status page. The logger hands
// every output the same calls, on its own thread, through an OutputSet; it never
// knows which outputs there are. Write must not block on a network: an output
// that ships rows elsewhere queues them and does the slow part on its own thread.
class RowOutput {
 public:
  virtual ~RowOutput() = default;

  // Once, at start, before the first load: an output that writes files mends
  // what a crash left in them, and tells the program log.
  virtual void Prepare() {}
  // At every load of the configuration: the output reads its own settings from
  // it and reports what it cannot use to the program log itself.
  virtual void Configure(const IniReader& /*ini*/) {}
  // After every load, before the first row.
  virtual void Open(std::shared_ptr<const RowColumns> columns) = 0;
  virtual WriteResult Write(const Row& row) = 0;
  // A controller went down or came back (or was told for the first time).
  virtual void ControllerChanged(const ControllerStatus& /*controller*/) {}
  // What the output adds to the logger's status; rows_written is the set's
  // count of the rows this output took since start-up.
  virtual void AddStatus(LoggerStatus& /*status*/, int64_t /*rows_written*/) const {}
  // The logger's status, now and then (at most twice a second).
  virtual void ShowStatus(const LoggerStatus& /*status*/) {}
  // The program ends: no new work from outside (a page's request strings).
  virtual void Close() {}
};
