/*
 * Runs one request at a time over UDP: it frames the data, sends it and blocks the caller until an
 * answer, a time-out or a cancel. Datagrams arrive on the socket's listener thread, which puts
 * frames together in a buffer, checks sender and length and releases the waiter through a
 * condition variable. The wait's state and the answer are shared between both threads and guarded
 * by one mutex; the trace file has its own. Since answers are told apart by their length only,
 * recently expected lengths are remembered, and padding gives a new request a different one.
 */
#include "protocol/QLinkClient.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "model/Time.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kTraceFileName[] = "q-link.log";

// Linux gives the running program's path through this link. The overload with an error code does
// not throw for a failed lookup; the current folder is used instead.
std::string ProgramFolder() {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string(".") : exe.parent_path().string();
}

// "yyyy-MM-dd hh:mm:ss.zzz " in local time.
std::string TraceTimeStamp() {
  const DateTimeParts now = LocalParts(Now());
  std::string text;
  AppendTimeStamp(text, now, ":");
  // Holds the point, three digits, the blank and the terminator: \".007 \" takes 6 of the 8 bytes.
  char millis[8];
  std::snprintf(millis, sizeof millis, ".%03d ", now.milli_second);
  return text + millis;
}

std::string Endpoint(const std::string& ip, int32_t port) {
  return ip + ":" + std::to_string(port);
}

std::string Hex(std::span<const uint8_t> bytes) {
  return BytesToHexStr(bytes.data(), bytes.size());
}

}  // namespace

std::string RefusalCodeText(uint8_t code) {
  static const char* const kTexts[] = {
      "request",   "positive answer", "internal error",  "command refused", "parameter refused",
      "not ready", "no program",      "no kernel",       "no socket",       "no master",
      "RAM error", "flash error",     "password refused"};
  // The code is the index, so the order of the texts must follow the numbers of the codes. Code 12
  // is the last with a text; 13 and above give the fallback.
  return code < std::size(kTexts) ? kTexts[code] : "unknown code";
}

// A copy of the frame's fields for the frame handler, which runs after the lock is released, when
// the receive buffer may already be cleared.
struct QLinkClient::AcceptedFrame {
  std::string ip;
  int32_t port;
  int32_t from_nad, to_nad;
  MessageDirection direction;
  MessageType msg_type;
  std::string frame_hex, data_hex;
};

// What a wait ended with, copied under the lock, so SendRequest can judge it while the listener
// goes on.
struct QLinkClient::WaitResult {
  bool success = false;
  bool answered = false;  // an answer ended the wait (a refusal too)
  bool cancelled = false;
  MessageDirection code = kRequest;
  int damaged_frames = 0;
  std::string misfit;
  int late_answers = 0;
};

QLinkClient::QLinkClient() : trace_folder_(ProgramFolder()) {
  host_ip_ = adapter_.IPAddress();
  rx_.reserve(2 * kMaxReceiveBytes);
  // The handler keeps a pointer to this object, so the object has to stay where it is while the
  // socket can deliver.
  socket_.SetOnRead([this](const uint8_t* data, size_t count, const UdpPacketInfo& info) {
    OnDatagram(data, count, info);
  });
}

// The listener thread uses the members below the socket; it must end before they do.
QLinkClient::~QLinkClient() {
  socket_.Deactivate();
}

void QLinkClient::SetLastError(ExchangeErrorKind kind, std::string text, uint8_t code) {
  last_error_ = {kind, code, std::move(text)};
}

// ---- binding and addressing ----

