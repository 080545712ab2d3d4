#pragma once

// The request/answer exchange with one controller: its UDP socket and local adapter, where
// a request goes (the controller's address once known, broadcast before that), sending with
// repeats, the wait for the answer while the socket's listener thread receives, and the
// trace file "q-link.log". The commands themselves are in ControllerCommands.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "net/EthernetAdapter.h"
#include "net/UdpSocket.h"
#include "protocol/QLinkCodec.h"
#include "protocol/QLinkFrame.h"

// Why the last request or socket operation failed.
enum class ExchangeErrorKind : uint8_t {
  kNone,
  kTimeout,       // no answer within the wait time
  kRefused,       // the controller answered with a refusal code
  kBadPassword,   // the refusal code for a wrong password
  kSocket,        // the system refused a socket operation (text: its reason)
  kCancelled,     // CancelAll or the progress handler ended the wait
  kDamagedFrame,  // only frames with a bad length or checksum came
  kMisfit,        // only answers of another shape than the request expects came
  kLateAnswer,    // only answers of a length an earlier request expected came
  kBadRequest,    // the request cannot be sent (it does not fit one frame)
  kBadAnswer,     // an answer came but its content is not usable
};

struct ExchangeError {
  ExchangeErrorKind kind = ExchangeErrorKind::kNone;
  uint8_t code = 0;  // the refusal code, for kRefused and kBadPassword
  std::string text;  // the reason in words; empty for kNone
};

// What a refusal code means, in words ("no program").
std::string RefusalCodeText(uint8_t code);

// The data length an answer must have to be the one awaited. Answers carry no command
// echo, so a late answer to an earlier request can only be told apart by its shape.
struct AnswerShape {
  static constexpr int kAny = -1;
  int data_length = kAny;

  static AnswerShape Any() { return {}; }
  static AnswerShape Exactly(int length) { return {length}; }
  bool Fits(size_t length) const {
    return data_length == kAny || length == static_cast<size_t>(data_length);
  }
};

// How a request may ask for more than it needs, so that the length of its answer tells it
// apart from answers to the requests before it.
struct RequestPadding {
  int answer_bytes = 0;  // answer bytes each pad adds; 0: the request is never padded
  int max_pads = 0;      // pads that still fit a frame, request and answer
  // The request data with this many pads (1 to max_pads).
  std::function<std::vector<uint8_t>(int pads)> data;
};

enum class ExchangeState : uint8_t {
  kReady,      // no answer awaited, or the awaited answer is in
  kWaiting,    // a request is out, nothing usable has arrived
  kReceiving,  // a frame has begun and is being completed
};

class QLinkClient {
 public:
  static constexpr int32_t kDefaultControllerPort = 8442;
  static constexpr int32_t kDirectConnectionPort = 65535;
  static constexpr int32_t kOwnNad = 1;
  // Received bytes beyond the largest frame without a frame in them are thrown away.
  static constexpr size_t kMaxReceiveBytes = kQLinkFrameBufSize;

  using ProgressHandler =
      std::function<void(uint32_t progress, uint32_t progress_max, bool& cancel)>;
  // An accepted frame: sender address and port, NADs, direction, type, and the frame and
  // its data as hex text.
  using FrameHandler =
      std::function<void(const std::string& ip, int32_t port, int32_t from_nad, int32_t to_nad,
                         MessageDirection direction, MessageType msg_type,
                         const std::string& frame_hex, const std::string& data_hex)>;
  using EventHandler = std::function<void()>;

  QLinkClient();
  ~QLinkClient();
  QLinkClient(const QLinkClient&) = delete;
  QLinkClient& operator=(const QLinkClient&) = delete;

  // Binds to the named adapter (empty: every adapter) and activates the socket.
  bool Open(const std::string& adapter_id);
  void Close();
  // Forgets the controller's address and the last answer and deactivates the socket.
  bool Disconnect();
  bool BindAdapter(const std::string& ip);
  // Ends the wait in progress (from any thread); that wait fails.
  void CancelAll();

