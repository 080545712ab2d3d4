#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "web/StatusModel.h"
#include "web/WebConfig.h"

class HttpFront;

// The answer types of request strings (text, HTML, XML).
enum class ReadFormat : uint8_t { kText, kHtml, kXml };

// What the logger answers to a request string: the answer itself, or
// (ok false) a short text saying why there is none, with the HTTP status that
// says it (503: the logger cannot serve the request now).
struct ReadResult {
  bool ok = false;
  std::string text;
  int status = 503;
};

// Answers a read-only request string; called on a web thread, so the logger
// hands it to whoever owns the controller connections. The web server never
// passes a request with a write part.
using ReadHandler = std::function<ReadResult(const std::string& request, ReadFormat format)>;

// The status page, the JSON API, the metrics and request-string reads over
// HTTP, served on threads of its own from snapshots of a StatusModel.
class WebServer {
 public:
  // Request lines and query strings longer than this are answered 414.
  static constexpr size_t kMaxTarget = 8192;
  // Requests with more header fields are answered 431.
  static constexpr size_t kMaxHeaders = 100;
  // Requests answered at the same time; more wait for a free thread.
  static constexpr size_t kMaxThreads = 64;
  static constexpr int kListenBacklog = 128;
  // Connections held at once. When one more comes, the client holding the most
  // gives up its longest waiting connection that is not being answered.
  static constexpr size_t kMaxConnections = 256;
  // Connections of one client address that may be slow in sending a request
  // (beyond these the longest waiting is closed), and requests of one address
  // answered at the same time (more wait their turn).
  static constexpr size_t kMaxConnectionsPerAddress = 8;
  // How long a client may wait before it sends a request, or not read while
  // an answer is written to it.
  static constexpr int kIoTimeoutSeconds = 2;
  // How long a client may take to send a whole request; it is answered 408
  // after that.
  static constexpr int kRequestSeconds = 10;
  static constexpr size_t kMaxBody = 64 * 1024;
  static constexpr size_t kMaxRequestsPerConnection = 100;

  WebServer(const StatusModel& model, ReadHandler read);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds the address and serves until Stop. False with a one-line reason in
  // `error` when the address cannot be bound (a port in use, an address that
  // is not this machine's).
  bool Start(const ListenAddress& address, std::string token, std::string& error);
  void Stop();

  bool Running() const { return front_ != nullptr; }
  // The bound port (the chosen one when the address asked for port 0).
  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:8480/", with the token when one is needed.
  std::string Url() const;

 private:
  // httplib's server, for its parsing, routes and answers; the front reads
  // the requests and hands it the complete ones.
  class Handlers;

  void Route();

  const StatusModel& model_;
  ReadHandler read_;
  std::unique_ptr<Handlers> server_;
  std::unique_ptr<HttpFront> front_;
  std::string host_;
  std::string token_;
  uint16_t port_ = 0;
};