bool QLinkClient::BindAdapter(const std::string& ip) {
  try {
    // The socket is stopped for the new binding and started again only if it was running before.
    // Open calls this with a stopped socket and activates it itself.
    const bool was_active = socket_.Active();
    socket_.Deactivate();
    socket_.ClearBinding();
    // The direct connection has a local port of its own, which is why switching it on or off binds
    // again.
    const int32_t port = direct_connection_ ? kDirectConnectionPort : local_port_;
    socket_.SetBinding(ip.empty() ? "0.0.0.0" : ip, static_cast<uint16_t>(port));
    if (was_active) socket_.Activate();
    // Taken only for the two fields. The listener needs the same mutex for each datagram, so it is
    // not held across the socket calls.
    std::lock_guard lock(mutex_);
    host_ip_ = socket_.BindingIP();
    host_port_ = socket_.BindingPort();
    return true;
  } catch (const std::exception& e) {
    SetLastError(ExchangeErrorKind::kSocket, e.what());
    return false;
  }
}

bool QLinkClient::Open(const std::string& adapter_id) {
  ClearLastError();
  socket_.Deactivate();
  std::string query_error;
  // An empty id skips the lookup and binds to every interface. For a given id the error text tells
  // a failed listing from a name that is not in the list.
  if (!adapter_id.empty() && !adapter_.SetByID(adapter_id, &query_error)) {
    SetLastError(ExchangeErrorKind::kSocket,
                 query_error.empty()
                     ? "no network adapter named " + adapter_id + " with an IPv4 address"
                     : "cannot list the network adapters: " + query_error);
    return false;
  }
  if (!BindAdapter(adapter_id.empty() ? "0.0.0.0" : adapter_.IPAddress())) return false;
  try {
    socket_.Activate();
  } catch (const std::exception& e) {
    SetLastError(ExchangeErrorKind::kSocket, e.what());
    return false;
  }
  // The binding is read again now that the socket is active, so that host address and port show
  // what is in use.
  std::lock_guard lock(mutex_);
  host_ip_ = socket_.BindingIP();
  host_port_ = socket_.BindingPort();
  return socket_.HasBinding();
}

void QLinkClient::Close() {
  socket_.Deactivate();
}

bool QLinkClient::Disconnect() {
  // Forgets the controller's address and the answer and takes the binding away; Close leaves all
  // of these in place.
  controller_ip_.clear();
  {
    std::lock_guard lock(mutex_);
    last_data_.clear();
    last_ip_.clear();
    state_ = ExchangeState::kReady;
  }
  // The state is already ready, so a thread still waiting wakes without an accepted answer and
  // reports a cancel.
  state_changed_.notify_all();
  socket_.Deactivate();
  socket_.ClearBinding();
  return true;
}

void QLinkClient::CancelAll() {
  {
    std::lock_guard lock(mutex_);
    // The waiter recognises the cancel by a ready state without an accepted answer.
    state_ = ExchangeState::kReady;
  }
  state_changed_.notify_all();
}

void QLinkClient::SetControllerNad(int32_t nad) {
  // The known IP address belongs to the old NAD and must not be used for the new one. Setting the
  // same NAD again keeps the address; DetectControllers depends on this when it restores both.
  if (nad == controller_nad_) return;
  controller_nad_ = nad;
  controller_ip_.clear();
}

void QLinkClient::SetStaticAddress(const std::string& text) {
  static_address_ = text;
  std::string host;
  int32_t port = -1;
  // Text that cannot be split is taken as the host as a whole, with the default port. A split
  // without a port leaves -1, which the last line replaces in the same way.
  if (!SplitHostAndPort(text, host, port)) {
    host = text;
    port = kDefaultControllerPort;
  }
  controller_ip_ = host;
  controller_port_ = port < 0 ? kDefaultControllerPort : port;
}

void QLinkClient::SetDirectConnection(bool value) {
  direct_connection_ = value;
  // The local port depends on the flag, so the socket is bound again. A failure shows only in the
  // last error.
  BindAdapter(adapter_.IPAddress());
}

MessageDirection QLinkClient::ResponseCode() const {
  std::lock_guard lock(mutex_);
  return response_code_;
}

ExchangeState QLinkClient::State() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::string QLinkClient::HostIp() const {
  std::lock_guard lock(mutex_);
  return host_ip_;
}

int32_t QLinkClient::HostPort() const {
  std::lock_guard lock(mutex_);
  return host_port_;
}

