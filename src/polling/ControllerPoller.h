#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "polling/ControllerConnection.h"
#include "polling/ControllerPool.h"
#include "polling/ResultQueue.h"

// One controller served on its own thread: the poller owns the controller's connection
// (state machine, socket, variable list) and the tag lists of the current load, and runs
// the jobs it is given one after the other. A controller that does not answer is marked
// down: its jobs are then answered at once with every tag unread, and the poller probes
// it in the background with a single ping until it answers again.
class ControllerPoller {
 public:
  using Clock = std::chrono::steady_clock;

  struct Timing {
    // Between probes while the controller has been down for less than `slow_after`.
    std::chrono::milliseconds probe_interval{1000};
    std::chrono::milliseconds slow_after{60000};
    std::chrono::milliseconds slow_probe_interval{5000};
    // How long Stop lets queued acknowledgements go out before it cancels every wait.
    std::chrono::milliseconds write_grace{300};
  };

  ControllerPoller(int32_t nad, const ControllerSettings& settings, ResultQueue& results);
  ~ControllerPoller();
  ControllerPoller(const ControllerPoller&) = delete;
  ControllerPoller& operator=(const ControllerPoller&) = delete;

  int32_t Nad() const { return nad_; }

  // Before Start. Takes the tags over; returns the list's number.
  int AddTagList(TagGroup& tags);
  // Before Start: the connection, for its settings (address, wait time, retries).
  ControllerConnection& Connection() { return *connection_; }
  void SetTiming(const Timing& timing) { timing_ = timing; }
  // Before Start: told, on the poller's thread, the time from an answer's arrival at
  // the socket to the next request leaving it, within one job.
  void SetTurnaroundObserver(std::function<void(std::chrono::nanoseconds)> observer) {
    turnaround_observer_ = std::move(observer);
  }

  // Starts the thread; the first thing it does is a probe.
  void Start();
  // Queues a job; a controller that is down gets its answer at once.
  void Post(const ControllerJob& job);
  // Tells the thread to end, without waiting; Stop then waits.
  void RequestStop();
  // Ends the thread and returns once it has: waits in progress are cancelled at once,
  // queued acknowledgements get Timing::write_grace to go out, reads are dropped.
  void Stop();

  ControllerStatus Status() const;
  void NoteLate();
  void NoteSkipped();

 private:
  void Run();
  // The tags a job reads: its own for a read outside the lists, else its list's.
  TagGroup* ListOf(const ControllerJob& job) const;
  void RunJob(const ControllerJob& job);
  void Probe();
  void Answer(const ControllerJob& job, bool ok, std::vector<std::optional<Variant>> values);
  void GoDown(Clock::time_point now);
  // After a download of the controller's program: the tags of the lists that find no
  // variable in it, told in the status unless the program is the one checked before.
  void CheckTags();
  void OnRequestSent();
  void OnDatagramReceived();

  const int32_t nad_;
  ResultQueue& results_;
  std::unique_ptr<ControllerConnection> connection_;
  std::vector<std::unique_ptr<TagGroup>> lists_;
  Timing timing_;
  std::function<void(std::chrono::nanoseconds)> turnaround_observer_;
  std::thread thread_;

  // Guards the job queue and the fields down to finished_.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<ControllerJob> jobs_;
  bool stopping_ = false;
  bool finished_ = false;
  bool writing_ = false;  // an acknowledgement is being written
  bool down_ = true;      // until the first probe answers
  Clock::time_point down_since_{};
  Clock::time_point next_probe_{};

  mutable std::mutex status_mutex_;
  ControllerStatus status_;

  // Stamps of the exchanges, for the round-trip time; the receive stamp is set on the
  // socket's listener thread.
  std::atomic<int64_t> sent_ns_{0};
  std::atomic<int64_t> received_ns_{0};
  std::atomic<int64_t> round_trip_us_{-1};
  std::atomic<uint64_t> exchanges_{0};
  int64_t last_send_ns_ = 0;  // poller thread only
  // Poller thread only: the download and the program the tags were last checked against.
  int64_t checked_loads_ = 0;
  std::optional<std::string> checked_program_;
};
