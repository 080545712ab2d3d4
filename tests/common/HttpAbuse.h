#pragma once
// Requests no browser sends: a batch of malformed ones, clients that stall and a
// burst of connections, sent to a web server on loopback. The status page's
// server test and the end-to-end test of the program both send it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace http_test {

using namespace std::string_literals;

// A connected TCP socket to the server on loopback; closed with the object.
class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return connected_; }
  void Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;  // the server may close early on a bad request
      sent += static_cast<size_t>(n);
    }
  }
  // One response, or what came until the server closed or stayed silent for
  // timeout_ms.
  std::string Receive(int timeout_ms = 5000) {
    std::string out;
    char buf[4096];
    pollfd p{fd_, POLLIN, 0};
    while (!Complete(out) && poll(&p, 1, timeout_ms) == 1) {
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  static bool Complete(const std::string& response) {
    const size_t end = response.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const size_t length = response.find("Content-Length: ");
    if (length == std::string::npos || length > end) return true;
    return response.size() >= end + 4 + std::stoul(response.substr(length + 16));
  }

  int fd_ = -1;
  bool connected_ = false;
};

inline int StatusOf(const std::string& response) {
  if (!response.starts_with("HTTP/1.1 ")) return -1;
  return std::stoi(response.substr(9, 3));
}

// Connections that send a request head a little at a time and never end it, as
// a client on a dying link or one that means harm: each starts with the
// request line, and every Trickle sends one more header line (or one more byte
// of one) on each connection the server has not closed.
class SlowClients {
 public:
  // `count` connections to the server on 127.0.0.1:port, from the source
  // addresses 127.0.0.first .. 127.0.0.(first + addresses - 1) in turn.
  SlowClients(uint16_t port, int count, int addresses = 1, int first = 1) {
    for (int i = 0; i < count; ++i) {
      Slow s;
      s.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + first + i % addresses);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool connected = s.fd >= 0 &&
                             bind(s.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                             connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
      if (!connected) {
        if (s.fd >= 0) close(s.fd);
        continue;
      }
      s.open = Push(s.fd, "GET /api/values HTTP/1.1\r\n");
      clients_.push_back(s);
    }
  }
  ~SlowClients() {
    for (const Slow& s : clients_) close(s.fd);
  }
  SlowClients(const SlowClients&) = delete;
  SlowClients& operator=(const SlowClients&) = delete;

  int Connected() const { return static_cast<int>(clients_.size()); }

  void Trickle(bool one_byte) {
    static const std::string kLine = "X-Slow: still here\r\n";
    Collect();
    for (Slow& s : clients_) {
      if (!s.open) continue;
      const size_t n = one_byte ? 1 : kLine.size() - s.sent % kLine.size();
      s.open = Push(s.fd, kLine.substr(s.sent % kLine.size(), n));
      s.sent += n;
    }
  }

  // The connections the server has not closed yet.
  int Open() {
    Collect();
    int open = 0;
    for (const Slow& s : clients_) open += s.open ? 1 : 0;
    return open;
  }
  // How many were answered with `status` before the server closed them.
  int Answered(int status) {
    Collect();
    int n = 0;
    for (const Slow& s : clients_) n += StatusOf(s.answer) == status ? 1 : 0;
    return n;
  }

 private:
  struct Slow {
    int fd = -1;
    bool open = false;
    size_t sent = 0;
    std::string answer;
  };

  static bool Push(int fd, const std::string& bytes) {
    // A full send buffer only means the server reads slower still.
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0 ||
           errno == EAGAIN || errno == EWOULDBLOCK;
  }

  // Takes in what the server said and notes the connections it closed.
  void Collect() {
    char buf[512];
    for (Slow& s : clients_) {
      while (s.open) {
        const ssize_t n = recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
          if (s.answer.size() < 4096) s.answer.append(buf, static_cast<size_t>(n));
        } else {
          if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) s.open = false;
          break;
        }
      }
    }
  }

  std::vector<Slow> clients_;
};

// Sends the batch and checks each answer: refused with the status the server
// gives such a request, or closed; never a page served for garbage. The stalled
// clients stay connected until the function returns.
inline void SendMalformedRequests(uint16_t port) {
  // Clients that connect and say nothing, or stop in the middle of a line.
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (int i = 0; i < 40; ++i) {
    stalled.push_back(std::make_unique<RawClient>(port));
    if (i % 2 == 1) stalled.back()->Send("GET /api/values HTTP/1.1\r\nHost: x");
  }

  struct Case {
    const char* what;
    std::string bytes;
    int status;  // -1: the server may just close
  };
  const Case cases[] = {
      {"long request line", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"NUL in the request line", "GET /api/va\0lues HTTP/1.1\r\n\r\n"s, -1},
      {"NUL in a header", "GET /api/values HTTP/1.1\r\nX: a\0b\r\n\r\n"s, 400},
      {"huge header", "GET /api/values HTTP/1.1\r\nX: " + std::string(100000, 'h') + "\r\n\r\n",
       -1},
      {"many headers",
       [] {
         std::string s = "GET /api/values HTTP/1.1\r\n";
         for (int i = 0; i < 5000; ++i) s += "X" + std::to_string(i) + ": y\r\n";
         return s + "\r\n";
       }(),
       431},
      {"bad percent escape", "GET /api/read?q=%g1 HTTP/1.1\r\n\r\n", 400},
      // A request is read whole before it is answered, its body too: one that
      // cannot say how long it is, or says too much, is refused at once.
      {"body too large", "POST /api/values HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n", 413},
      {"chunked body", "POST /api/values HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       411},
      {"two lengths",
       "POST /api/values HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"length not a number", "POST /api/values HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"not HTTP", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 garbage\r\n\r\n"s, -1},
      {"no method", " / HTTP/1.1\r\n\r\n", -1},
      {"binary line", std::string(3000, '\xff') + "\r\n\r\n", -1},
  };
  for (const Case& c : cases) {
    RawClient client(port);
    ASSERT_TRUE(client.Connected()) << c.what;
    client.Send(c.bytes);
    const std::string response = client.Receive();
    const int status = StatusOf(response);
    if (c.status > 0) {
      EXPECT_EQ(status, c.status) << c.what << ": " << response.substr(0, 100);
    } else {
      // Refused or closed; never a page served for garbage.
      EXPECT_TRUE(status == -1 || status >= 400) << c.what << ": " << response.substr(0, 100);
    }
  }

  // Many connections at once, each with a proper request.
  std::vector<std::unique_ptr<RawClient>> many;
  for (int i = 0; i < 50; ++i) {
    many.push_back(std::make_unique<RawClient>(port));
    many.back()->Send("GET /api/values HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  for (auto& c : many) EXPECT_EQ(StatusOf(c->Receive()), 200);
}

}  // namespace http_test
