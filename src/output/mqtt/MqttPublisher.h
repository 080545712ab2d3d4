#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "logger/ProgramLog.h"
#include "output/Row.h"
#include "output/mqtt/MqttSettings.h"
#include "output/mqtt/RowSpool.h"

struct mosquitto;

// What the publisher has done, for a status page or metrics.
struct MqttCounters {
  uint64_t rows_spooled = 0;  // appended since start
  uint64_t rows_sent = 0;     // acknowledged by the broker (QoS 0: handed to the socket)
  uint64_t rows_dropped = 0;  // not published: spool's size limit, disk's reserve, write error
  uint64_t rows_pending = 0;  // in the spool, waiting for the broker
  int64_t spool_bytes = 0;
  uint64_t connects = 0;
  bool connected = false;
};

// Publishes rows to an MQTT broker: the data file's rows on <Topic>/rows as
// JSON, each controller's state retained on <Topic>/controllers/c<NAD>, and the
// logger's presence retained on <Topic>/status (online; offline as the will and
// on a clean stop).
//
// Write only appends the row to the spool on disk and wakes the publisher's own
// thread, which connects, reconnects with back-off and sends what the spool
// holds, oldest first; a row leaves the spool only when the broker has
// acknowledged it. Log lines (connection changes, errors, spool damage) go to
// the program log from the publisher's thread.
class MqttPublisher {
 public:
  struct Timing {
    std::chrono::milliseconds reconnect_first{1000};
    std::chrono::milliseconds reconnect_max{60000};
    // A connection attempt that has not been answered by then counts as failed.
    std::chrono::milliseconds connect_timeout{10000};
    // How long a clean stop waits for the broker to take the rows in flight.
    std::chrono::milliseconds stop_drain{2000};
    // A connection that holds this long ends a run of takeovers.
    std::chrono::milliseconds settled{120000};
  };

  // Opens the spool in spool_folder and starts the publisher's thread.
  MqttPublisher(MqttSettings settings, std::string spool_folder, ProgramLog& log);
  MqttPublisher(MqttSettings settings, std::string spool_folder, ProgramLog& log, Timing timing);
  // Stops cleanly: "offline" on the status topic, rows in flight given a
  // moment, the rest stays in the spool for the next start.
  ~MqttPublisher();
  MqttPublisher(const MqttPublisher&) = delete;
  MqttPublisher& operator=(const MqttPublisher&) = delete;

  void Open(std::shared_ptr<const RowColumns> columns);
  // True when the row is in the spool.
  bool Write(const Row& row);
  void Close();

  // A controller's state, published retained when it differs from the last one
  // for that controller (and again after every reconnect).
  void SetControllerState(int32_t nad, const std::string& state, const std::string& error);

  MqttCounters Counters() const;
  const MqttSettings& Settings() const { return settings_; }

 private:
  struct InFlight;
  void Run();
  void Wake();
  void WaitForWork(std::chrono::steady_clock::time_point until);
  bool StartConnect();
  void Pump();
  void PublishStates();
  // by_broker: the broker ended an accepted connection (closed or reset it).
  void DropConnection(const std::string& reason, bool by_broker = false);
  // Counts a connection that the broker ended soon after accepting it; a run
  // of them is another client taking over our ClientID.
  void NoteConnectionEnd();
  // No takeover counted and none named: the connection holds, or it ended for another reason.
  void ForgetTakeovers();
  void ReportError(const std::string& text);
  void OnConnect(int rc);
  void OnDisconnect(int rc);
  void OnPublish(int mid);
  void OnLog(int level, const char* text);
  void StopCleanly();

  const MqttSettings settings_;
  const std::string rows_topic_;
  const std::string status_topic_;
  ProgramLog& log_;
  const Timing timing_;
  RowSpool spool_;
  std::string json_;  // reused by Write, main thread only

  int wake_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;

  // Controller states: written by SetControllerState, published by the thread.
  mutable std::mutex states_mutex_;
  std::map<int32_t, std::string> states_;         // nad -> message
  std::map<int32_t, std::string> states_unsent_;  // changed since last published

  // Publisher thread only.
  mosquitto* mosq_ = nullptr;
  bool connected_ = false;
  bool connack_seen_ = false;
  bool dropped_ = false;
  bool dropped_by_broker_ = false;
  std::chrono::steady_clock::time_point connected_at_;
  int takeovers_ = 0;            // connections in a row the broker ended soon after accepting
  bool takeover_named_ = false;  // said in the log; connection lines wait until it settles
  bool online_unsent_ = false;
  std::string drop_reason_;
  std::chrono::steady_clock::time_point connect_started_;
  std::chrono::milliseconds backoff_{0};
  std::string last_error_;    // the last error logged, so a retry does not repeat it
  std::string last_tls_log_;  // the library's own words for a TLS failure
  uint64_t live_from_seq_ = 0;
  std::unique_ptr<InFlight> inflight_;
  std::chrono::steady_clock::time_point last_sync_;

  std::atomic<uint64_t> rows_sent_{0};
  std::atomic<uint64_t> connects_{0};
  std::atomic<bool> connected_flag_{false};
};
