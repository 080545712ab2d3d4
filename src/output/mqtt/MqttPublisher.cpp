/*
 * Sends rows to an MQTT broker by way of a spool. Write appends a row to the spool as JSON and
 * wakes the publisher's own thread, where Run connects, publishes from the spool and tells it
 * which rows the broker has acknowledged. The mosquitto client and its callbacks are used on that
 * thread; controller states cross over under states_mutex_. When a connection ends, the window of
 * rows in flight is emptied, and the next connection goes back in the spool to send them again.
 */
#include "output/mqtt/MqttPublisher.h"

#include <mosquitto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "output/JsonText.h"
#include "output/mqtt/RowJson.h"

namespace {

using Clock = std::chrono::steady_clock;

// Rows published but not yet acknowledged; enough to keep a local broker busy,
// few enough that a reconnect sends little twice.
constexpr size_t kWindow = 500;
// Spacing of the syncs in Run; those in Close and StopCleanly do not wait for it.
constexpr auto kSyncEvery = std::chrono::seconds(1);
constexpr int kKeepAliveSeconds = 30;
// MQTT 3.1.1 gives no reason when the broker ends a connection. One that ends
// soon after it was accepted, three times in a row while the broker accepts
// every new one, is another client connecting with our ClientID: the broker
// keeps the newest connection of a client id. A broker restart ends one.
constexpr int kTakeoversToName = 3;

// The library's set-up is not thread-safe. The initializer of a local static runs once per
// process, even when two threads make publishers at the same time.
void InitLibrary() {
  static const int kOnce = [] {
    mosquitto_lib_init();
    return 0;
  }();
  (void)kOnce;
}

std::string ErrorText(int rc) {
  // This code only says that a system call failed; the cause is in errno, so the text must be made
  // before another call changes it.
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
  return mosquitto_strerror(rc);
}

// The broker closed or reset the connection (not a failure on our side).
bool ClosedByBroker(int rc, int error) {
  return rc == MOSQ_ERR_CONN_LOST ||
         (rc == MOSQ_ERR_ERRNO && (error == ECONNRESET || error == EPIPE));
}

// Whole seconds, rounded down: 1500 ms gives "1 s", while 999 ms stays "999 ms".
std::string Seconds(std::chrono::milliseconds ms) {
  const auto s = ms.count() / 1000;
  return s >= 1 ? std::to_string(s) + " s" : std::to_string(ms.count()) + " ms";
}

}  // namespace

// Rows handed to the library whose acknowledgement has not yet been passed to the spool. An
// acknowledgement out of order only marks its entry; entries leave from the front, so the spool
// can be told a single number up to which everything has arrived.
struct MqttPublisher::InFlight {
  struct Entry {
    uint64_t seq;
    bool acked;
  };
  std::deque<Entry> order;                   // publish order, which is seq order
  std::unordered_map<int, uint64_t> by_mid;  // mid -> seq
  int early_mid = -1;                        // acknowledged inside mosquitto_publish (QoS 0)

  void Clear() {
    order.clear();
    by_mid.clear();
    early_mid = -1;
  }
};

MqttPublisher::MqttPublisher(MqttSettings settings, std::string spool_folder, ProgramLog& log)
    : MqttPublisher(std::move(settings), std::move(spool_folder), log, Timing{}) {}

MqttPublisher::MqttPublisher(MqttSettings settings, std::string spool_folder, ProgramLog& log,
                             Timing timing)
    : settings_(std::move(settings)),
      rows_topic_(settings_.topic + "/rows"),
      status_topic_(settings_.topic + "/status"),
      log_(log),
      timing_(timing),
      spool_(std::move(spool_folder), settings_.spool_max_bytes, log_,
             settings_.spool_min_free_bytes),
      inflight_(std::make_unique<InFlight>()) {
  InitLibrary();
  if (!spool_.Ok()) log_.Write(spool_.Error() + "; rows are not published", Severity::kWarning);
  // Nonblocking, so draining it returns at once when nobody has written to it.
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Started last, because Run uses the members set up above.
  thread_ = std::thread([this] { Run(); });
}

