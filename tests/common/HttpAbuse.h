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
