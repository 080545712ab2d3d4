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

std::string ErrorText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

sockaddr_in MakeAddress(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1)
    throw SocketError("bad IPv4 address: " + ip);
  return a;
}

std::string AddressText(const sockaddr_in& a) {
  return IntToIPv4Text(ntohl(a.sin_addr.s_addr));
}

}  // namespace

UdpSocket::~UdpSocket() {
  Deactivate();
}

void UdpSocket::SetOnRead(ReadHandler handler) {
  if (Active()) throw std::logic_error("read handler changed on an active socket");
  on_read_ = std::move(handler);
}

void UdpSocket::SetBinding(const std::string& ip, uint16_t port) {
  has_binding_ = true;
  bind_ip_ = ip;
  bind_port_ = port;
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
  const sockaddr_in local = MakeAddress(bind_ip_, bind_port_);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw SocketError(ErrorText("socket"));
  const int on = 1;
  sockaddr_in bound{};
  socklen_t len = sizeof(bound);
  if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0 ||
      bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    const std::string error = ErrorText("bind " + bind_ip_ + ":" + std::to_string(bind_port_));
    close(fd);
    throw SocketError(error);
  }
  const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    const std::string error = ErrorText("eventfd");
    close(fd);
    throw SocketError(error);
  }
  fd_ = fd;
  wake_fd_ = wake_fd;
  bind_ip_ = AddressText(bound);
  bind_port_ = ntohs(bound.sin_port);
  stop_.store(false);
  listener_ = std::thread(&UdpSocket::Listen, this, bind_ip_, bind_port_);
}

void UdpSocket::Deactivate() {
  if (fd_ < 0) return;
  stop_.store(true);
  // Deactivation from inside the read handler cannot wait for its own thread; the listener
  // ends after the handler returns and is joined by whoever deactivates or destroys next.
  if (current_listener == this) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(wake_fd_, &one, sizeof(one));
  listener_.join();
  close(fd_);
  close(wake_fd_);
  fd_ = -1;
  wake_fd_ = -1;
}

void UdpSocket::SendTo(const std::string& ip, uint16_t port, const uint8_t* data, size_t count) {
  if (!Active()) throw SocketError("socket not active");
  const sockaddr_in to = MakeAddress(ip, port);
  if (sendto(fd_, data, count, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) < 0)
    throw SocketError(ErrorText("send to " + ip));
}

void UdpSocket::Broadcast(uint16_t port, const uint8_t* data, size_t count) {
  SendTo("255.255.255.255", port, data, count);
}

size_t UdpSocket::DiscardPending() {
  if (fd_ < 0) return 0;
  std::unique_lock lock(receive_mutex_, std::defer_lock);
  if (current_listener != this) lock.lock();
  size_t dropped = 0;
  uint8_t byte = 0;
  // One byte taken is the whole datagram gone. A pending socket error is taken by the call
  // that reports it; the datagrams behind it are still to go.
  for (int errors = 0; errors < 4;) {
    if (recvfrom(fd_, &byte, 1, MSG_DONTWAIT | MSG_TRUNC, nullptr, nullptr) >= 0) {
      ++dropped;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      break;
    } else {
      ++errors;
    }
  }
  return dropped;
}

void UdpSocket::Listen(std::string local_ip, uint16_t local_port) {
  current_listener = this;
  uint8_t buffer[kReceiveBufferSize];
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  while (!stop_.load()) {
    // The time-out only bounds a wake-up that went missing; Deactivate signals the eventfd.
    // A pending socket error (POLLERR) is taken by the same recvfrom, so it cannot spin.
    if (poll(fds, 2, 200) <= 0 || fds[0].revents == 0) continue;
    const std::lock_guard lock(receive_mutex_);
    sockaddr_in peer{};
    socklen_t peer_len = sizeof(peer);
    const ssize_t count = recvfrom(fd_, buffer, sizeof(buffer), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&peer), &peer_len);
    if (count < 0 || stop_.load()) continue;
    if (on_read_) {
      const UdpPacketInfo info{AddressText(peer), ntohs(peer.sin_port), local_ip, local_port};
      on_read_(buffer, static_cast<size_t>(count), info);
    }
  }
}