MqttPublisher::~MqttPublisher() {
  // Set before the wake, so the loop sees it when it comes round. The descriptor is closed after
  // the join, since the thread polls it until then.
  stop_ = true;
  Wake();
  if (thread_.joinable()) thread_.join();
  if (wake_fd_ >= 0) close(wake_fd_);
}

void MqttPublisher::Open(std::shared_ptr<const RowColumns> /*columns*/) {}

// Syncs the spool only; the thread and its connection go on until the destructor.
void MqttPublisher::Close() {
  spool_.Sync();
}

// A row counts as written once the spool has it, whether or not a broker is connected. Its number
// goes into the JSON before Append stores it, and json_ is shared between calls, so two threads
// must not call this at the same time.
bool MqttPublisher::Write(const Row& row) {
  if (!spool_.Ok()) return false;
  json_.clear();
  AppendRowJson(json_, row, spool_.NextSeq());
  if (spool_.Append(json_) == 0) return false;
  Wake();
  return true;
}

// Keeps the latest message of each nad, such as {"state":"failed","error":"timeout"}, and queues
// it for Run. A repeat of the same message is not queued; of two changes before the next publish,
// only the later one goes out.
void MqttPublisher::SetControllerState(int32_t nad, const std::string& state,
                                       const std::string& error) {
  std::string message = "{\"state\":";
  AppendJsonString(message, state);
  if (!error.empty()) {
    message += ",\"error\":";
    AppendJsonString(message, error);
  }
  message += '}';
  {
    std::lock_guard lock(states_mutex_);
    auto& current = states_[nad];
    if (current == message) return;
    current = message;
    states_unsent_[nad] = message;
  }
  Wake();
}

MqttCounters MqttPublisher::Counters() const {
  const RowSpool::Counters s = spool_.GetCounters();
  MqttCounters c;
  c.rows_spooled = s.rows_appended;
  c.rows_dropped = s.rows_dropped;
  c.rows_pending = s.rows_pending;
  c.spool_bytes = s.bytes;
  c.rows_sent = rows_sent_.load();
  c.connects = connects_.load();
  c.connected = connected_flag_.load();
  return c;
}

// Writes add up in the eventfd and one read clears them, so a burst of rows may wake the loop just
// once.
void MqttPublisher::Wake() {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] const auto n = write(wake_fd_, &one, sizeof one);
}

void MqttPublisher::WaitForWork(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  pollfd fd{wake_fd_, POLLIN, 0};
  // Waits at most a second even when the next attempt is further off, so that Run gets back to its
  // regular sync. A time already past gives 0, and poll returns at once.
  poll(&fd, 1, static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1000)));
  uint64_t drained;
  [[maybe_unused]] const auto n = read(wake_fd_, &drained, sizeof drained);
}

// Tells a repeated trouble once: a broker that stays away gives the same text at each attempt and
// a single log line. Clearing last_error_ lets the same text be told again.
void MqttPublisher::ReportError(const std::string& text) {
  if (text == last_error_) return;
  last_error_ = text;
  log_.Write(text, Severity::kWarning);
}