  // Answers carry no request number, so an answer of the expected length from the addressed
  // controller is taken as the answer. So that it cannot be another request's:
  // - datagrams that arrived before an attempt is sent are dropped;
  // - an expected answer length stays held after its attempt's wait has ended, for
  //   kHeldWaits wait times and at least until the next attempt; a request with padding
  //   asks, on each attempt, for the fewest pads whose answer length is held by no attempt
  //   (the attempt just before never shares its length).
  // What stays possible: a frame forged on the network in the awaited length is taken (the
  // protocol has no authentication); an answer older than its length's hold is taken by a
  // padded request that expects that length again; a request that cannot be padded (status,
  // headers, code and data blocks) may take the answer to an earlier request of its length,
  // in practice the same request repeated, or a code block whose archive checksum then
  // fails; a request of no fixed shape (ping, writes) takes any answer, and any request a
  // refusal (which fails it, but gives no value).
  static constexpr int kHeldWaits = 16;
  // Pads tried at most; when every length within reach is held, the one held longest ago
  // is taken.
  static constexpr int kMaxPads = 64;

  // One request to the controller: sends it and waits for its answer, with repeats. True
  // when an kAcknowledge answer of the expected shape came; its data is then AnswerData(),
  // with AnswerPads() pads. Data is the request without pads.
  bool Request(uint8_t command, std::span<const uint8_t> data, AnswerShape expected,
               const RequestPadding* padding = nullptr);
  std::vector<uint8_t> AnswerData() const;
  // The pads of the attempt whose answer was accepted. Caller's thread only.
  int AnswerPads() const { return answer_pads_; }
  // Address the last accepted answer came from.
  std::string AnswerIp() const;
  MessageDirection ResponseCode() const;

  // Discovery: while on, every positive answer to us is collected and the wait goes on.
  void BeginDiscovery();
  void EndDiscovery(std::vector<std::string>& nads, std::vector<std::string>& ips);

  // The reason of the last failure; cleared by every request. Caller's thread only.
  const ExchangeError& LastError() const { return last_error_; }
  void ClearLastError() { last_error_ = {}; }
  void SetLastError(ExchangeErrorKind kind, std::string text, uint8_t code = 0);

  int32_t ControllerNad() const { return controller_nad_; }
  // A new NAD forgets the address learnt for the old one.
  void SetControllerNad(int32_t nad);
  const std::string& ControllerIp() const { return controller_ip_; }
  void SetControllerIp(const std::string& ip) { controller_ip_ = ip; }
  int32_t ControllerPort() const { return controller_port_; }
  void SetControllerPort(int32_t port) { controller_port_ = port; }
  // A configured address "host" or "host:port".
  const std::string& StaticAddress() const { return static_address_; }
  void SetStaticAddress(const std::string& text);
  int32_t WaitTime() const { return wait_time_ms_; }
  void SetWaitTime(int32_t ms) { wait_time_ms_ = ms; }
  int32_t Retries() const { return retries_; }
  void SetRetries(int32_t retries) { retries_ = retries; }
  uint16_t PasswordCrc() const { return password_crc_; }
  void SetPasswordCrc(uint16_t crc) { password_crc_ = crc; }
  bool TraceToFile() const { return trace_to_file_.load(); }
  void SetTraceToFile(bool value) { trace_to_file_.store(value); }
  void SetLocalPort(int32_t port) { local_port_ = port; }
  bool DirectConnection() const { return direct_connection_; }
  void SetDirectConnection(bool value);
  EthernetAdapter& Adapter() { return adapter_; }
  const EthernetAdapter& Adapter() const { return adapter_; }
  ExchangeState State() const;
  std::string HostIp() const;
  int32_t HostPort() const;

  // OnReceive and OnFrame run on the socket's listener thread, OnFrame before the answer it
  // reports releases the wait; what they refer to must outlive the client's socket.
  void SetOnProgress(ProgressHandler handler) { on_progress_ = std::move(handler); }
  void SetOnFrame(FrameHandler handler);
  void SetOnReceive(EventHandler handler);
  void SetOnSend(EventHandler handler) { on_send_ = std::move(handler); }
  // Run by the waiting thread at least once a millisecond, so the program's own events are
  // processed while an answer is awaited.
  void SetPumpHook(EventHandler hook) { pump_hook_ = std::move(hook); }
  // Progress = done / total of max (max when total is 0), rounded half to even.
  void ReportProgress(uint32_t done, uint32_t total, bool& cancel, uint32_t max);