std::vector<uint8_t> QLinkClient::AnswerData() const {
  std::lock_guard lock(mutex_);
  // Returned as a copy, because the next attempt clears the buffer. The same holds for the
  // answer's IP address.
  return last_data_;
}

std::string QLinkClient::AnswerIp() const {
  std::lock_guard lock(mutex_);
  return last_ip_;
}

void QLinkClient::SetOnFrame(FrameHandler handler) {
  std::lock_guard lock(mutex_);
  // The listener copies the handler under this lock and calls it without the lock, so a handler
  // may use the locking getters.
  on_frame_ = std::move(handler);
}

void QLinkClient::SetOnReceive(EventHandler handler) {
  std::lock_guard lock(mutex_);
  on_receive_ = std::move(handler);
}

void QLinkClient::SetTraceFolder(const std::string& folder) {
  std::lock_guard lock(trace_mutex_);
  trace_folder_ = folder;
}

void QLinkClient::BeginDiscovery() {
  std::lock_guard lock(mutex_);
  // The lists start empty. While the flag is set, TakeFrames accepts frames of any sender and any
  // length.
  discovered_nads_.clear();
  discovered_ips_.clear();
  discovery_ = true;
}

void QLinkClient::EndDiscovery(std::vector<std::string>& nads, std::vector<std::string>& ips) {
  std::lock_guard lock(mutex_);
  discovery_ = false;
  // The two lists run in parallel: entry k of both comes from the same answer. A controller that
  // answered twice appears twice.
  nads = discovered_nads_;
  ips = discovered_ips_;
}

// ---- sending ----

void QLinkClient::SendFrame(const uint8_t* frame, uint16_t length, std::string& destination) {
  // Picks the target from the most specific setting down: direct broadcast, the known controller,
  // the bound adapter's broadcast address, then each adapter in turn. The caller must not hold the
  // mutex, since HostIp locks it.
  const auto to_port = static_cast<uint16_t>(controller_port_);
  if (direct_connection_) {
    destination = "255.255.255.255";
    socket_.Broadcast(to_port, frame, length);
  } else if (!controller_ip_.empty() && controller_ip_ != "0.0.0.0") {
    destination = controller_ip_;
    socket_.SendTo(controller_ip_, to_port, frame, length);
  } else if (HostIp() != "0.0.0.0") {
    destination = adapter_.BroadcastAddress();
    socket_.SendTo(destination, to_port, frame, length);
  } else {
    destination = controller_ip_;
    // Bound to no particular address, so the current adapters are listed anew for each frame.
    adapters_.Refresh();
    // One adapter that refuses the datagram does not keep it from the others.
    bool any_sent = adapters_.Count() == 0;
    std::string error;
    for (int i = 0; i < adapters_.Count(); ++i) {
      try {
        socket_.SendTo(adapters_.Items(i)->BroadcastAddress(), to_port, frame, length);
        any_sent = true;
      } catch (const SocketError& e) {
        error = e.what();
      }
    }
    // Reached with an error only if no adapter took the datagram; the text is that of the last one
    // that failed.
    if (!any_sent) throw SocketError(error);
  }
}

bool QLinkClient::Request(uint8_t command, std::span<const uint8_t> data, AnswerShape expected,
                          const RequestPadding* padding) {
  ClearLastError();
  answer_pads_ = 0;
  // Checked before the data is copied into the fixed frame buffer of SendRequest.
  if (data.size() > static_cast<size_t>(kQLinkMaxRequestData)) {
    SetLastError(ExchangeErrorKind::kBadRequest,
                 "request of " + std::to_string(data.size()) + " data bytes does not fit a frame");
    return false;
  }
  // Padding works by changing a known answer length, so it is dropped when the length is open or a
  // pad would add nothing to it.
  if (padding != nullptr && (padding->answer_bytes <= 0 || expected.data_length < 0))
    padding = nullptr;
  return SendRequest(command, data, expected, padding);
}