// True means only that the attempt is under way; the broker's answer comes later through
// OnConnect. On false, mosq_ is null, which Run takes as the sign to try again.
bool MqttPublisher::StartConnect() {
  // A clean session: the broker keeps nothing from the last connection, and the spool decides what
  // is sent again.
  mosq_ = mosquitto_new(settings_.client_id.c_str(), true, this);
  if (mosq_ == nullptr) {
    ReportError("MQTT: no client could be made: " + std::string(std::strerror(errno)));
    return false;
  }
  mosquitto_connect_callback_set(mosq_, [](mosquitto*, void* self, int rc) {
    static_cast<MqttPublisher*>(self)->OnConnect(rc);
  });
  mosquitto_disconnect_callback_set(mosq_, [](mosquitto*, void* self, int rc) {
    static_cast<MqttPublisher*>(self)->OnDisconnect(rc);
  });
  mosquitto_publish_callback_set(mosq_, [](mosquitto*, void* self, int mid) {
    static_cast<MqttPublisher*>(self)->OnPublish(mid);
  });
  mosquitto_log_callback_set(mosq_, [](mosquitto*, void* self, int level, const char* text) {
    static_cast<MqttPublisher*>(self)->OnLog(level, text);
  });
  // Rows are counted against our own window; the library should not hold any back.
  mosquitto_max_inflight_messages_set(mosq_, 0);

  // The will must be set before connecting. The broker publishes it when the connection ends
  // without a proper disconnect, so a crash also shows as offline.
  int rc = mosquitto_will_set(mosq_, status_topic_.c_str(), 7, "offline", settings_.qos, true);
  if (rc == MOSQ_ERR_SUCCESS && !settings_.username.empty()) {
    rc = mosquitto_username_pw_set(
        mosq_, settings_.username.c_str(),
        settings_.password.empty() ? nullptr : settings_.password.c_str());
  }
  if (rc == MOSQ_ERR_SUCCESS && !settings_.ca_file.empty()) {
    rc = mosquitto_tls_set(mosq_, settings_.ca_file.c_str(), nullptr,
                           settings_.cert_file.empty() ? nullptr : settings_.cert_file.c_str(),
                           settings_.key_file.empty() ? nullptr : settings_.key_file.c_str(),
                           nullptr);
    // The 1 demands that the broker's certificate is verified.
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(mosq_, 1, nullptr, nullptr);
  }
  // Emptied before the attempt, because OnLog keeps the first error it gets and that one should
  // belong to this connection.
  last_tls_log_.clear();
  if (rc == MOSQ_ERR_SUCCESS) {
    rc = mosquitto_connect_async(mosq_, settings_.host.c_str(), settings_.port, kKeepAliveSeconds);
  }
  connect_started_ = Clock::now();
  connack_seen_ = false;
  connected_ = false;
  dropped_ = false;
  if (rc != MOSQ_ERR_SUCCESS) {
    std::string why = !last_tls_log_.empty() ? last_tls_log_ : ErrorText(rc);
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    drop_reason_ = why;
    return false;
  }
  return true;
}

void MqttPublisher::OnLog(int level, const char* text) {
  // The library tells why a TLS handshake failed only here.
  if ((level & MOSQ_LOG_ERR) != 0 && text != nullptr && last_tls_log_.empty()) {
    last_tls_log_ = text;
  }
}

void MqttPublisher::OnConnect(int rc) {
  connack_seen_ = true;
  if (rc != 0) {
    DropConnection("the broker refused the connection: " +
                   std::string(mosquitto_connack_string(rc)));
    return;
  }
  connected_ = true;
  connected_flag_ = true;
  connected_at_ = Clock::now();
  ++connects_;
  // While another client takes our ClientID, each reconnect ends its
  // connection: the back-off goes on growing so that the two calm down.
  if (takeovers_ == 0) backoff_ = timing_.reconnect_first;
  // Message ids belong to the connection that ended, so an old entry could be matched with a new
  // row's id.
  inflight_->Clear();
  // Rows appended from now on go out as they come; the older ones waited.
  live_from_seq_ = spool_.NextSeq();
  // Rows published earlier but not acknowledged are still in the spool; going back makes ReadNext
  // give them again.
  spool_.Rewind();
  last_error_.clear();
  const RowSpool::Counters c = spool_.GetCounters();
  // Once the takeover warning is out, connections come and go in quick turn, and a line for each
  // would fill the log.
  if (!takeover_named_) {
    log_.Write("MQTT: connected to " + settings_.host + ":" + std::to_string(settings_.port) +
                   " as " + settings_.client_id + "; " + std::to_string(c.rows_pending) +
                   " rows waiting in the spool",
               Severity::kInfo);
  }
  // Published from the loop: the library holds its own locks around callbacks.
  online_unsent_ = true;
  std::lock_guard lock(states_mutex_);
  // All known states are queued, not just changed ones, as a message published shortly before the
  // last connection ended may not have arrived.
  states_unsent_ = states_;
}