  // Folder of the trace file "q-link.log"; the program's own folder unless set.
  void SetTraceFolder(const std::string& folder);

 private:
  struct AcceptedFrame;
  struct WaitResult;

  bool SendRequest(uint8_t command, std::span<const uint8_t> data, AnswerShape expected,
                   const RequestPadding* padding);
  // The pads of the next attempt of a request expecting Length bytes without pads.
  int ChoosePads(int length, const RequestPadding& padding);
  // An attempt expecting Expected has ended: its answer may still come.
  void HoldLength(AnswerShape expected, int32_t wait_time_ms);
  // Prepares the exchange state for an answer before the request goes out, so that an
  // answer arriving at once is not missed.
  void ArmWait(AnswerShape expected, std::vector<int> held_lengths);
  // The lengths held now, but for Own.
  std::vector<int> HeldLengths(int own) const;
  WaitResult WaitForAnswer(int32_t wait_time_ms);
  void OnDatagram(const uint8_t* data, size_t count, const UdpPacketInfo& info);
  // Takes the frames at the front of rx_; mutex_ held. True when one of them is the answer
  // that ends the wait (its fields are stored, the state is not changed yet). accepted, when
  // given, receives every frame taken, for OnFrame; ignored, when given, the trace lines of
  // frames that were not.
  bool TakeFrames(const UdpPacketInfo& info, std::vector<AcceptedFrame>* accepted,
                  std::vector<std::string>* ignored);
  // Sends by the destination rules; destination is set first, for the trace.
  void SendFrame(const uint8_t* frame, uint16_t length, std::string& destination);
  void Trace(const std::string& line);

  UdpSocket socket_;
  EthernetAdapter adapter_;
  int32_t local_port_ = 0;

  // The exchange state, shared with the listener thread: mutex_ guards every field down to
  // on_receive_. The handler publishes an answer and the state change under one lock, and
  // the waiter reads the answer only after it has seen the state change.
  mutable std::mutex mutex_;
  std::condition_variable state_changed_;
  ExchangeState state_ = ExchangeState::kReady;
  bool waiting_ = false;          // a request is out and its answer is awaited
  bool answer_accepted_ = false;  // an answer ended the current wait
  uint32_t wait_serial_ = 0;      // counts the waits, so a release finds its own
  int32_t request_nad_ = -1;      // receiver of the request awaited
  AnswerShape expected_;
  int damaged_frames_ = 0;         // frames with a bad length or checksum in this wait
  std::string misfit_;             // the last answer of the wrong shape in this wait
  int late_answers_ = 0;           // answers of a held length in this wait
  std::vector<int> late_lengths_;  // the lengths held while this wait runs
  std::vector<uint8_t> rx_;        // what has arrived since the current frame began
  std::vector<uint8_t> last_data_;
  std::string last_ip_;
  MessageDirection response_code_ = kRequest;
  std::string host_ip_;
  int32_t host_port_ = 0;
  bool discovery_ = false;
  std::vector<std::string> discovered_nads_, discovered_ips_;
  FrameHandler on_frame_;
  EventHandler on_receive_;

  std::string controller_ip_;
  int32_t controller_port_ = kDefaultControllerPort;
  int32_t controller_nad_ = -1;
  uint16_t password_crc_ = 0;
  std::string static_address_;
  ProgressHandler on_progress_;
  EventHandler on_send_;
  EventHandler pump_hook_;
  EthernetAdapterList adapters_;
  int32_t wait_time_ms_ = 1000;
  int32_t retries_ = 3;
  bool direct_connection_ = false;
  std::atomic<bool> trace_to_file_{false};
  ExchangeError last_error_;
  int answer_pads_ = 0;
  // Expected answer lengths, each until when it is held; the lengths of the attempt just
  // before, held whatever the time. Caller's thread only.
  std::map<int, std::chrono::steady_clock::time_point> held_lengths_;
  std::vector<int> previous_lengths_;

  mutable std::mutex trace_mutex_;  // one trace line at a time, from either thread
  std::string trace_folder_;
};
