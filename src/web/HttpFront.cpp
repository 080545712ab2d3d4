#include "web/HttpFront.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "config/IniReader.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint64_t kListenId = 0;
constexpr uint64_t kWakeId = 1;
// A refused client gets its answer and this long to stop sending, so that what
// it still sends does not reset the connection before it has read the answer.
constexpr milliseconds kLinger{1000};
constexpr size_t kLingerBytes = 256 * 1024;
constexpr milliseconds kSweepEvery{100};
// How long new connections are left in the kernel's queue when none can be
// taken.
constexpr milliseconds kAcceptPause{100};

// One connection as the front sees it. The loop's thread owns it; while a
// request of it is answered (kBusy) only the answering thread touches its
// socket, `in` and `keep`.
struct Connection {
  enum class State : uint8_t {
    kReading,  // waiting for a request or receiving one
    kHeld,     // a complete request, waiting for its address's turn
    kBusy,     // being answered
    kClosing,  // refused; what still comes is read and dropped
  };

  uint64_t id = 0;
  int fd = -1;
  std::string peer;  // the client's address, as bytes
  State state = State::kReading;
  // Accepted, the previous answer written, or refused.
  Clock::time_point since;
  std::string in;  // received and not yet answered
  // Where the search for the end of the head goes on; kept between reads, so
  // a client sending a byte at a time costs no more than one sending at once.
  size_t scanned = 0;
  size_t line_start = 0;
  size_t lines = 0;
  size_t first_line_end = 0;
  size_t head_end = 0;  // 0: not yet
  size_t request_size = 0;
  size_t served = 0;
  size_t dropped = 0;  // bytes read and dropped while closing
  bool keep = false;   // set by the answering thread

  void NextRequest() {
    in.erase(0, request_size);
    scanned = line_start = lines = first_line_end = head_end = request_size = 0;
  }
};

// The answering threads: created when a request finds none idle, up to a
// maximum; more requests wait in the queue.
class AnswerThreads {
 public:
  explicit AnswerThreads(size_t max_threads) : max_threads_(max_threads) {}
  ~AnswerThreads() { Shutdown(); }
  AnswerThreads(const AnswerThreads&) = delete;
  AnswerThreads& operator=(const AnswerThreads&) = delete;

  void Enqueue(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_ && threads_.size() < max_threads_) {
      threads_.emplace_back([this] { Work(); });
    } else {
      wake_.notify_one();
    }
  }

  // Runs the queued jobs, then ends the threads.
  void Shutdown() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  const size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

// One complete request for httplib to read, and the socket its answer goes
// to. httplib never reads past the request: what follows it is the next
// request's, and the front's to read.
class RequestStream final : public httplib::Stream {
 public:
  RequestStream(int fd, std::string_view request, milliseconds answer, milliseconds stall)
      : fd_(fd), request_(request), deadline_(Clock::now() + answer), stall_(stall) {}

  bool is_readable() const override { return read_ < request_.size(); }
  bool is_writable() const override {
    pollfd p{fd_, POLLOUT, 0};
    return poll(&p, 1, static_cast<int>(stall_.count())) == 1 && (p.revents & POLLOUT) != 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    const size_t n = std::min(size, request_.size() - read_);
    std::copy_n(request_.data() + read_, n, ptr);
    read_ += n;
    return static_cast<ssize_t>(n);
  }

  // A client that reads nothing for `stall`, or not the whole answer in
  // `answer`, gives up its thread.
  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      const ssize_t n = send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      const auto now = Clock::now();
      if (now >= deadline_) return -1;
      const auto left = std::chrono::duration_cast<milliseconds>(deadline_ - now) + milliseconds(1);
      pollfd p{fd_, POLLOUT, 0};
      const int ready = poll(&p, 1, static_cast<int>(std::min(stall_, left).count()));
      if (ready == 0 || (ready < 0 && errno != EINTR)) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    Address(getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    Address(getsockname, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  void Address(int (*name)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (name(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
      inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
      port = ntohs(v4->sin_port);
    } else if (a.ss_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
      inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      port = ntohs(v6->sin6_port);
    }
    ip = text;
  }

  const int fd_;
  const std::string_view request_;
  size_t read_ = 0;
  const Clock::time_point deadline_;
  const milliseconds stall_;
};

std::string PeerKey(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a).sin_addr;
    return {reinterpret_cast<const char*>(&v4), sizeof v4};
  }
  if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
    return {reinterpret_cast<const char*>(&v6), sizeof v6};
  }
  return {};
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

const char* Reason(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Service Unavailable";
  }
}