void MqttPublisher::OnDisconnect(int rc) {
  // A disconnect that was asked for comes with rc 0 and is no loss.
  if (rc != 0 && !dropped_) {
    const int error = errno;
    DropConnection(
        connected_ ? "the connection to the broker was lost: " + ErrorText(rc) : ErrorText(rc),
        connected_ && ClosedByBroker(rc, error));
  }
}

void MqttPublisher::OnPublish(int mid) {
  InFlight& f = *inflight_;
  const auto it = f.by_mid.find(mid);
  // The id is unknown when this runs inside mosquitto_publish, before Pump could enter it, or when
  // it belongs to a status or state message. It is left in early_mid for Pump and StopCleanly to
  // compare.
  if (it == f.by_mid.end()) {
    f.early_mid = mid;
    return;
  }
  const uint64_t seq = it->second;
  f.by_mid.erase(it);
  // Rows go out in seq order, so the window is sorted.
  const auto e = std::lower_bound(f.order.begin(), f.order.end(), seq,
                                  [](const auto& entry, uint64_t s) { return entry.seq < s; });
  if (e != f.order.end() && e->seq == seq) e->acked = true;
  uint64_t through = 0;
  uint64_t count = 0;
  // With 10, 11 and 12 in flight, an acknowledgement of 11 only marks it. That of 10 then removes
  // both, and the spool gets AckThrough(11) with 2 rows counted as sent.
  while (!f.order.empty() && f.order.front().acked) {
    through = f.order.front().seq;
    f.order.pop_front();
    ++count;
  }
  if (count > 0) {
    spool_.AckThrough(through);
    rows_sent_ += count;
  }
}

// Only records the end: a callback must not destroy the client it runs in, so Run does that after
// the library call has returned. The first reason is kept, as later errors tend to follow from it.
void MqttPublisher::DropConnection(const std::string& reason, bool by_broker) {
  if (dropped_) return;
  dropped_ = true;
  dropped_by_broker_ = by_broker;
  drop_reason_ = reason;
}

void MqttPublisher::ForgetTakeovers() {
  takeovers_ = 0;
  takeover_named_ = false;
}

// Looks at a connection the broker had accepted. One that held for the settled time, or ended for
// another cause, resets the count; short ones ended by the broker add up, and the third in a row
// is named in the log, once.
void MqttPublisher::NoteConnectionEnd() {
  if (!dropped_by_broker_ || Clock::now() - connected_at_ >= timing_.settled) {
    ForgetTakeovers();
    return;
  }
  if (++takeovers_ < kTakeoversToName || takeover_named_) return;
  takeover_named_ = true;
  log_.Write("MQTT: another client with ClientID " + settings_.client_id +
                 " took over the connection (the broker ended " + std::to_string(takeovers_) +
                 " connections in a row soon after accepting them); give each client its own "
                 "ClientID",
             Severity::kWarning);
}

