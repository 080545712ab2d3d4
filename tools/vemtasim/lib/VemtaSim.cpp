/*
 * Answers UDP requests as a set of simulated controllers, kept in a map by NAD. Start binds the
 * socket and launches one thread, which polls for datagrams, hands those that fit its buffer to
 * OnDatagram and sends delayed answers from fPending once they fall due. OnDatagram parses the
 * frame, picks the addressed controllers and sends or queues what their HandleRequest returns.
 * fLock guards only the controller map; fPending belongs to the thread until Stop has joined it.
 * The thread reads fLog without a lock, so SetLog has to come before Start.
 */
#include "VemtaSim.h"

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

#include "uQLink.h"

namespace {

// A valid frame is at most 1042 bytes; anything larger is no request.
constexpr size_t ReceiveBufferSize = 2048;

std::string PeerText(const sockaddr_in& A) {
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &A.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(A.sin_port));
}

// Call it straight after the failed call, before anything else can change errno.
[[noreturn]] void ThrowErrno(const char* What) {
  throw std::system_error(errno, std::generic_category(), What);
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
  // 0 can't name a controller, because OnDatagram takes receiver 0 as addressing all of them.
  if (Config.NAD < 1) throw std::invalid_argument("controller NAD must be above 0");
  auto c = std::make_unique<TSimController>(Config, fClock);
  std::lock_guard lock(fLock);
  auto [it, added] = fControllers.try_emplace(Config.NAD, std::move(c));
  if (!added)
    throw std::invalid_argument("controller NAD " + std::to_string(Config.NAD) + " twice");
  // The map holds pointers, so this reference stays valid when later controllers are added.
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
    // Saved first, since close may overwrite errno.
    const int e = errno;
    close(fSocket);
    fSocket = -1;
    throw std::system_error(e, std::generic_category(),
                            "bind " + fBindAddress + ":" + std::to_string(fPort));
  }
  // getsockname has put the real address into addr, so with fPort 0 this is the port the kernel
  // picked.
  fBoundPort = ntohs(addr.sin_port);
  fWake = eventfd(0, EFD_CLOEXEC);
  if (fWake < 0) {
    const int e = errno;
    close(fSocket);
    fSocket = -1;
    throw std::system_error(e, std::generic_category(), "eventfd");
  }
  fThread = std::thread([this] { Run(); });
}

void TVemtaSim::Stop() {
  if (!Running()) return;
  const uint64_t one = 1;
  // A failed write would leave the thread blocked; eventfd writes of 1 only fail on overflow.
  if (write(fWake, &one, sizeof one) != sizeof one) std::perror("vemtasim: wake");
  // Join before closing: the thread uses both descriptors until Run returns. Answers not yet due
  // are dropped.
  fThread.join();
  close(fWake);
  close(fSocket);
  fWake = fSocket = -1;
  fPending.clear();
}

void TVemtaSim::Run() {
  pollfd fds[2] = {{fSocket, POLLIN, 0}, {fWake, POLLIN, 0}};
  uint8_t buf[ReceiveBufferSize];
  for (;;) {
    int timeout = -1;  // idle costs nothing: no answers pending, no wake-ups
    // The first key is the earliest due time: due at 5030 with the clock at 5010 waits 20 ms, and
    // an overdue answer gives 0, not a negative value that would block forever.
    if (!fPending.empty())
      timeout = static_cast<int>(std::max<int64_t>(0, fPending.begin()->first - SteadyMs()));
    if (poll(fds, 2, timeout) < 0 && errno != EINTR) {
      std::perror("vemtasim: poll");
      return;
    }
    if (fds[1].revents) return;
    if (fds[0].revents & POLLIN) {
      for (;;) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        // MSG_TRUNC returns the datagram's full length even if it was cut, so one of 3000 bytes is
        // dropped below instead of being parsed in part. MSG_DONTWAIT ends the loop once the
        // socket is drained.
        const ssize_t n = recvfrom(fSocket, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&peer), &len);
        if (n < 0) break;
        if (static_cast<size_t>(n) <= sizeof buf) OnDatagram(buf, static_cast<size_t>(n), peer);
      }
    }
    const int64_t now = SteadyMs();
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
    // Receiver 0 reaches every controller, but only for a ping; other commands sent to 0 get no
    // answer.
    if (req.ReceiverNAD == 0) {
      if (req.Command == cmdPing)
        for (auto& [nad, c] : fControllers) targets.push_back(c.get());
    } else if (auto it = fControllers.find(req.ReceiverNAD); it != fControllers.end()) {
      targets.push_back(it->second.get());
    }
  }
  const int64_t now = SteadyMs();
  // Runs after fLock is released, so a slow request doesn't hold up AddController or Controller.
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
        fPending.emplace(now + d.DelayMs, std::make_pair(Peer, std::move(d.Bytes)));
      }
    }
  }
}
