#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace httplib {
class Stream;
}

// The web server's front: one thread takes the connections and reads each
// request whole, without blocking on any of them; a bounded set of threads
// answers the complete ones. A client that sends its request slowly, or never
// ends it, so costs a buffer and a descriptor for a bounded time, never a
// thread, and clients that open many such connections are held to a share.
class HttpFront {
 public:
  struct Limits {
    // Connections held at once, whatever their state.
    size_t max_connections = 256;
    // Connections of one client address that may be slow in sending their
    // request, and that may be answered at once.
    size_t max_per_address = 8;
    size_t max_threads = 64;
    // Request line and header fields together; a body comes on top.
    size_t max_head = 32 * 1024;
    size_t max_body = 64 * 1024;
    size_t max_requests_per_connection = 100;
    // Until the first byte of a request, on a new or a kept-alive connection.
    std::chrono::milliseconds idle{2000};
    // From then (or from the accept) until the request is complete.
    std::chrono::milliseconds request{10000};
    // A connection is slow once it has spent this long on a request.
    std::chrono::milliseconds slow{1000};
    // For the whole answer, and without progress while it is written.
    std::chrono::milliseconds answer{30000};
    std::chrono::milliseconds stall{2000};
  };

  // Answers the request that `stream` holds, as a whole: true when the
  // connection may carry another request. `last` asks for "Connection: close".
  using Serve = std::function<bool(httplib::Stream& stream, bool last)>;

  // Takes over the bound, listening socket and serves it until Stop.
  HttpFront(int listen_socket, const Limits& limits, Serve serve);
  ~HttpFront();
  HttpFront(const HttpFront&) = delete;
  HttpFront& operator=(const HttpFront&) = delete;

  // Stops taking connections, answers the complete requests it holds and
  // closes everything.
  void Stop();

 private:
  class Loop;
  std::unique_ptr<Loop> loop_;
};