// Moves rows from the spool to the library until the window is full or the spool has no more.
// OnPublish makes room again, and the next pass of the loop carries on from there.
void MqttPublisher::Pump() {
  InFlight& f = *inflight_;
  while (!dropped_ && f.order.size() < kWindow && !stop_) {
    std::optional<RowSpool::Record> r = spool_.ReadNext();
    if (!r) break;
    // If live_from_seq_ is 120, rows up to 119 waited in the spool or are sent again and get the
    // mark; row 120 goes out as it is.
    const std::string payload =
        r->seq < live_from_seq_ ? MarkReplayed(r->body) : std::move(r->body);
    f.order.push_back({r->seq, false});
    // Reset here so that a match below can only come from this publish. The callback then ran
    // before by_mid had the id, and calling OnPublish again settles the row.
    f.early_mid = -1;
    int mid = 0;
    const int rc =
        mosquitto_publish(mosq_, &mid, rows_topic_.c_str(), static_cast<int>(payload.size()),
                          payload.data(), settings_.qos, false);
    if (rc != MOSQ_ERR_SUCCESS) {
      // The library did not take the row, so it leaves the window but stays in the spool for the
      // next connection.
      f.order.pop_back();
      DropConnection("a row could not be published: " + ErrorText(rc));
      break;
    }
    f.by_mid[mid] = r->seq;
    if (f.early_mid == mid) OnPublish(mid);
  }
}

void MqttPublisher::PublishStates() {
  std::map<int32_t, std::string> unsent;
  {
    // The list is taken out under the lock and published without it, so SetControllerState on
    // another thread does not wait for the library.
    std::lock_guard lock(states_mutex_);
    unsent.swap(states_unsent_);
  }
  for (const auto& [nad, message] : unsent) {
    const std::string topic = settings_.topic + "/controllers/c" + std::to_string(nad);
    // Retained, so a client that subscribes later still gets the last state of each controller.
    mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(message.size()),
                      message.data(), settings_.qos, true);
  }
}

// Each pass syncs when due, connects if there is no client, publishes, waits for work and lets the
// library read, write and do its upkeep. Callbacks run inside those library calls and may set
// dropped_, which is dealt with in one place at the end of the pass.
void MqttPublisher::Run() {
  backoff_ = timing_.reconnect_first;
  auto next_attempt = Clock::now();
  last_sync_ = Clock::now();
  while (!stop_) {
    const auto now = Clock::now();
    if (now - last_sync_ >= kSyncEvery) {
      spool_.Sync();
      last_sync_ = now;
    }
    if (mosq_ == nullptr) {
      if (now < next_attempt) {
        WaitForWork(next_attempt);
        continue;
      }
      if (!StartConnect()) {
        ForgetTakeovers();
        ReportError("MQTT: no connection to " + settings_.host + ":" +
                    std::to_string(settings_.port) + ": " + drop_reason_ +
                    "; rows wait in the spool");
        next_attempt = Clock::now() + backoff_;
        // The wait doubles up to the limit: with a first wait of 1 s and a maximum of 10 s it goes
        // 1, 2, 4, 8, 10, 10.
        backoff_ = std::min(backoff_ * 2, timing_.reconnect_max);
        continue;
      }
    }
    if (connected_ && !dropped_ && takeovers_ > 0 && now - connected_at_ >= timing_.settled) {
      // The connection holds: whoever took our ClientID has gone.
      ForgetTakeovers();
      backoff_ = timing_.reconnect_first;
    }
    if (connected_ && !dropped_) {
      if (online_unsent_) {
        online_unsent_ = false;
        mosquitto_publish(mosq_, nullptr, status_topic_.c_str(), 6, "online", settings_.qos, true);
      }
      Pump();
      PublishStates();
    }

    const int sock = mosquitto_socket(mosq_);
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {sock, POLLIN, 0}};
    // Asked for only when data is waiting: an idle socket is nearly always writable, and poll
    // would return at once and keep the loop spinning.
    if (mosquitto_want_write(mosq_)) fds[1].events |= POLLOUT;
    // The limit of 100 ms brings the loop round for keep-alive and the time checks even when
    // nothing arrives.
    poll(fds, sock >= 0 ? 2 : 1, 100);
    if ((fds[0].revents & POLLIN) != 0) {
      uint64_t drained;
      [[maybe_unused]] const auto n = read(wake_fd_, &drained, sizeof drained);
    }
    int rc = MOSQ_ERR_SUCCESS;
    if (sock >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      rc = mosquitto_loop_read(mosq_, 100);
    }
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(mosq_)) {
      rc = mosquitto_loop_write(mosq_, 100);
    }
    // Keep-alive pings are sent from here, so it has to run in idle passes too.
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(mosq_);
    if (rc != MOSQ_ERR_SUCCESS) {
      // Kept at once, since building the texts below may change errno.
      const int error = errno;
      // Before the broker has answered, a logged TLS error says more than the return code;
      // afterwards the logged text may have nothing to do with this failure.
      std::string why = !last_tls_log_.empty() && !connack_seen_ ? last_tls_log_ : ErrorText(rc);
      DropConnection(connected_ ? "the connection to the broker was lost: " + why : why,
                     connected_ && ClosedByBroker(rc, error));
    }
    // A host can accept the TCP connection and never speak MQTT, which gives no error; only this
    // check ends such an attempt.
    if (!connack_seen_ && !dropped_ && Clock::now() - connect_started_ > timing_.connect_timeout) {
      DropConnection("the broker did not answer within " + Seconds(timing_.connect_timeout));
    }
    if (dropped_) {
      mosquitto_destroy(mosq_);
      mosq_ = nullptr;
      const bool was_connected = connected_;
      connected_ = false;
      connected_flag_ = false;
      // The rows themselves are not lost: without an acknowledgement they stay in the spool.
      inflight_->Clear();
      if (was_connected) {
        NoteConnectionEnd();
        // Losing a working connection is news, even if the text equals the last one told.
        last_error_.clear();
      } else {
        ForgetTakeovers();
      }
      if (!takeover_named_) {
        ReportError("MQTT: no connection to " + settings_.host + ":" +
                    std::to_string(settings_.port) + ": " + drop_reason_ +
                    "; rows wait in the spool");
      }
      next_attempt = Clock::now() + backoff_;
      backoff_ = std::min(backoff_ * 2, timing_.reconnect_max);
    }
  }
  StopCleanly();
}

