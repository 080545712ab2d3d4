#include "vemtasim/lib/Simulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "net/EthernetAdapter.h"
#include "protocol/QLinkCodec.h"

namespace {

// A valid frame is at most 1042 bytes; anything larger is no request.
constexpr size_t kReceiveBufferSize = 2048;
constexpr int kReceiveBufferBytes = 4 << 20;

std::string PeerText(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

[[noreturn]] void ThrowErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The broadcast address of the adapter Address belongs to: the one that has it, or else
// the one whose network holds it (loopback answers for all of 127.0.0.0/8, so simulators
// may sit side by side on 127.0.0.2, 127.0.0.3, ...). Empty for 0.0.0.0, for an address of
// no local adapter and for an adapter without a broadcast address.
std::string BroadcastOf(const std::string& address) {
  std::vector<SystemAdapter> adapters;
  if (address == "0.0.0.0" || !QuerySystemAdapters(adapters)) return {};
  const uint32_t ip = IPv4TextToInt(address);
  const SystemAdapter* owner = nullptr;
  for (const SystemAdapter& a : adapters)
    if (a.ip_address == address) owner = &a;
  for (const SystemAdapter& a : adapters) {
    const uint32_t mask = IPv4TextToInt(a.subnet_mask);
    if (owner == nullptr && a.ip_address != "0.0.0.0" && mask != 0 &&
        (IPv4TextToInt(a.ip_address) & mask) == (ip & mask))
      owner = &a;
  }
  if (owner == nullptr) return {};
  const std::string broadcast = GetBroadcastIPv4(address, owner->subnet_mask);
  return broadcast == address ? std::string() : broadcast;
}

}  // namespace

Simulator::Simulator(std::string bind_address, uint16_t port)
    : bind_address_(std::move(bind_address)), port_(port) {}

Simulator::~Simulator() {
  Stop();
}

void Simulator::SetClock(SimClock clock) {
  clock_ = std::move(clock);
}

void Simulator::SetLog(std::function<void(const std::string&)> log) {
  log_ = std::move(log);
}

SimController& Simulator::AddController(const SimControllerConfig& config) {
  if (config.nad < 1) throw std::invalid_argument("controller NAD must be above 0");
  auto c = std::make_unique<SimController>(config, clock_);
  std::lock_guard lock(lock_);
  auto [it, added] = controllers_.try_emplace(config.nad, std::move(c));
  if (!added)
    throw std::invalid_argument("controller NAD " + std::to_string(config.nad) + " twice");
  return *it->second;
}

SimController& Simulator::Controller(int32_t nad) {
  std::lock_guard lock(lock_);
  auto it = controllers_.find(nad);
  if (it == controllers_.end())
    throw std::out_of_range("no controller with NAD " + std::to_string(nad));
  return *it->second;
}

void Simulator::Start() {
  if (Running()) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  if (inet_pton(AF_INET, bind_address_.c_str(), &addr.sin_addr) != 1)
    throw std::system_error(EINVAL, std::generic_category(),
                            "bind address " + bind_address_ + " is no IPv4 address");
  socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) ThrowErrno("socket");
  socklen_t len = sizeof addr;
  if (bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(socket_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int e = errno;
    close(socket_);
    socket_ = -1;
    throw std::system_error(e, std::generic_category(),
                            "bind " + bind_address_ + ":" + std::to_string(port_));
  }
  bound_port_ = ntohs(addr.sin_port);
  // Every logger's cycle sends to all hosted controllers at once; the default buffer
  // holds some 200 small datagrams, too few for a thousand controllers in one process.
  // The system caps it at its own maximum, which is fine too.
  const int receive_buffer = kReceiveBufferBytes;
  setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  // A socket bound to one address does not receive the broadcasts sent to its
  // adapter, yet a client finds its controller by exactly such a broadcast. A
  // second socket takes them in; the answers still leave from the first one.
  // Simulators on other addresses of the adapter share that broadcast address and
  // port: with SO_REUSEADDR on each, every one of them gets its own copy.
  const std::string broadcast = BroadcastOf(bind_address_);
  if (!broadcast.empty()) {
    sockaddr_in baddr = addr;
    inet_pton(AF_INET, broadcast.c_str(), &baddr.sin_addr);
    broadcast_socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (broadcast_socket_ < 0 ||
        setsockopt(broadcast_socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        setsockopt(broadcast_socket_, SOL_SOCKET, SO_RCVBUF, &receive_buffer,
                   sizeof receive_buffer) != 0 ||
        bind(broadcast_socket_, reinterpret_cast<sockaddr*>(&baddr), sizeof baddr) != 0) {
      const int e = errno;
      CloseSockets();
      throw std::system_error(e, std::generic_category(),
                              "bind " + broadcast + ":" + std::to_string(bound_port_));
    }
  }
  wake_ = eventfd(0, EFD_CLOEXEC);
  if (wake_ < 0) {
    const int e = errno;
    CloseSockets();
    throw std::system_error(e, std::generic_category(), "eventfd");
  }
  thread_ = std::thread([this] { Run(); });
}

void Simulator::Stop() {
  if (!Running()) return;
  const uint64_t one = 1;
  // A failed write would leave the thread blocked; eventfd writes of 1 only fail on overflow.
  if (write(wake_, &one, sizeof one) != sizeof one) std::perror("vemtasim: wake");
  thread_.join();
  close(wake_);
  wake_ = -1;
  CloseSockets();
  pending_.clear();
}

void Simulator::CloseSockets() {
  if (broadcast_socket_ >= 0) close(broadcast_socket_);
  if (socket_ >= 0) close(socket_);
  broadcast_socket_ = socket_ = -1;
}

void Simulator::Run() {
  // Without a broadcast socket its entry is negative, which poll skips.
  pollfd fds[3] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}, {broadcast_socket_, POLLIN, 0}};
  uint8_t buf[kReceiveBufferSize];
  for (;;) {
    int timeout = -1;  // idle costs nothing: no answers pending, no wake-ups
    if (!pending_.empty()) {
      // Rounded up: an answer never leaves before its delay is over.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          pending_.begin()->first - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    if (poll(fds, 3, timeout) < 0 && errno != EINTR) {
      std::perror("vemtasim: poll");
      return;
    }
    if (fds[1].revents) return;
    for (const pollfd& f : {fds[0], fds[2]}) {
      if (!(f.revents & POLLIN)) continue;
      for (;;) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const ssize_t n = recvfrom(f.fd, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&peer), &len);
        if (n < 0) break;
        if (static_cast<size_t>(n) <= sizeof buf) OnDatagram(buf, static_cast<size_t>(n), peer);
      }
    }
    const auto now = std::chrono::steady_clock::now();
    while (!pending_.empty() && pending_.begin()->first <= now) {
      auto& [peer, bytes] = pending_.begin()->second;
      sendto(socket_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&peer),
             sizeof peer);
      pending_.erase(pending_.begin());
    }
  }
}

