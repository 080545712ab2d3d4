#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "web/StatusModel.h"
#include "web/WebConfig.h"

namespace httplib {
class Server;
}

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
  // Connections served at the same time; more wait for a free thread.
  static constexpr size_t kMaxThreads = 64;
  static constexpr int kListenBacklog = 128;
  // How long a client may take to send a request or read an answer.
  static constexpr int kIoTimeoutSeconds = 2;

  WebServer(const StatusModel& model, ReadHandler read);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds the address and serves until Stop. False with a one-line reason in
  // `error` when the address cannot be bound (a port in use, an address that
  // is not this machine's).
  bool Start(const ListenAddress& address, std::string token, std::string& error);
  void Stop();

  bool Running() const { return thread_.joinable(); }
  // The bound port (the chosen one when the address asked for port 0).
  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:8480/", with the token when one is needed.
  std::string Url() const;

 private:
  void Route();

  const StatusModel& model_;
  ReadHandler read_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::string host_;
  std::string token_;
  uint16_t port_ = 0;
};
