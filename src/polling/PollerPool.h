#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "polling/ControllerPoller.h"
#include "polling/ControllerPool.h"
#include "polling/ResultQueue.h"

// The controllers of one load of the configuration: a poller thread per controller,
// all finishing into one result queue.
class PollerPool : public ControllerPool {
 public:
  // trace_folder receives the protocol trace "q-link.log" of every controller whose
  // settings name no folder of their own.
  explicit PollerPool(std::string trace_folder = {}) : trace_folder_(std::move(trace_folder)) {}
  ~PollerPool() override;

  void Clear() override;
  bool HasController(int32_t nad) const override;
  void AddController(int32_t nad, const ControllerSettings& settings) override;
  int AddTagList(int32_t nad, TagGroup& tags) override;
  void Start() override;
  void Post(int32_t nad, const ControllerJob& job) override;
  bool TakeResult(ControllerResult& result) override;
  int ResultHandle() const override { return results_.Handle(); }
  void NoteLate(int32_t nad) override;
  void NoteSkipped(int32_t nad) override;
  std::vector<ControllerStatus> Status() const override;
  bool ReadOnce(int32_t nad, std::shared_ptr<TagGroup> tags, ReadDone done) override;

  // Before Start: a controller's poller, for the settings of its connection.
  ControllerPoller* Poller(int32_t nad);
  // Run for every poller as it is made (tests and benchmarks: the controllers' port,
  // wait times).
  void SetPollerSetup(std::function<void(ControllerPoller&)> setup) { setup_ = std::move(setup); }

 private:
  const std::string trace_folder_;
  std::function<void(ControllerPoller&)> setup_;
  ResultQueue results_;
  // Guards the poller list against Status on another thread; the pollers themselves
  // are only added and removed on the main thread.
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<ControllerPoller>> pollers_;
  // Controllers left without poller because their adapter is not in the system, with
  // the text the program log gets for them; their jobs fail at once.
  std::vector<ControllerStatus> unbound_status_;
};
