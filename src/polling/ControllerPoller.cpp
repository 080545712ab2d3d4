#include "polling/ControllerPoller.h"

#include <algorithm>
#include <exception>
#include <unordered_set>
#include <utility>

#include "model/Time.h"
#include "polling/VariableLookup.h"

namespace {

bool Answered(ConnectionState state) {
  // A job that read its tags leaves the connection running or due for its program date
  // check; one that met an error leaves it at the socket step (or at the allocation
  // download when the allocation text could not be read).
  return state == kStateRun || state == kStateCheckDate;
}

}  // namespace

ControllerPoller::ControllerPoller(int32_t nad, const ControllerSettings& settings,
                                   ResultQueue& results)
    : nad_(nad), results_(results), connection_(std::make_unique<ControllerConnection>(nad)) {
  connection_->SetPassword(settings.password);
  if (!settings.adapter.empty()) connection_->SetEthAdapterID(settings.adapter);
  if (!settings.trace_folder.empty()) connection_->Client().SetTraceFolder(settings.trace_folder);
  connection_->Client().SetOnSend([this] { OnRequestSent(); });
  connection_->Client().SetOnReceive([this] { OnDatagramReceived(); });
  status_.nad = nad;
}

ControllerPoller::~ControllerPoller() {
  Stop();
  // The listener thread reports to this object; it ends with the socket.
  connection_->Client().Close();
}

int ControllerPoller::AddTagList(TagGroup& tags) {
  auto list = std::make_unique<TagGroup>();
  for (const TagPtr& tag : tags) list->Add(tag);
  lists_.push_back(std::move(list));
  return static_cast<int>(lists_.size()) - 1;
}

void ControllerPoller::Start() {
  {
    std::lock_guard lock(mutex_);
    down_ = true;
    down_since_ = next_probe_ = Clock::now();
  }
  thread_ = std::thread([this] { Run(); });
}

void ControllerPoller::Post(const ControllerJob& job) {
  {
    std::lock_guard lock(mutex_);
    if (!down_ && !stopping_) {
      jobs_.push_back(job);
      wake_.notify_one();
      return;
    }
  }
  Answer(job, false, {});
}

void ControllerPoller::RequestStop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
}

void ControllerPoller::Stop() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  if (!thread_.joinable()) return;
  bool writes_pending = writing_;
  for (const ControllerJob& job : jobs_) {
    if (job.kind == ControllerJob::Kind::kResetTrigger) writes_pending = true;
  }
  const Clock::time_point give_up =
      Clock::now() + (writes_pending ? timing_.write_grace : std::chrono::milliseconds(0));
  while (!finished_) {
    if (Clock::now() >= give_up) {
      // A wait may begin right after a cancel (the next attempt, the next step), so the
      // cancel is repeated until the thread has seen that it is to end.
      lock.unlock();
      connection_->Client().CancelAll();
      lock.lock();
    }
    wake_.wait_for(lock, std::chrono::milliseconds(1));
  }
  lock.unlock();
  thread_.join();
}

void ControllerPoller::Run() {
  for (;;) {
    ControllerJob job;
    bool have_job = false;
    bool down = false;
    // Reads for callers outside the cycle, who wait for their answer.
    std::vector<ControllerJob> dropped;
    {
      std::unique_lock lock(mutex_);
      for (;;) {
        if (stopping_) {
          // Reads are of no use any more; acknowledgements still go out, unless the
          // controller is down.
          for (ControllerJob& j : jobs_) {
            if (j.kind == ControllerJob::Kind::kReadOnce) dropped.push_back(std::move(j));
          }
          std::erase_if(jobs_, [](const ControllerJob& j) {
            return j.kind != ControllerJob::Kind::kResetTrigger;
          });
          if (jobs_.empty() || down_) {
            finished_ = true;
            break;
          }
        }
        if (!jobs_.empty()) {
          // The cycle's jobs, in their order, go before reads from outside, which
          // only fill the gaps: a client asking fast cannot make a row late.
          auto next = std::find_if(jobs_.begin(), jobs_.end(), [](const ControllerJob& j) {
            return j.kind != ControllerJob::Kind::kReadOnce;
          });
          if (next == jobs_.end()) next = jobs_.begin();
          job = std::move(*next);
          jobs_.erase(next);
          have_job = true;
          down = down_;
          writing_ = job.kind == ControllerJob::Kind::kResetTrigger;
          break;
        }
        if (down_) {
          if (Clock::now() >= next_probe_) break;
          wake_.wait_until(lock, next_probe_);
        } else {
          wake_.wait(lock);
        }
      }
    }
    for (const ControllerJob& j : dropped) Answer(j, false, {});
    if (finished_) {
      // Stop may return, and this object go, as soon as it sees finished_.
      std::lock_guard lock(mutex_);
      wake_.notify_all();
      return;
    }
    if (!have_job) {
      Probe();
    } else if (down) {
      Answer(job, false, {});
    } else {
      RunJob(job);
    }
    std::lock_guard lock(mutex_);
    writing_ = false;
  }
}

TagGroup* ControllerPoller::ListOf(const ControllerJob& job) const {
  if (job.kind == ControllerJob::Kind::kReadOnce) return job.tags.get();
  return job.list >= 0 && job.list < static_cast<int>(lists_.size()) ? lists_[job.list].get()
                                                                     : nullptr;
}

