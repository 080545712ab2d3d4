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
thread_local const UdpSocket* current_listener = nullptr;

std::string ErrorText(const std::string& What) {
  return What + ": " + std::strerror(errno);
}

sockaddr_in MakeAddress(const std::string& IP, uint16_t Port) {
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_port = htons(Port);
  if (inet_pton(AF_INET, IP.c_str(), &A.sin_addr) != 1)
    throw SocketError("bad IPv4 address: " + IP);
  return A;
}

std::string AddressText(const sockaddr_in& A) {
  return IntToIPv4Text(ntohl(A.sin_addr.s_addr));
}

}  // namespace

UdpSocket::~UdpSocket() {
  Deactivate();
}

void UdpSocket::SetOnRead(ReadHandler Handler) {
  if (Active()) throw std::logic_error("read handler changed on an active socket");
  on_read_ = std::move(Handler);
}

void UdpSocket::SetBinding(const std::string& IP, uint16_t Port) {
  has_binding_ = true;
  bind_ip_ = IP;
  bind_port_ = Port;
}

void UdpSocket::ClearBinding() {
  has_binding_ = false;
  bind_ip_ = "0.0.0.0";
  bind_port_ = 0;
}

void UdpSocket::Activate() {
  if (Active()) return;
  if (current_listener == this)
    throw std::logic_error("socket reactivated from its own read handler");
  Deactivate();  // finishes a deactivation begun by the read handler
  const sockaddr_in Local = MakeAddress(bind_ip_, bind_port_);
  const int Fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) throw SocketError(ErrorText("socket"));
  const int On = 1;
  sockaddr_in Bound{};
  socklen_t Len = sizeof(Bound);
  if (setsockopt(Fd, SOL_SOCKET, SO_BROADCAST, &On, sizeof(On)) != 0 ||
      bind(Fd, reinterpret_cast<const sockaddr*>(&Local), sizeof(Local)) != 0 ||
      getsockname(Fd, reinterpret_cast<sockaddr*>(&Bound), &Len) != 0) {
    const std::string Error = ErrorText("bind " + bind_ip_ + ":" + std::to_string(bind_port_));
    close(Fd);
    throw SocketError(Error);
  }
  const int WakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (WakeFd < 0) {
    const std::string Error = ErrorText("eventfd");
    close(Fd);
    throw SocketError(Error);
  }
  fd_ = Fd;
  wake_fd_ = WakeFd;
  bind_ip_ = AddressText(Bound);
  bind_port_ = ntohs(Bound.sin_port);
  stop_.store(false);
  listener_ = std::thread(&UdpSocket::Listen, this, bind_ip_, bind_port_);
}

void UdpSocket::Deactivate() {
  if (fd_ < 0) return;
  stop_.store(true);
  // Deactivation from inside the read handler cannot wait for its own thread; the listener
  // ends after the handler returns and is joined by whoever deactivates or destroys next.
  if (current_listener == this) return;
  const uint64_t One = 1;
  [[maybe_unused]] const ssize_t Written = write(wake_fd_, &One, sizeof(One));
  listener_.join();
  close(fd_);
  close(wake_fd_);
  fd_ = -1;
  wake_fd_ = -1;
}

void UdpSocket::SendTo(const std::string& IP, uint16_t Port, const uint8_t* Data, size_t Count) {
  if (!Active()) throw SocketError("socket not active");
  const sockaddr_in To = MakeAddress(IP, Port);
  if (sendto(fd_, Data, Count, 0, reinterpret_cast<const sockaddr*>(&To), sizeof(To)) < 0)
    throw SocketError(ErrorText("send to " + IP));
}

void UdpSocket::Broadcast(uint16_t Port, const uint8_t* Data, size_t Count) {
  SendTo("255.255.255.255", Port, Data, Count);
}

void UdpSocket::Listen(std::string LocalIP, uint16_t LocalPort) {
  current_listener = this;
  uint8_t Buffer[ReceiveBufferSize];
  pollfd Fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  while (!stop_.load()) {
    // The time-out only bounds a wake-up that went missing; Deactivate signals the eventfd.
    // A pending socket error (POLLERR) is taken by the same recvfrom, so it cannot spin.
    if (poll(Fds, 2, 200) <= 0 || Fds[0].revents == 0) continue;
    sockaddr_in Peer{};
    socklen_t PeerLen = sizeof(Peer);
    const ssize_t Count = recvfrom(fd_, Buffer, sizeof(Buffer), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&Peer), &PeerLen);
    if (Count < 0 || stop_.load()) continue;
    if (on_read_) {
      const UdpPacketInfo Info{AddressText(Peer), ntohs(Peer.sin_port), LocalIP, LocalPort};
      on_read_(Buffer, static_cast<size_t>(Count), Info);
    }
  }
}
