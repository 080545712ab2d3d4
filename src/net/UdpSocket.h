#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

class SocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Addresses of one received datagram: who sent it and the local end it arrived on.
struct UdpPacketInfo {
  std::string peer_ip;
  uint16_t peer_port = 0;
  std::string local_ip;
  uint16_t local_port = 0;
};

// A UDP socket with broadcast enabled, bound to one local IPv4 address and port, whose
// datagrams are handed to a read handler on the socket's own listener thread.
class UdpSocket {
 public:
  static constexpr size_t kReceiveBufferSize = 2048;  // longer datagrams are cut to this size
  using ReadHandler =
      std::function<void(const uint8_t* data, size_t count, const UdpPacketInfo& info)>;

  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Only while inactive: the listener thread reads the handler without a lock.
  void SetOnRead(ReadHandler handler);

  // The local end used by the next activation. Port 0 lets the system choose.
  void SetBinding(const std::string& ip, uint16_t port);
  void ClearBinding();
  bool HasBinding() const { return has_binding_; }
  // The requested local end, or the one the system gave while active.
  const std::string& BindingIP() const { return bind_ip_; }
  uint16_t BindingPort() const { return bind_port_; }

  bool Active() const { return fd_ >= 0 && !stop_.load(); }
  // Binds (to 0.0.0.0:0 when there is no binding) and starts the listener; SocketError on
  // failure, the socket then stays inactive.
  void Activate();
  // Stops the listener and closes the socket; returns once no handler runs any more. Called
  // from the read handler it only stops the listener: the socket is closed by the next
  // Activate, Deactivate or the destructor on another thread.
  void Deactivate();
  void SetActive(bool value) { value ? Activate() : Deactivate(); }

  // Drops the datagrams that have arrived and not yet been handed to the read handler, after
  // a handler run in progress has ended; returns how many. From then on the handler sees only
  // datagrams that arrive later. Called from the read handler it does not wait for itself.
  size_t DiscardPending();

  // SocketError when inactive or when the system refuses the datagram.
  void SendTo(const std::string& ip, uint16_t port, const uint8_t* data, size_t count);
  // To the limited broadcast address 255.255.255.255.
  void Broadcast(uint16_t port, const uint8_t* data, size_t count);

 private:
  void Listen(std::string local_ip, uint16_t local_port);

  ReadHandler on_read_;
  bool has_binding_ = false;
  std::string bind_ip_ = "0.0.0.0";
  uint16_t bind_port_ = 0;
  int fd_ = -1;
  int wake_fd_ = -1;  // eventfd that ends the listener's poll at once
  // Held by the listener from taking a datagram until its handler has returned, so that
  // DiscardPending never races a datagram already taken.
  std::mutex receive_mutex_;
  std::atomic<bool> stop_{false};
  std::thread listener_;
};