void ControllerPoller::RunJob(const ControllerJob& job) {
  TagGroup* list = ListOf(job);
  if (list == nullptr) {
    Answer(job, false, {});
    return;
  }
  if (job.kind == ControllerJob::Kind::kResetTrigger) {
    const TagPtr trigger = list->GetItem(job.tag);
    if (!trigger || !trigger->Variable()) {
      Answer(job, false, {});
      return;
    }
    trigger->Variable()->ValueForPLC(Variant(uint8_t{0}));
    trigger->SetWriteReq(true);
  }
  // Only the requests within one job are a turnaround; the gap between jobs is the cycle's.
  last_send_ns_ = 0;
  bool ok = false;
  try {
    connection_->Update(*list);
    ok = Answered(connection_->ProgramState());
  } catch (const std::exception& e) {
    // An allocation text that cannot be read; the next job downloads it again.
    connection_->NoteRaisedError(e.what());
    list->ClearVariableReferencesByNAD(nad_);
  }
  if (connection_->AllocationLoads() != checked_loads_) CheckTags();
  std::vector<std::optional<Variant>> values;
  if (job.kind != ControllerJob::Kind::kResetTrigger) {
    values.reserve(static_cast<size_t>(list->Count()));
    for (const TagPtr& tag : *list) {
      if (tag && tag->Variable()) {
        values.emplace_back(tag->Variable()->Value());
      } else {
        values.emplace_back();
      }
    }
  }
  {
    std::lock_guard lock(status_mutex_);
    status_.last_error = connection_->ErrorText();
    if (ok) {
      status_.state = ControllerState::kRunning;
      status_.last_good_answer = std::chrono::system_clock::now();
    }
  }
  if (!ok) GoDown(Clock::now());
  Answer(job, ok, std::move(values));
}

void ControllerPoller::CheckTags() {
  checked_loads_ = connection_->AllocationLoads();
  // A socket opened again downloads the same program again; its tags were told.
  std::string program = connection_->ProgramDate();
  if (program == checked_program_) return;
  checked_program_ = std::move(program);
  const VariableLookup lookup(connection_->VariableList());
  std::vector<std::string> unbound;
  std::unordered_set<std::string> named;
  for (const auto& list : lists_) {
    for (const TagPtr& tag : *list) {
      if (!tag || tag->NAD() != nad_) continue;
      std::string text = UnboundTagText(*tag, nad_, lookup.Find(*tag));
      // A tag in several groups is named once.
      if (!text.empty() && named.insert(text).second) unbound.push_back(std::move(text));
    }
  }
  std::lock_guard lock(status_mutex_);
  status_.unbound_tags = std::move(unbound);
  ++status_.tag_checks;
}

void ControllerPoller::GoDown(Clock::time_point now) {
  {
    std::lock_guard lock(status_mutex_);
    status_.state = ControllerState::kDown;
  }
  std::lock_guard lock(mutex_);
  if (!down_) down_since_ = now;
  down_ = true;
  next_probe_ = now + timing_.probe_interval;
}

void ControllerPoller::Probe() {
  const Clock::time_point start = Clock::now();
  std::string failure = connection_->PingOnce();
  if (failure.empty()) {
    // The next job runs the connection's whole sequence from the socket on.
    std::lock_guard lock(mutex_);
    down_ = false;
    return;
  }
  {
    std::lock_guard lock(status_mutex_);
    status_.state = ControllerState::kDown;
    status_.last_error = std::move(failure);
  }
  std::lock_guard lock(mutex_);
  const bool slow = start - down_since_ >= timing_.slow_after;
  next_probe_ = start + (slow ? timing_.slow_probe_interval : timing_.probe_interval);
}

void ControllerPoller::Answer(const ControllerJob& job, bool ok,
                              std::vector<std::optional<Variant>> values) {
  if (job.kind != ControllerJob::Kind::kResetTrigger && values.empty()) {
    if (const TagGroup* list = ListOf(job)) values.resize(static_cast<size_t>(list->Count()));
  }
  if (job.kind == ControllerJob::Kind::kReadOnce) {
    // Not the cycle's: its counters and results stay as they are.
    if (job.done) job.done(ok, std::move(values));
    return;
  }
  {
    std::lock_guard lock(status_mutex_);
    if (ok) {
      ++status_.reads;
    } else {
      ++status_.read_errors;
    }
  }
  ControllerResult result;
  result.nad = nad_;
  result.ticket = job.ticket;
  result.kind = job.kind;
  result.values = std::move(values);
  result.ok = ok;
  results_.Push(std::move(result));
}

ControllerStatus ControllerPoller::Status() const {
  std::lock_guard lock(status_mutex_);
  ControllerStatus copy = status_;
  copy.round_trip_us = round_trip_us_.load(std::memory_order_relaxed);
  copy.exchanges = static_cast<int64_t>(exchanges_.load(std::memory_order_relaxed));
  return copy;
}

void ControllerPoller::NoteLate() {
  std::lock_guard lock(status_mutex_);
  ++status_.read_errors;
}

void ControllerPoller::NoteSkipped() {
  std::lock_guard lock(status_mutex_);
  ++status_.skipped_jobs;
}

void ControllerPoller::OnRequestSent() {
  const int64_t now = MonotonicNanoseconds();
  const int64_t received = received_ns_.load(std::memory_order_acquire);
  if (turnaround_observer_ && received > last_send_ns_ && last_send_ns_ != 0) {
    turnaround_observer_(std::chrono::nanoseconds(now - received));
  }
  last_send_ns_ = now;
  sent_ns_.store(now, std::memory_order_release);
}

void ControllerPoller::OnDatagramReceived() {
  const int64_t now = MonotonicNanoseconds();
  received_ns_.store(now, std::memory_order_release);
  exchanges_.fetch_add(1, std::memory_order_relaxed);
  const int64_t sent = sent_ns_.load(std::memory_order_acquire);
  if (sent != 0) round_trip_us_.store((now - sent) / 1000, std::memory_order_relaxed);
}
