#include "net/UdpSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/EthernetAdapter.h"

namespace {

// The socket whose listener runs on this thread, so that a handler deactivating its own
// socket is told apart from everyone else.
thread_local const TUDPSocket* tListenerOf = nullptr;

std::string ErrorText(const std::string& What) {
  return What + ": " + std::strerror(errno);
}

sockaddr_in MakeAddress(const std::string& IP, uint16_t Port) {
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_port = htons(Port);
  if (inet_pton(AF_INET, IP.c_str(), &A.sin_addr) != 1)
    throw ESocketError("bad IPv4 address: " + IP);
  return A;
}

std::string AddressText(const sockaddr_in& A) {
  return IntToIPv4Text(ntohl(A.sin_addr.s_addr));
}

}  // namespace

TUDPSocket::~TUDPSocket() {
  Deactivate();
}

void TUDPSocket::SetOnRead(TReadHandler Handler) {
  if (Active()) throw std::logic_error("read handler changed on an active socket");
  fOnRead = std::move(Handler);
}

void TUDPSocket::SetBinding(const std::string& IP, uint16_t Port) {
  fHasBinding = true;
  fBindIP = IP;
  fBindPort = Port;
}

void TUDPSocket::ClearBinding() {
  fHasBinding = false;
  fBindIP = "0.0.0.0";
  fBindPort = 0;
}

void TUDPSocket::Activate() {
  if (Active()) return;
  if (tListenerOf == this) throw std::logic_error("socket reactivated from its own read handler");
  Deactivate();  // finishes a deactivation begun by the read handler
  const sockaddr_in Local = MakeAddress(fBindIP, fBindPort);
  const int Fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) throw ESocketError(ErrorText("socket"));
  const int On = 1;
  sockaddr_in Bound{};
  socklen_t Len = sizeof(Bound);
  if (setsockopt(Fd, SOL_SOCKET, SO_BROADCAST, &On, sizeof(On)) != 0 ||
      bind(Fd, reinterpret_cast<const sockaddr*>(&Local), sizeof(Local)) != 0 ||
      getsockname(Fd, reinterpret_cast<sockaddr*>(&Bound), &Len) != 0) {
    const std::string Error = ErrorText("bind " + fBindIP + ":" + std::to_string(fBindPort));
    close(Fd);
    throw ESocketError(Error);
  }
  const int WakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (WakeFd < 0) {
    const std::string Error = ErrorText("eventfd");
    close(Fd);
    throw ESocketError(Error);
  }
  fFd = Fd;
  fWakeFd = WakeFd;
  fBindIP = AddressText(Bound);
  fBindPort = ntohs(Bound.sin_port);
  fStop.store(false);
  fListener = std::thread(&TUDPSocket::Listen, this, fBindIP, fBindPort);
}

void TUDPSocket::Deactivate() {
  if (fFd < 0) return;
  fStop.store(true);
  // Deactivation from inside the read handler cannot wait for its own thread; the listener
  // ends after the handler returns and is joined by whoever deactivates or destroys next.
  if (tListenerOf == this) return;
  const uint64_t One = 1;
  [[maybe_unused]] const ssize_t Written = write(fWakeFd, &One, sizeof(One));
  fListener.join();
  close(fFd);
  close(fWakeFd);
  fFd = -1;
  fWakeFd = -1;
}

void TUDPSocket::SendTo(const std::string& IP, uint16_t Port, const uint8_t* Data, size_t Count) {
  if (!Active()) throw ESocketError("socket not active");
  const sockaddr_in To = MakeAddress(IP, Port);
  if (sendto(fFd, Data, Count, 0, reinterpret_cast<const sockaddr*>(&To), sizeof(To)) < 0)
    throw ESocketError(ErrorText("send to " + IP));
}

void TUDPSocket::Broadcast(uint16_t Port, const uint8_t* Data, size_t Count) {
  SendTo("255.255.255.255", Port, Data, Count);
}

void TUDPSocket::Listen(std::string LocalIP, uint16_t LocalPort) {
  tListenerOf = this;
  uint8_t Buffer[ReceiveBufferSize];
  pollfd Fds[2] = {{fFd, POLLIN, 0}, {fWakeFd, POLLIN, 0}};
  while (!fStop.load()) {
    // The time-out only bounds a wake-up that went missing; Deactivate signals the eventfd.
    // A pending socket error (POLLERR) is taken by the same recvfrom, so it cannot spin.
    if (poll(Fds, 2, 200) <= 0 || Fds[0].revents == 0) continue;
    sockaddr_in Peer{};
    socklen_t PeerLen = sizeof(Peer);
    const ssize_t Count = recvfrom(fFd, Buffer, sizeof(Buffer), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&Peer), &PeerLen);
    if (Count < 0 || fStop.load()) continue;
    if (fOnRead) {
      const TUDPPacketInfo Info{AddressText(Peer), ntohs(Peer.sin_port), LocalIP, LocalPort};
      fOnRead(Buffer, static_cast<size_t>(Count), Info);
    }
  }
}
