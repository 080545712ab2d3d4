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

#include "net/EthernetAdapter.h"
#include "protocol/QLinkCodec.h"

namespace {

// A valid frame is at most 1042 bytes; anything larger is no request.
constexpr size_t ReceiveBufferSize = 2048;

std::string PeerText(const sockaddr_in& A) {
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &A.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(A.sin_port));
}

[[noreturn]] void ThrowErrno(const char* What) {
  throw std::system_error(errno, std::generic_category(), What);
}

// The broadcast address of the adapter that owns Address; empty for 0.0.0.0, for
// an address of no local adapter and for an adapter without one.
std::string BroadcastOf(const std::string& Address) {
  std::string mask, id, name, gateway;
  if (Address == "0.0.0.0" || !FindAdapterByIP(Address, mask, id, name, gateway)) return {};
  const std::string broadcast = GetBroadcastIPv4(Address, mask);
  return broadcast == Address ? std::string() : broadcast;
}

}  // namespace

TVemtaSim::TVemtaSim(std::string BindAddress, uint16_t Port)
    : fBindAddress(std::move(BindAddress)), fPort(Port) {}

TVemtaSim::~TVemtaSim() {
  Stop();
}

void TVemtaSim::SetClock(TSimClock Clock) {
  fClock = std::move(Clock);
}

void TVemtaSim::SetLog(std::function<void(const std::string&)> Log) {
  fLog = std::move(Log);
}

TSimController& TVemtaSim::AddController(const TSimControllerConfig& Config) {
  if (Config.NAD < 1) throw std::invalid_argument("controller NAD must be above 0");
  auto c = std::make_unique<TSimController>(Config, fClock);
  std::lock_guard lock(fLock);
  auto [it, added] = fControllers.try_emplace(Config.NAD, std::move(c));
  if (!added)
    throw std::invalid_argument("controller NAD " + std::to_string(Config.NAD) + " twice");
  return *it->second;
}

TSimController& TVemtaSim::Controller(int32_t NAD) {
  std::lock_guard lock(fLock);
  auto it = fControllers.find(NAD);
  if (it == fControllers.end())
    throw std::out_of_range("no controller with NAD " + std::to_string(NAD));
  return *it->second;
}

void TVemtaSim::Start() {
  if (Running()) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(fPort);
  if (inet_pton(AF_INET, fBindAddress.c_str(), &addr.sin_addr) != 1)
    throw std::system_error(EINVAL, std::generic_category(),
                            "bind address " + fBindAddress + " is no IPv4 address");
  fSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fSocket < 0) ThrowErrno("socket");
  socklen_t len = sizeof addr;
  if (bind(fSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fSocket, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int e = errno;
    close(fSocket);
    fSocket = -1;
    throw std::system_error(e, std::generic_category(),
                            "bind " + fBindAddress + ":" + std::to_string(fPort));
  }
  fBoundPort = ntohs(addr.sin_port);
  // A socket bound to one address does not receive the broadcasts sent to its
  // adapter, yet a client finds its controller by exactly such a broadcast. A
  // second socket takes them in; the answers still leave from the first one.
  const std::string broadcast = BroadcastOf(fBindAddress);
  if (!broadcast.empty()) {
    sockaddr_in baddr = addr;
    inet_pton(AF_INET, broadcast.c_str(), &baddr.sin_addr);
    fBroadcastSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fBroadcastSocket < 0 ||
        bind(fBroadcastSocket, reinterpret_cast<sockaddr*>(&baddr), sizeof baddr) != 0) {
      const int e = errno;
      CloseSockets();
      throw std::system_error(e, std::generic_category(),
                              "bind " + broadcast + ":" + std::to_string(fBoundPort));
    }
  }
  fWake = eventfd(0, EFD_CLOEXEC);
  if (fWake < 0) {
    const int e = errno;
    CloseSockets();
    throw std::system_error(e, std::generic_category(), "eventfd");
  }
  fThread = std::thread([this] { Run(); });
}

void TVemtaSim::Stop() {
  if (!Running()) return;
  const uint64_t one = 1;
  // A failed write would leave the thread blocked; eventfd writes of 1 only fail on overflow.
  if (write(fWake, &one, sizeof one) != sizeof one) std::perror("vemtasim: wake");
  fThread.join();
  close(fWake);
  fWake = -1;
  CloseSockets();
  fPending.clear();
}

void TVemtaSim::CloseSockets() {
  if (fBroadcastSocket >= 0) close(fBroadcastSocket);
  if (fSocket >= 0) close(fSocket);
  fBroadcastSocket = fSocket = -1;
}

void TVemtaSim::Run() {
  // Without a broadcast socket its entry is negative, which poll skips.
  pollfd fds[3] = {{fSocket, POLLIN, 0}, {fWake, POLLIN, 0}, {fBroadcastSocket, POLLIN, 0}};
  uint8_t buf[ReceiveBufferSize];
  for (;;) {
    int timeout = -1;  // idle costs nothing: no answers pending, no wake-ups
    if (!fPending.empty()) {
      // Rounded up: an answer never leaves before its delay is over.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          fPending.begin()->first - std::chrono::steady_clock::now());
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
    while (!fPending.empty() && fPending.begin()->first <= now) {
      auto& [peer, bytes] = fPending.begin()->second;
      sendto(fSocket, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&peer),
             sizeof peer);
      fPending.erase(fPending.begin());
    }
  }
}

void TVemtaSim::OnDatagram(const uint8_t* Buf, size_t Count, const sockaddr_in& Peer) {
  TSimRequest req;
  const bool ok = ParseRequestFrame(Buf, Count, req);
  if (fLog)
    fLog("rx " + PeerText(Peer) + (ok ? "" : " (ignored: no sound request)") + ": " +
         BytesToHexStr(Buf, Count));
  if (!ok || req.Direction != md_REQ || req.MsgType != mt_COMMAND) return;

  std::vector<TSimController*> targets;
  {
    std::lock_guard lock(fLock);
    if (req.ReceiverNAD == 0) {
      if (req.Command == cmdPing)
        for (auto& [nad, c] : fControllers) targets.push_back(c.get());
    } else if (auto it = fControllers.find(req.ReceiverNAD); it != fControllers.end()) {
      targets.push_back(it->second.get());
    }
  }
  const auto now = std::chrono::steady_clock::now();
  for (TSimController* c : targets) {
    for (TSimDatagram& d : c->HandleRequest(req)) {
      if (fLog)
        fLog("tx " + PeerText(Peer) + (d.DelayMs ? " +" + std::to_string(d.DelayMs) + " ms" : "") +
             ": " + BytesToHexStr(d.Bytes.data(), d.Bytes.size()));
      if (d.DelayMs <= 0 && fPending.empty()) {
        sendto(fSocket, d.Bytes.data(), d.Bytes.size(), 0, reinterpret_cast<const sockaddr*>(&Peer),
               sizeof Peer);
      } else {
        // Queued behind anything still pending, so parts of one answer keep their order.
        fPending.emplace(now + std::chrono::milliseconds(d.DelayMs),
                         std::make_pair(Peer, std::move(d.Bytes)));
      }
    }
  }
}