// The front's own answers, in the form of the server's other refusals.
std::string Refusal(int status, const std::string& text) {
  const std::string body = std::to_string(status) + " " + text + "\n";
  return "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
         "\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n\r\n" +
         body;
}

// What the bytes of a connection make so far.
struct Verdict {
  int status = 0;  // 0: not complete yet; 200: a complete request; else refused
  std::string text;
};

}  // namespace

class HttpFront::Loop {
 public:
  Loop(int listen_socket, const Limits& limits, Serve serve)
      : limits_(limits),
        serve_(std::move(serve)),
        listen_fd_(listen_socket),
        threads_(limits.max_threads) {
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    const int flags = fcntl(listen_fd_, F_GETFL);
    if (epoll_fd_ < 0 || wake_fd_ < 0 || flags < 0 ||
        fcntl(listen_fd_, F_SETFL, flags | O_NONBLOCK) != 0 || !Watch(listen_fd_, kListenId) ||
        !Watch(wake_fd_, kWakeId)) {
      const int err = errno;
      CloseAll();
      throw std::system_error(err, std::generic_category(), "web server");
    }
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (...) {
      CloseAll();
      throw;
    }
  }

  ~Loop() {
    stopping_ = true;
    Wake();
    if (thread_.joinable()) thread_.join();
    CloseAll();
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

 private:
  struct Peer {
    size_t connections = 0;
    size_t busy = 0;
  };

  void CloseAll() {
    for (int* fd : {&listen_fd_, &epoll_fd_, &wake_fd_}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }

  bool Watch(int fd, uint64_t id) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = id;
    return epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
  }
  void Unwatch(int fd) { epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr); }