int QLinkClient::ChoosePads(int length, const RequestPadding& padding) {
  // Looks for the fewest pads whose answer length no recent request has used. With length 10, 2
  // bytes per pad, 10 used by the previous attempt and 12 still held, 0 and 1 pads are passed over
  // and 2 pads give the free length 14.
  const auto now = Clock::now();
  // Expired entries go first, so that they do not count as held below.
  std::erase_if(held_lengths_, [&](const auto& held) { return held.second <= now; });
  const int max_pads = std::min(padding.max_pads, kMaxPads);
  int best = 0;
  auto best_until = Clock::time_point::max();
  for (int pads = 0; pads <= max_pads; ++pads) {
    const int padded = length + pads * padding.answer_bytes;
    // The previous attempt's length is avoided however old it is, and it is not considered for the
    // fallback either.
    if (std::find(previous_lengths_.begin(), previous_lengths_.end(), padded) !=
        previous_lengths_.end())
      continue;
    const auto held = held_lengths_.find(padded);
    if (held == held_lengths_.end()) return pads;
    // If no length is free, the one whose hold ends soonest is taken. If no candidate was left at
    // all, best is still 0 and the request goes out unpadded.
    if (held->second < best_until) {
      best = pads;
      best_until = held->second;
    }
  }
  return best;
}

void QLinkClient::HoldLength(AnswerShape expected, int32_t wait_time_ms) {
  // Counted from the end of the wait, as a multiple of the wait time. A negative wait time counts
  // as 0.
  const auto until = Clock::now() + milliseconds(int64_t{kHeldWaits} * std::max(wait_time_ms, 0));
  previous_lengths_.clear();
  // An answer of no fixed shape is, from a controller, empty or a ping's password checksum.
  for (const int length : expected.data_length == AnswerShape::kAny
                              ? std::vector<int>{0, 2}
                              : std::vector<int>{expected.data_length}) {
    previous_lengths_.push_back(length);
    auto& held = held_lengths_[length];
    // An earlier, longer hold is kept: a request with a short wait must not release a length that
    // a slower one still needs. A new entry starts at the clock's epoch, so the new time wins.
    held = std::max(held, until);
  }
}