// Runs on the publisher's thread after the loop has ended. With a working connection it says
// offline and gives the broker up to stop_drain to acknowledge what is in flight; whatever is
// still open then stays in the spool.
void MqttPublisher::StopCleanly() {
  if (mosq_ == nullptr) {
    spool_.Sync();
    return;
  }
  if (connected_ && !dropped_) {
    Pump();
    PublishStates();
    InFlight& f = *inflight_;
    f.early_mid = -1;
    int offline_mid = -1;
    // A proper disconnect makes the broker discard the will, so offline has to be published by
    // hand.
    mosquitto_publish(mosq_, &offline_mid, status_topic_.c_str(), 7, "offline", settings_.qos,
                      true);
    // The offline message is acknowledged after every row before it.
    bool offline_done = settings_.qos == 0 && f.early_mid == offline_mid;
    const auto until = Clock::now() + timing_.stop_drain;
    while (!dropped_ && Clock::now() < until && (!f.order.empty() || !offline_done)) {
      const int sock = mosquitto_socket(mosq_);
      if (sock < 0) break;
      pollfd fd{sock, POLLIN, 0};
      if (mosquitto_want_write(mosq_)) fd.events |= POLLOUT;
      poll(&fd, 1, 50);
      int rc = MOSQ_ERR_SUCCESS;
      if ((fd.revents & (POLLIN | POLLHUP | POLLERR)) != 0) rc = mosquitto_loop_read(mosq_, 100);
      if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(mosq_)) {
        rc = mosquitto_loop_write(mosq_, 100);
      }
      if (rc != MOSQ_ERR_SUCCESS) break;
      // The offline message was not entered in by_mid, so OnPublish leaves its id in early_mid.
      if (f.early_mid == offline_mid) offline_done = true;
    }
    mosquitto_disconnect(mosq_);
    // Lets the library send any disconnect packet still waiting before the client is destroyed.
    mosquitto_loop_write(mosq_, 1);
  }
  mosquitto_destroy(mosq_);
  mosq_ = nullptr;
  connected_flag_ = false;
  spool_.Sync();
}