  void Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }

  void Run() {
    epoll_event events[64];
    auto swept = Clock::now();
    while (!stopping_) {
      const int n = epoll_wait(epoll_fd_, events, 64, static_cast<int>(kSweepEvery.count()));
      for (int i = 0; i < n; ++i) {
        const uint64_t id = events[i].data.u64;
        if (id == kListenId) {
          Accept();
        } else if (id == kWakeId) {
          uint64_t count = 0;
          [[maybe_unused]] const ssize_t r = ::read(wake_fd_, &count, sizeof count);
          TakeAnswered();
        } else if (const auto it = connections_.find(id); it != connections_.end()) {
          Receive(*it->second);
        }
      }
      const auto now = Clock::now();
      if (now - swept >= kSweepEvery) {
        Sweep(now);
        swept = now;
      }
    }
    Finish();
  }

  void Accept() {
    while (accepting_) {
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&from), &len,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        // A connection that failed before it was taken, or a signal.
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        // Out of descriptors (the program's other files need theirs too): the
        // heaviest client gives one up. With none to give up, or on an error
        // of the socket itself, new connections wait in the kernel's queue.
        const bool resources =
            errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
        if (resources && Evict()) continue;
        Unwatch(listen_fd_);
        accepting_ = false;
        accept_again_ = Clock::now() + kAcceptPause;
        return;
      }
      if (connections_.size() >= limits_.max_connections && !Evict()) {
        // Every connection held is being answered.
        Send(fd, Refusal(503, "too many connections; try again"));
        close(fd);
        continue;
      }
      auto c = std::make_unique<Connection>();
      c->id = next_id_++;
      c->fd = fd;
      c->peer = PeerKey(from);
      c->since = Clock::now();
      if (!Watch(fd, c->id)) {
        close(fd);
        continue;
      }
      ++peers_[c->peer].connections;
      connections_.emplace(c->id, std::move(c));
    }
  }

  static void Send(int fd, const std::string& bytes) {
    [[maybe_unused]] const ssize_t n =
        send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  void Receive(Connection& c) {
    if (c.state == Connection::State::kBusy || c.state == Connection::State::kHeld) return;
    char buf[16 * 1024];
    for (;;) {
      const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        // The client has gone, or closed its side before its request was
        // whole: there is nothing to answer.
        Close(c);
        return;
      }
      if (c.state == Connection::State::kClosing) {
        c.dropped += static_cast<size_t>(n);
        if (c.dropped > kLingerBytes) return Close(c);
        continue;
      }
      c.in.append(buf, static_cast<size_t>(n));
      if (!Advance(c)) return;
    }
  }

  // Acts on what a reading connection holds: true while it needs more bytes.
  bool Advance(Connection& c) {
    const Verdict v = Examine(c);
    if (v.status == 0) return true;
    if (v.status == 200) {
      Dispatch(c);
    } else {
      Refuse(c, v.status, v.text);
    }
    return false;
  }

  Verdict Examine(Connection& c) const {
    while (c.head_end == 0) {
      const size_t nl = c.in.find('\n', c.scanned);
      if (nl == std::string::npos) {
        c.scanned = c.in.size();
        break;
      }
      // As httplib reads a head: the request line, then header lines up to an
      // empty one ended by CR LF.
      if (c.lines > 0 && nl == c.line_start + 1 && c.in[c.line_start] == '\r') {
        c.head_end = nl + 1;
      } else {
        if (c.lines == 0) c.first_line_end = nl + 1;
        ++c.lines;
        c.line_start = nl + 1;
      }
      c.scanned = nl + 1;
    }
    const size_t head = c.head_end != 0 ? c.head_end : c.in.size();
    if (head > limits_.max_head) {
      if (c.lines == 0 || c.first_line_end > limits_.max_head) {
        return {414, "request line too long (at most 8192 bytes)"};
      }
      return {431,
              "request header too large (at most " + std::to_string(limits_.max_head) + " bytes)"};
    }
    if (c.head_end == 0) return {};
    if (c.request_size == 0) {
      // The body's length, to have the whole request before it is answered.
      std::optional<uint64_t> length;
      size_t pos = c.first_line_end;
      while (pos + 2 < c.head_end) {
        const size_t nl = c.in.find('\n', pos);
        const std::string_view line(c.in.data() + pos, nl - pos);
        pos = nl + 1;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = Trim(line.substr(colon + 1));
        if (SameTextAscii(name, "transfer-encoding")) {
          return {411, "a request body needs a Content-Length"};
        }
        if (!SameTextAscii(name, "content-length")) continue;
        uint64_t v = 0;
        const bool digits =
            !value.empty() && value.size() <= 18 &&
            std::all_of(value.begin(), value.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
        for (const char ch : value) v = v * 10 + static_cast<uint64_t>(ch - '0');
        if (!digits || (length && *length != v)) return {400, "bad Content-Length"};
        length = v;
      }
      if (length.value_or(0) > limits_.max_body) {
        return {413,
                "request body too large (at most " + std::to_string(limits_.max_body) + " bytes)"};
      }
      c.request_size = c.head_end + static_cast<size_t>(length.value_or(0));
    }
    if (c.in.size() < c.request_size) return {};
    return {200, {}};
  }

  void Dispatch(Connection& c) {
    Unwatch(c.fd);
    Peer& peer = peers_[c.peer];
    if (peer.busy >= limits_.max_per_address && !stopping_) {
      c.state = Connection::State::kHeld;
      return;
    }
    ++peer.busy;
    c.state = Connection::State::kBusy;
    const bool last = c.served + 1 >= limits_.max_requests_per_connection || stopping_;
    Connection* const answering = &c;
    threads_.Enqueue([this, answering, last] {
      Connection& a = *answering;
      RequestStream stream(a.fd, std::string_view(a.in).substr(0, a.request_size), limits_.answer,
                           limits_.stall);
      a.keep = serve_(stream, last) && !last;
      {
        std::lock_guard lock(answered_mutex_);
        answered_.push_back(a.id);
      }
      Wake();
    });
  }

  void TakeAnswered() {
    std::vector<uint64_t> answered;
    {
      std::lock_guard lock(answered_mutex_);
      answered.swap(answered_);
    }
    for (const uint64_t id : answered) {
      Connection& c = *connections_.at(id);
      const std::string peer = c.peer;
      --peers_[peer].busy;
      if (!c.keep || stopping_) {
        Close(c);
      } else {
        c.NextRequest();
        ++c.served;
        c.since = Clock::now();
        c.state = Connection::State::kReading;
        if (!Watch(c.fd, c.id)) {
          Close(c);
        } else if (!c.in.empty()) {
          Advance(c);  // a request sent right behind the previous one
        }
      }
      DispatchHeld(peer);
    }
  }

  // The oldest complete request of `peer` that waits for its turn.
  void DispatchHeld(const std::string& peer) {
    const auto p = peers_.find(peer);
    if (p == peers_.end() || p->second.busy >= limits_.max_per_address) return;
    Connection* next = nullptr;
    for (const auto& [id, c] : connections_) {
      if (c->state == Connection::State::kHeld && c->peer == peer &&
          (next == nullptr || c->since < next->since)) {
        next = c.get();
      }
    }
    if (next != nullptr) Dispatch(*next);
  }

  // The refused client reads the reason; the connection closes after a while.
  void Refuse(Connection& c, int status, const std::string& text) {
    Send(c.fd, Refusal(status, text));
    shutdown(c.fd, SHUT_WR);
    c.state = Connection::State::kClosing;
    c.since = Clock::now();
    c.in.clear();
    c.in.shrink_to_fit();
  }

  // Makes room: closes a connection that is not being answered, from the
  // client holding the most (a refused one first, then one still sending its
  // request, the longest waiting first). False when there is none.
  bool Evict() {
    Connection* victim = nullptr;
    auto rank = [this](const Connection& c) {
      return std::make_tuple(c.state == Connection::State::kClosing, peers_.at(c.peer).connections,
                             c.state == Connection::State::kReading,
                             Clock::time_point::max() - c.since);
    };
    for (const auto& [id, c] : connections_) {
      if (c->state == Connection::State::kBusy) continue;
      if (victim == nullptr || rank(*c) > rank(*victim)) victim = c.get();
    }
    if (victim == nullptr) return false;
    Drop(*victim);
    return true;
  }

  // Closes a connection that has not been answered; a client that has begun a
  // request learns why.
  void Drop(Connection& c) {
    if (c.state != Connection::State::kClosing && !c.in.empty()) {
      Send(c.fd, Refusal(503, "too many connections; try again"));
    }
    Close(c);
  }

  void Close(Connection& c) {
    if (c.state != Connection::State::kBusy && c.state != Connection::State::kHeld) Unwatch(c.fd);
    shutdown(c.fd, SHUT_RDWR);
    close(c.fd);
    const auto p = peers_.find(c.peer);
    if (--p->second.connections == 0) peers_.erase(p);
    connections_.erase(c.id);
  }

  void Sweep(Clock::time_point now) {
    if (!accepting_ && now >= accept_again_) accepting_ = Watch(listen_fd_, kListenId);
    std::vector<Connection*> idle, late, lingered, slow;
    std::unordered_map<std::string, size_t> reading;
    for (const auto& [id, c] : connections_) {
      const auto age = now - c->since;
      if (c->state == Connection::State::kClosing) {
        if (age >= kLinger) lingered.push_back(c.get());
      } else if (c->state == Connection::State::kReading) {
        if (c->in.empty() && age >= limits_.idle) {
          idle.push_back(c.get());
        } else if (age >= limits_.request) {
          late.push_back(c.get());
        } else {
          ++reading[c->peer];
          if (age >= limits_.slow) slow.push_back(c.get());
        }
      }
    }
    for (Connection* c : idle) Close(*c);
    for (Connection* c : lingered) Close(*c);
    const std::string seconds = std::to_string(limits_.request.count() / 1000);
    for (Connection* c : late) {
      Refuse(*c, 408, "the request was not complete within " + seconds + " s");
    }
    // An address with more connections than its share that are slow in
    // sending a request gives up the longest waiting of them.
    std::sort(slow.begin(), slow.end(),
              [](const Connection* a, const Connection* b) { return a->since < b->since; });
    for (Connection* c : slow) {
      size_t& count = reading[c->peer];
      if (count <= limits_.max_per_address) continue;
      --count;
      Drop(*c);
    }
  }

  // Stops taking connections; complete requests are still answered.
  void Finish() {
    Unwatch(listen_fd_);
    close(listen_fd_);
    listen_fd_ = -1;
    std::vector<Connection*> all;
    for (const auto& [id, c] : connections_) all.push_back(c.get());
    for (Connection* c : all) {
      if (c->state == Connection::State::kHeld) {
        Dispatch(*c);
      } else if (c->state != Connection::State::kBusy) {
        Close(*c);
      }
    }
    // A client slow to read its answer is not waited for long: its socket is
    // shut, and the write fails at once.
    const auto cut = Clock::now() + limits_.stall;
    bool cut_done = false;
    while (!connections_.empty()) {
      if (!cut_done && Clock::now() >= cut) {
        for (const auto& [id, c] : connections_) shutdown(c->fd, SHUT_RDWR);
        cut_done = true;
      }
      pollfd p{wake_fd_, POLLIN, 0};
      poll(&p, 1, static_cast<int>(kSweepEvery.count()));
      uint64_t count = 0;
      [[maybe_unused]] const ssize_t r = ::read(wake_fd_, &count, sizeof count);
      TakeAnswered();
    }
    threads_.Shutdown();
  }

  const Limits limits_;
  const Serve serve_;
  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};
  bool accepting_ = true;
  Clock::time_point accept_again_;
  uint64_t next_id_ = kWakeId + 1;
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
  std::unordered_map<std::string, Peer> peers_;
  std::mutex answered_mutex_;
  std::vector<uint64_t> answered_;
  AnswerThreads threads_;
  std::thread thread_;
};

HttpFront::HttpFront(int listen_socket, const Limits& limits, Serve serve)
    : loop_(std::make_unique<Loop>(listen_socket, limits, std::move(serve))) {}

HttpFront::~HttpFront() {
  Stop();
}

void HttpFront::Stop() {
  loop_.reset();
}