bool QLinkClient::SendRequest(uint8_t command, std::span<const uint8_t> data, AnswerShape expected,
                              const RequestPadding* padding) {
  uint8_t frame[kQLinkFrameBufSize];
  uint16_t length = 0;
  // No real pad count is -1, so the first attempt builds its frame.
  int frame_pads = -1;
  std::string frame_hex;
  int32_t attempts = 0;
  // The first attempt plus the repeats: 2 retries allow 3 attempts.
  for (int32_t i = 0; i <= retries_; ++i) {
    ++attempts;
    // A repeat is padded as well: the answer to the attempt before may still come.
    const int pads = padding != nullptr ? ChoosePads(expected.data_length, *padding) : 0;
    // The shape follows the pads. Otherwise the padded answer would be thrown away as a misfit.
    const AnswerShape shape =
        pads == 0 ? expected
                  : AnswerShape::Exactly(expected.data_length + pads * padding->answer_bytes);
    // With an unchanged pad count the frame and its hex text are used again as they are.
    if (pads != frame_pads) {
      // Only a padded request needs bytes of its own; the others go out as given.
      std::vector<uint8_t> padded;
      std::span<const uint8_t> bytes = data;
      // The span refers to the local vector, so the bytes are copied into the frame before this
      // block ends.
      if (pads > 0) bytes = padded = padding->data(pads);
      // A request without data (a ping) has no bytes to copy, and memcpy takes no null.
      if (!bytes.empty()) std::memcpy(frame, bytes.data(), bytes.size());
      length = static_cast<uint16_t>(bytes.size());
      // length goes in as the number of data bytes and is used from here on as the length of the
      // whole frame.
      BuildFrame(kOwnNad, controller_nad_, command, kRequest, kCommandMessage, frame, length,
                 password_crc_);
      frame_pads = pads;
      if (TraceToFile()) frame_hex = BytesToHexStr(frame, length);
    }
    // Whatever came before the request is no answer to it.
    const size_t dropped = socket_.DiscardPending();
    // Armed before sending. An answer that came before the wait was armed would be dropped by
    // OnDatagram as not awaited.
    ArmWait(shape, HeldLengths(shape.data_length));
    std::string destination = controller_ip_;
    std::string send_error;
    try {
      SendFrame(frame, length, destination);
      // Inside the try block, so an exception from the send handler also counts as a failed send.
      if (on_send_) on_send_();
    } catch (const std::exception& e) {
      // A datagram that could not go out is one failed attempt, like a lost one: it waits
      // its time and is repeated.
      send_error = e.what();
    }
    if (TraceToFile()) {
      if (dropped > 0)
        Trace("Dropped " + std::to_string(dropped) + " datagrams that came before the request");
      Trace("Tx (" + Endpoint(HostIp(), HostPort()) + "->" +
            Endpoint(destination, controller_port_) + "): " + frame_hex);
    }
    const WaitResult wait = WaitForAnswer(wait_time_ms_);
    // Held after a success too, because a datagram may be duplicated on its way and arrive during
    // the next request.
    HoldLength(shape, wait_time_ms_);
    if (wait.success) {
      ClearLastError();
      // Tells the caller how many pad elements to remove from the answer; ReadRandom reads it
      // back.
      answer_pads_ = pads;
      return true;
    }
    // The most telling reason of this attempt.
    if (!send_error.empty()) {
      SetLastError(ExchangeErrorKind::kSocket, send_error);
    } else if (wait.cancelled) {
      SetLastError(ExchangeErrorKind::kCancelled, "cancelled");
    } else if (wait.answered && wait.code == kBadPassword) {
      SetLastError(ExchangeErrorKind::kBadPassword, RefusalCodeText(wait.code), wait.code);
    } else if (wait.answered) {
      SetLastError(
          ExchangeErrorKind::kRefused,
          "refused: " + RefusalCodeText(wait.code) + " (code " + std::to_string(wait.code) + ")",
          wait.code);
    } else if (!wait.misfit.empty()) {
      SetLastError(ExchangeErrorKind::kMisfit, wait.misfit);
    } else if (wait.late_answers > 0) {
      SetLastError(ExchangeErrorKind::kLateAnswer, "only late answers to earlier requests within " +
                                                       std::to_string(wait_time_ms_) + " ms");
    } else if (wait.damaged_frames > 0) {
      SetLastError(ExchangeErrorKind::kDamagedFrame,
                   "damaged answer (bad length or checksum) within " +
                       std::to_string(wait_time_ms_) + " ms");
    } else {
      SetLastError(ExchangeErrorKind::kTimeout,
                   "no answer within " + std::to_string(wait_time_ms_) + " ms");
    }
  }
  // The text is that of the last attempt; the number is added only after a repeat.
  if (attempts > 1) last_error_.text += ", " + std::to_string(attempts) + " attempts";
  return false;
}

// ---- the wait ----

std::vector<int> QLinkClient::HeldLengths(int own) const {
  // Lengths for which a misfitting answer is reported as late. The own length is taken out because
  // an answer of that length fits. Doubles between the two sources do no harm, as the list is only
  // searched.
  std::vector<int> held = previous_lengths_;
  for (const auto& [length, until] : held_lengths_) held.push_back(length);
  std::erase(held, own);
  return held;
}

void QLinkClient::ArmWait(AnswerShape expected, std::vector<int> held_lengths) {
  std::lock_guard lock(mutex_);
  state_ = ExchangeState::kWaiting;
  waiting_ = true;
  answer_accepted_ = false;
  // Lets the listener notice that the wait it took an answer for has ended and another has begun.
  ++wait_serial_;
  // Copied under the lock, so the listener compares with the NAD this request was sent to.
  request_nad_ = controller_nad_;
  expected_ = expected;
  damaged_frames_ = 0;
  misfit_.clear();
  late_answers_ = 0;
  late_lengths_ = std::move(held_lengths);
  // Leftovers of a half-received frame would otherwise be joined with the first datagram of the
  // new answer.
  rx_.clear();
  last_data_.clear();
  last_ip_.clear();
}

