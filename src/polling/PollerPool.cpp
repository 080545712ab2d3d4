#include "polling/PollerPool.h"

#include "net/EthernetAdapter.h"

PollerPool::~PollerPool() {
  Clear();
}

void PollerPool::Clear() {
  std::vector<std::unique_ptr<ControllerPoller>> old;
  {
    std::lock_guard lock(mutex_);
    old.swap(pollers_);
    unbound_status_.clear();
  }
  // All of them are told first, so that their waits end side by side.
  for (const auto& poller : old) poller->RequestStop();
  for (const auto& poller : old) poller->Stop();
  old.clear();
  results_.Clear();
}

bool PollerPool::HasController(int32_t nad) const {
  std::lock_guard lock(mutex_);
  for (const ControllerStatus& status : unbound_status_) {
    if (status.nad == nad) return true;
  }
  for (const auto& poller : pollers_) {
    if (poller->Nad() == nad) return true;
  }
  return false;
}

void PollerPool::AddController(int32_t nad, const ControllerSettings& settings) {
  if (!settings.adapter.empty()) {
    std::string ip, mask, name, gateway, query_error;
    // When the system could not be asked, the adapter may well be there: the connection
    // looks again at its socket init and names the system's reason if that fails too.
    if (!FindAdapterByID(settings.adapter, ip, mask, name, gateway, &query_error) &&
        query_error.empty()) {
      // A connection whose adapter is unknown would fall back to broadcasting on every
      // adapter; the configuration asked for one, so it gets none. Its tags stay unread
      // until a reload finds the adapter.
      std::lock_guard lock(mutex_);
      ControllerStatus status;
      status.nad = nad;
      status.state = ControllerState::kDown;
      status.last_error = "Network adapter " + settings.adapter + " not found!";
      unbound_status_.push_back(status);
      return;
    }
  }
  ControllerSettings own = settings;
  if (own.trace_folder.empty()) own.trace_folder = trace_folder_;
  auto poller = std::make_unique<ControllerPoller>(nad, own, results_);
  if (setup_) setup_(*poller);
  std::lock_guard lock(mutex_);
  pollers_.push_back(std::move(poller));
}

ControllerPoller* PollerPool::Poller(int32_t nad) {
  std::lock_guard lock(mutex_);
  for (const auto& poller : pollers_) {
    if (poller->Nad() == nad) return poller.get();
  }
  return nullptr;
}

int PollerPool::AddTagList(int32_t nad, TagGroup& tags) {
  if (ControllerPoller* poller = Poller(nad)) return poller->AddTagList(tags);
  return -1;
}

void PollerPool::Start() {
  std::lock_guard lock(mutex_);
  for (const auto& poller : pollers_) poller->Start();
}

void PollerPool::Post(int32_t nad, const ControllerJob& job) {
  if (ControllerPoller* poller = Poller(nad)) {
    poller->Post(job);
    return;
  }
  ControllerResult result;
  result.nad = nad;
  result.ticket = job.ticket;
  result.kind = job.kind;
  result.ok = false;
  results_.Push(std::move(result));
  std::lock_guard lock(mutex_);
  for (ControllerStatus& status : unbound_status_) {
    if (status.nad == nad) ++status.read_errors;
  }
}

bool PollerPool::TakeResult(ControllerResult& result) {
  return results_.Take(result);
}

void PollerPool::NoteLate(int32_t nad) {
  if (ControllerPoller* poller = Poller(nad)) poller->NoteLate();
}

void PollerPool::NoteSkipped(int32_t nad) {
  if (ControllerPoller* poller = Poller(nad)) poller->NoteSkipped();
}

std::vector<ControllerStatus> PollerPool::Status() const {
  std::lock_guard lock(mutex_);
  std::vector<ControllerStatus> result;
  result.reserve(pollers_.size() + unbound_status_.size());
  for (const auto& poller : pollers_) result.push_back(poller->Status());
  for (const ControllerStatus& status : unbound_status_) result.push_back(status);
  return result;
}

bool PollerPool::ReadOnce(int32_t nad, std::shared_ptr<TagGroup> tags, ReadDone done) {
  ControllerJob job;
  job.kind = ControllerJob::Kind::kReadOnce;
  job.tags = std::move(tags);
  job.done = std::move(done);
  std::lock_guard lock(mutex_);
  // Posted under the lock: a Clear on the main thread takes the pollers out under it
  // first, so the poller cannot be stopped and freed between the lookup and the post.
  for (const auto& poller : pollers_) {
    if (poller->Nad() == nad) {
      poller->Post(job);
      return true;
    }
  }
  return false;
}