void Simulator::OnDatagram(const uint8_t* buf, size_t count, const sockaddr_in& peer) {
  SimRequest req;
  const bool ok = ParseRequestFrame(buf, count, req);
  if (log_)
    log_("rx " + PeerText(peer) + (ok ? "" : " (ignored: no sound request)") + ": " +
         BytesToHexStr(buf, count));
  if (!ok || req.direction != kRequest || req.msg_type != kCommandMessage) return;

  std::vector<SimController*> targets;
  {
    std::lock_guard lock(lock_);
    if (req.receiver_nad == 0) {
      if (req.command == kPing)
        for (auto& [nad, c] : controllers_) targets.push_back(c.get());
    } else if (auto it = controllers_.find(req.receiver_nad); it != controllers_.end()) {
      targets.push_back(it->second.get());
    }
  }
  const auto now = std::chrono::steady_clock::now();
  for (SimController* c : targets) {
    for (SimDatagram& d : c->HandleRequest(req)) {
      if (log_)
        log_("tx " + PeerText(peer) +
             (d.delay_ms ? " +" + std::to_string(d.delay_ms) + " ms" : "") + ": " +
             BytesToHexStr(d.bytes.data(), d.bytes.size()));
      if (d.delay_ms <= 0 && pending_.empty()) {
        sendto(socket_, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&peer),
               sizeof peer);
      } else {
        // Queued behind anything still pending, so parts of one answer keep their order.
        pending_.emplace(now + std::chrono::milliseconds(d.delay_ms),
                         std::make_pair(peer, std::move(d.bytes)));
      }
    }
  }
}