QLinkClient::WaitResult QLinkClient::WaitForAnswer(int32_t wait_time_ms) {
  const auto start = Clock::now();
  // One millisecond more than the wait, because the time-out test below asks for more than the
  // wait time: for 100 ms the sleep ends at 101, and 101 > 100 holds.
  const auto deadline = start + milliseconds(std::max(wait_time_ms, 0) + 1);
  // Without a pump or a progress handler there is nothing to do between answers, so the
  // waiter sleeps until the answer or the deadline.
  const bool polling = pump_hook_ || on_progress_;
  const auto released = [this] { return state_ == ExchangeState::kReady; };
  WaitResult result;
  bool timed_out = false;
  std::unique_lock lock(mutex_);
  while (state_ != ExchangeState::kReady && !result.cancelled) {
    if (polling) {
      // The hook runs without the lock, so the listener can deliver meanwhile and the hook may
      // call the locking getters.
      lock.unlock();
      if (pump_hook_) pump_hook_();
      lock.lock();
      // Sleeps at most 1 ms per turn so that the hook and the progress handler are called
      // regularly; an answer still wakes it at once.
      state_changed_.wait_for(lock, milliseconds(1), released);
    } else {
      state_changed_.wait_until(lock, deadline, released);
    }
    // Tested before the clock, so an answer that is already there is not turned into a time-out.
    if (state_ == ExchangeState::kReady) break;
    const auto elapsed = static_cast<uint32_t>(
        std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
    timed_out = static_cast<int64_t>(elapsed) > wait_time_ms;
    if (on_progress_) {
      // The progress handler runs without the lock as well. It can set cancel, which is looked at
      // after the lock is held again.
      lock.unlock();
      const auto max = static_cast<uint32_t>(std::max(wait_time_ms, 0));
      ReportProgress(elapsed, max, result.cancelled, max);
      lock.lock();
    }
    // Closes the wait, so that an answer whose frame handler is still running finds it ended and
    // does not release it.
    if (timed_out || result.cancelled) state_ = ExchangeState::kReady;
  }
  // CancelAll and Disconnect release the waiter without an answer: that is a failure,
  // whatever an earlier answer said.
  result.answered = answer_accepted_ && !timed_out && !result.cancelled;
  // A ready state with neither answer nor time-out can only come from CancelAll or Disconnect.
  result.cancelled = result.cancelled || (!answer_accepted_ && !timed_out);
  result.code = response_code_;
  // response_code_ is not reset between waits, so it means something only together with answered.
  result.success = result.answered && response_code_ == kAcknowledge;
  result.damaged_frames = damaged_frames_;
  result.misfit = misfit_;
  result.late_answers = late_answers_;
  // From here on OnDatagram drops what arrives until the next wait is armed.
  waiting_ = false;
  return result;
}

// ---- receiving ----

void QLinkClient::OnDatagram(const uint8_t* data, size_t count, const UdpPacketInfo& info) {
  // The handlers are copied under the lock and called without it, so they can be replaced at any
  // time and may call back into the client.
  EventHandler on_receive;
  FrameHandler on_frame;
  {
    std::lock_guard lock(mutex_);
    host_ip_ = info.local_ip;
    host_port_ = info.local_port;
    on_receive = on_receive_;
    on_frame = on_frame_;
  }
  // Called for each datagram, even one that is dropped further down.
  if (on_receive) on_receive();
  const bool tracing = TraceToFile();
  if (tracing)
    Trace("Rx (" + Endpoint(info.peer_ip, info.peer_port) + "->" +
          Endpoint(info.local_ip, info.local_port) + "): " + BytesToHexStr(data, count));

  const std::span<const uint8_t> datagram(data, count);
  std::vector<AcceptedFrame> accepted;
  std::vector<std::string> ignored;
  bool release = false;
  uint32_t serial = 0;
  {
    std::lock_guard lock(mutex_);
    if (!waiting_ || answer_accepted_) {
      // Nothing is awaited: a late answer to an earlier attempt, or a stray datagram. Once
      // this wait has its answer, a datagram right behind it (before the waiter has woken)
      // must not put the wait back into receiving, or the answer is lost to a time-out.
      rx_.clear();
      return;
    }
    // A new frame must begin with the magic, so bytes before it are cut off and a datagram without
    // it is ignored. While a frame is incomplete, the next datagram is appended unchanged, since
    // it may continue in the middle of the data.
    if (state_ != ExchangeState::kReceiving) {
      const size_t start = FindQLinkMagic(datagram);
      if (start == count) {
        rx_.clear();
      } else {
        state_ = ExchangeState::kReceiving;
        rx_.assign(datagram.begin() + static_cast<std::ptrdiff_t>(start), datagram.end());
      }
    } else {
      rx_.insert(rx_.end(), datagram.begin(), datagram.end());
    }
    if (state_ == ExchangeState::kReceiving)
      release = TakeFrames(info, on_frame ? &accepted : nullptr, tracing ? &ignored : nullptr);
    serial = wait_serial_;
    // Without an event to run first, the answer releases the waiter under the same lock.
    if (release && accepted.empty()) {
      answer_accepted_ = true;
      state_ = ExchangeState::kReady;
      release = false;
      state_changed_.notify_all();
    }
  }
  for (const auto& line : ignored) Trace(line);
  // The event comes before the release, so the caller's wait never ends ahead of it.
  for (const auto& f : accepted)
    if (f.to_nad == 0 || f.to_nad == kOwnNad)
      on_frame(f.ip, f.port, f.from_nad, f.to_nad, f.direction, f.msg_type, f.frame_hex,
               f.data_hex);
  if (!release) return;
  {
    // The answer's fields are in place; the state change releases the waiter, unless its
    // wait ended meanwhile (time-out, cancel).
    std::lock_guard lock(mutex_);
    // The lock was free while the handler ran, so a new wait may already be armed. The serial
    // keeps the old answer from ending it.
    if (!waiting_ || wait_serial_ != serial || state_ == ExchangeState::kReady) return;
    answer_accepted_ = true;
    state_ = ExchangeState::kReady;
  }
  state_changed_.notify_all();
}

bool QLinkClient::TakeFrames(const UdpPacketInfo& info, std::vector<AcceptedFrame>* accepted,
                             std::vector<std::string>* ignored) {
  // Runs with the mutex held and goes through the buffer frame by frame. True means that a frame
  // has answered the request and the wait can end; false means that more datagrams are needed.
  size_t pos = 0;
  for (;;) {
    const std::span<const uint8_t> rest(rx_.data() + pos, rx_.size() - pos);
    QLinkFrame f;
    const FrameScan scan = ParseQLinkFrame(rest, f);
    if (scan == FrameScan::kIncomplete) {
      // Frames already dealt with are removed and the incomplete one moves to the front. The state
      // stays at receiving, so the next datagram is appended to it.
      rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(pos));
      // No more data can turn bytes beyond the largest frame into one.
      if (rx_.size() > kMaxReceiveBytes) {
        rx_.clear();
        state_ = ExchangeState::kWaiting;
      }
      return false;
    }
    size_t next = 0;
    if (scan == FrameScan::kInvalid) {
      // A damaged frame: the search goes on behind its magic.
      ++damaged_frames_;
      if (ignored != nullptr) ignored->push_back("Damaged: " + Hex(rest));
      // Starts at offset 1, because the search from 0 would find the damaged frame's own magic
      // again and never move on.
      next = FindQLinkMagic(rest, 1);
    } else {
      const bool from_controller =
          discovery_ || (f.receiver_nad == kOwnNad && f.sender_nad == request_nad_);
      // Only an acknowledgement has to match the expected length. A refusal passes with any
      // length, so its code reaches the caller instead of ending in a time-out.
      const bool fits = discovery_ || f.direction != kAcknowledge || expected_.Fits(f.data.size());
      if (!from_controller || !fits) {
        // Outside discovery only the addressed controller's answer to us counts, and only
        // in the shape the request expects: a frame of another controller, or a late answer
        // to an earlier request, must never be read as this request's answer. One of a
        // length an earlier request expected is most likely that request's, come late or
        // copied on the way.
        const bool late = from_controller && !fits &&
                          std::find(late_lengths_.begin(), late_lengths_.end(),
                                    static_cast<int>(f.data.size())) != late_lengths_.end();
        std::string why;
        if (late) {
          ++late_answers_;
          why = "late answer of " + std::to_string(f.data.size()) + " data bytes";
        } else if (!fits) {
          // Kept for the error text only; the wait goes on and the right answer can still arrive.
          // A later misfit replaces this one.
          misfit_ = "answer of " + std::to_string(f.data.size()) + " data bytes where " +
                    std::to_string(expected_.data_length) + " were expected";
          why = misfit_;
        }
        if (ignored != nullptr)
          ignored->push_back("Ignored (" + std::to_string(f.sender_nad) + "->" +
                             std::to_string(f.receiver_nad) + ")" +
                             (why.empty() ? "" : ", " + why) + ": " + Hex(rest.first(f.size)));
      } else {
        // Written before the state becomes ready, so the waiter finds the answer complete when it
        // wakes.
        response_code_ = f.direction;
        last_ip_ = info.peer_ip;
        last_data_.assign(f.data.begin(), f.data.end());
        // An acknowledged command answer addressed to us is only noted during discovery, and the
        // wait continues so that further controllers can be heard.
        const bool discovered = discovery_ && f.direction == kAcknowledge &&
                                f.msg_type == kCommandMessage && f.receiver_nad == kOwnNad;
        if (discovered) {
          discovered_nads_.push_back(std::to_string(f.sender_nad));
          discovered_ips_.push_back(info.peer_ip);
        }
        if (accepted != nullptr)
          accepted->push_back({info.peer_ip, info.peer_port, f.sender_nad, f.receiver_nad,
                               f.direction, f.msg_type, Hex(rest.first(f.size)), Hex(f.data)});
        if (!discovered) {
          // The request has its answer, so whatever follows in the buffer is dropped.
          rx_.clear();
          state_ = ExchangeState::kWaiting;
          return true;
        }
      }
      // The wait goes on; a further frame may follow in the same datagram.
      next = FindQLinkMagic(rest, f.size);
    }
    // No further magic: the buffer is emptied and the next datagram has to start a new frame.
    if (next == rest.size()) {
      rx_.clear();
      state_ = ExchangeState::kWaiting;
      return false;
    }
    pos += next;
  }
}

void QLinkClient::ReportProgress(uint32_t done, uint32_t total, bool& cancel, uint32_t max) {
  if (!on_progress_) return;
  // Scales done / total to the range up to max: 1 of 3 with max 250 gives 83. A total of 0 counts
  // as finished and avoids a division by zero. Halves go to the even number in the default
  // rounding mode, so 1 of 4 gives 62 rather than 63.
  const uint32_t progress =
      total == 0 ? max
                 : static_cast<uint32_t>(std::nearbyint(static_cast<double>(done) / total * max));
  on_progress_(progress, max, cancel);
}

void QLinkClient::Trace(const std::string& line) {
  if (!TraceToFile()) return;
  // Both the requesting thread and the listener write here. The lock keeps their lines apart and
  // also guards the folder against SetTraceFolder.
  std::lock_guard lock(trace_mutex_);
  // A trace that cannot be written must not disturb the exchange.
  std::ofstream file(std::filesystem::path(trace_folder_) / kTraceFileName,
                     std::ios::binary | std::ios::app);
  // The file is opened in append mode for each line and closed on return, so a line is handed to
  // the system before the exchange goes on.
  file << TraceTimeStamp() << line << "\r\n";
}
