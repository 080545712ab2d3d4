#pragma once

// What the logging cycle needs of its controllers: one poller per controller that
// takes jobs in order on its own, results handed back as values, and a status per
// controller that any thread may read.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/Tag.h"
#include "model/Variant.h"

// How a controller came out of its last job, as the program log and the window tell
// it: running after a good answer, down while it does not answer (its poller probes
// it then), unknown before the first verdict.
enum class ControllerState : uint8_t { kUnknown, kRunning, kDown };

// A copy of one controller's status, taken under its poller's lock; the one
// picture of a controller that the window, the service line, the status page and
// the broker show.
struct ControllerStatus {
  int32_t nad = 0;
  ControllerState state = ControllerState::kUnknown;
  // The connection's last error text; kept after a later success.
  std::string last_error;
  // Wall-clock time of the last job the controller answered; the epoch for never.
  std::chrono::system_clock::time_point last_good_answer{};
  // Of the last request answered; -1 before the first.
  int64_t round_trip_us = -1;
  int64_t reads = 0;        // jobs answered
  int64_t read_errors = 0;  // jobs that failed, were answered past the cycle's deadline
                            // or were given up while the controller was down
  // Below 0 where the pool does not count them.
  int64_t skipped_jobs = 0;  // jobs not given because the poller was still busy
  int64_t exchanges = 0;     // answers that came in, probes and retries included
  // The load's tags of this controller that find no variable in its program, as the
  // program log names them (a tag text once). Found at the first download of the
  // program in this load and again whenever the controller has another program.
  std::vector<std::string> unbound_tags;
  // Counts the times unbound_tags was found; 0 before the first.
  int64_t tag_checks = 0;
};

struct ControllerSettings {
  std::string password;
  // A local adapter (an interface name such as lo); empty for every adapter.
  std::string adapter;
  // Folder of the protocol trace "q-link.log" (written only when tracing is on).
  std::string trace_folder;
};

// Told how a read outside the load's lists came out: whether the controller answered,
// and per tag its value or nothing when it stayed unread.
using ReadDone = std::function<void(bool answered, std::vector<std::optional<Variant>> values)>;

// A job for one controller's poller. Tag lists are fixed at load time (AddTagList);
// a job names one of them.
struct ControllerJob {
  enum class Kind : uint8_t {
    kRead,          // write what the list's tags ask to write, read them all
    kResetTrigger,  // write 0 to tag `tag` of the list (an AutoReset acknowledgement)
    kReadOnce       // read `tags`, which belong to no list; tell `done`, not the results
  };
  Kind kind = Kind::kRead;
  int list = 0;
  int tag = -1;
  uint64_t ticket = 0;                       // the caller's, handed back with the result
  std::shared_ptr<TagGroup> tags = nullptr;  // kReadOnce
  ReadDone done = nullptr;                   // kReadOnce
};

struct ControllerResult {
  int32_t nad = 0;
  uint64_t ticket = 0;
  ControllerJob::Kind kind = ControllerJob::Kind::kRead;
  // kRead: per tag of the list, its value, or nothing when it stayed unread.
  std::vector<std::optional<Variant>> values;
  bool ok = false;  // the controller answered the job
};

class ControllerPool {
 public:
  virtual ~ControllerPool() = default;

  // Stops every poller (waits in progress cancelled at once, threads joined) and
  // forgets them and their tag lists.
  virtual void Clear() = 0;
  virtual bool HasController(int32_t nad) const = 0;
  virtual void AddController(int32_t nad, const ControllerSettings& settings) = 0;
  // Hands a list of tags of this controller to its poller for as long as this load
  // lasts; the caller keeps no reference to them. Returns the list's number.
  virtual int AddTagList(int32_t nad, TagGroup& tags) = 0;
  // After the load: the pollers begin their work.
  virtual void Start() = 0;

  // Main thread. Every job posted gives exactly one result.
  virtual void Post(int32_t nad, const ControllerJob& job) = 0;
  // Main thread: takes one waiting result; false when none waits.
  virtual bool TakeResult(ControllerResult& result) = 0;
  // A descriptor that is readable while results wait; -1 when results are ready as
  // soon as Post returns.
  virtual int ResultHandle() const = 0;

  // The cycle's verdicts on a controller: its answer came past the deadline, or a
  // job was not given because its poller was still busy.
  virtual void NoteLate(int32_t nad) = 0;
  virtual void NoteSkipped(int32_t nad) = 0;

  // One entry per controller, in the order added. Any thread.
  virtual std::vector<ControllerStatus> Status() const = 0;

  // Any thread: reads tags outside the load's lists (a request string from outside)
  // through the controller's poller, between the cycle's jobs; nothing is written.
  // `done` is called exactly once, on whichever thread finishes the read. False, and
  // `done` not called, when no poller of this load serves the controller (none is
  // made for it).
  virtual bool ReadOnce(int32_t /*nad*/, std::shared_ptr<TagGroup> /*tags*/, ReadDone /*done*/) {
    return false;
  }
};
