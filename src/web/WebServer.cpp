#include "web/WebServer.h"

#include <httplib.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstring>
#include <exception>

#include "web/ApiJson.h"
#include "web/HttpFront.h"
#include "web/Metrics.h"
#include "web/WebAssets.h"

namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// httplib decodes a broken escape as it stands; a request that has one was not
// made by a careful client, and guessing what it meant could read a wrong tag.
bool HasBadPercentEscape(std::string_view target) {
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') continue;
    if (i + 2 >= target.size() || !IsHex(target[i + 1]) || !IsHex(target[i + 2])) {
      return true;
    }
    i += 2;
  }
  return false;
}

void SetText(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

const char* ContentType(std::string_view path) {
  if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (path.ends_with(".css")) return "text/css; charset=utf-8";
  return "text/html; charset=utf-8";
}

// A parameter taken once; a NUL byte in it (sent as %00) is refused with the
// rest of the bad queries.
bool Param(const httplib::Request& req, const char* name, std::string& value, bool& bad) {
  if (!req.has_param(name)) return false;
  value = req.get_param_value(name);
  if (value.find('\0') != std::string::npos) bad = true;
  return true;
}

}  // namespace

// httplib reads a request from a Stream, and its own loop gives each connection
// a thread for as long as the client takes to send the request: a few hundred
// slow clients would hold every thread. Here the front reads requests and this
// server only answers complete ones.
class WebServer::Handlers : public httplib::Server {
 public:
  using httplib::Server::process_request;
  // The bound socket, for the front to listen on; httplib forgets it.
  int TakeListenSocket() { return svr_sock_.exchange(INVALID_SOCKET); }
};

WebServer::WebServer(const StatusModel& model, ReadHandler read)
    : model_(model), read_(std::move(read)) {}

WebServer::~WebServer() {
  Stop();
}

bool WebServer::Start(const ListenAddress& address, std::string token, std::string& error) {
  Stop();
  // A client that goes away in the middle of an answer must not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  server_ = std::make_unique<Handlers>();
  token_ = std::move(token);
  host_ = address.host;
  server_->set_address_family(AF_INET);
  // httplib's default sets SO_REUSEPORT, with which a second program on the same
  // port would bind too and take half the requests; a port in use must fail.
  int listen_socket = -1;
  server_->set_socket_options([&listen_socket](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listen_socket = sock;
  });
  // What httplib says of the connection in its Keep-Alive header; the front
  // keeps to it.
  server_->set_keep_alive_timeout(kIoTimeoutSeconds);
  server_->set_keep_alive_max_count(kMaxRequestsPerConnection);
  server_->set_payload_max_length(kMaxBody);
  Route();

  errno = 0;
  int port = address.port;
  bool bound = false;
  if (address.port == 0) {
    port = server_->bind_to_any_port(address.host);
    bound = port > 0;
  } else {
    bound = server_->bind_to_port(address.host, address.port);
  }
  if (!bound) {
    const int err = errno;
    error = "cannot listen on " + address.host + ":" + std::to_string(address.port) +
            (err != 0 ? std::string(": ") + std::strerror(err) : std::string());
    server_.reset();
    return false;
  }
  // httplib listens with a backlog of 5: a burst of clients (a page opened in
  // several tabs, a monitoring system next to it) would wait for the kernel's
  // SYN retries. Listening again only raises the backlog.
  if (listen_socket >= 0) ::listen(listen_socket, kListenBacklog);
  server_->set_socket_options(nullptr);
  port_ = static_cast<uint16_t>(port);

  HttpFront::Limits limits;
  limits.max_connections = kMaxConnections;
  limits.max_per_address = kMaxConnectionsPerAddress;
  limits.max_threads = kMaxThreads;
  limits.max_body = kMaxBody;
  limits.max_requests_per_connection = kMaxRequestsPerConnection;
  limits.idle = std::chrono::seconds(kIoTimeoutSeconds);
  limits.stall = std::chrono::seconds(kIoTimeoutSeconds);
  limits.request = std::chrono::seconds(kRequestSeconds);
  try {
    front_ = std::make_unique<HttpFront>(
        server_->TakeListenSocket(), limits, [this](httplib::Stream& stream, bool last) {
          bool closed = false;
          return server_->process_request(stream, last, closed, nullptr) && !closed;
        });
  } catch (const std::exception& e) {
    error =
        "cannot listen on " + address.host + ":" + std::to_string(address.port) + ": " + e.what();
    server_.reset();
    return false;
  }
  return true;
}

void WebServer::Stop() {
  // Answers the complete requests first: the handlers still need the server.
  front_.reset();
  server_.reset();
}

std::string WebServer::Url() const {
  std::string url = "http://" + host_ + ":" + std::to_string(port_) + "/";
  if (!token_.empty()) url += "?token=" + PercentEncode(token_);
  return url;
}

void WebServer::Route() {
  using httplib::Request;
  using httplib::Response;
  httplib::Server& s = *server_;

  s.set_pre_routing_handler([this](const Request& req, Response& res) {
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-store");
    if (req.target.size() > kMaxTarget) {
      SetText(res, 414, "414 request line too long (at most 8192 bytes)");
      return httplib::Server::HandlerResponse::Handled;
    }
    // httplib bounds each header line but not their number; a request with
    // this many was not sent by a browser or a monitoring system.
    if (req.headers.size() > kMaxHeaders) {
      SetText(res, 431, "431 too many header fields");
      return httplib::Server::HandlerResponse::Handled;
    }
    for (const auto& [name, value] : req.headers) {
      if (value.find('\0') != std::string::npos || name.find('\0') != std::string::npos) {
        SetText(res, 400, "400 NUL byte in a header field");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    if (HasBadPercentEscape(req.target)) {
      SetText(res, 400, "400 bad percent escape in the request");
      return httplib::Server::HandlerResponse::Handled;
    }
    // The page's script, style and charting library hold no data; a browser
    // cannot send the token with them, so they are served to anyone.
    const bool asset = req.path != "/" && req.path.find('.') != std::string::npos;
    if (!token_.empty() && !asset) {
      std::string given;
      const std::string auth = req.get_header_value("Authorization");
      if (auth.starts_with("Bearer ")) {
        given = auth.substr(7);
      } else if (req.has_param("token")) {
        given = req.get_param_value("token");
      }
      if (!TokenMatches(given, token_)) {
        res.set_header("WWW-Authenticate", "Bearer");
        SetText(res, 401,
                "401 this logger needs its token (Authorization: Bearer TOKEN, or ?token=TOKEN)");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  s.set_error_handler(httplib::Server::HandlerWithResponse([](const Request&, Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    switch (res.status) {
      case 404:
        SetText(res, 404, "404 not found");
        break;
      case 414:
        SetText(res, 414, "414 request line too long (at most 8192 bytes)");
        break;
      default:
        SetText(res, res.status, std::to_string(res.status) + " bad request");
    }
    return httplib::Server::HandlerResponse::Handled;
  }));

  for (const WebAsset& asset : WebAssets()) {
    const std::string path(asset.path);
    const std::string route = path == "/index.html" ? "/" : path;
    s.Get(route, [asset, path](const Request&, Response& res) {
      if (path == "/index.html") {
        res.set_header("Content-Security-Policy",
                       "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
                       "data:; frame-ancestors 'none'");
      }
      res.set_content(asset.bytes.data(), asset.bytes.size(), ContentType(path));
    });
  }

  s.Get("/api/status", [this](const Request&, Response& res) {
    res.set_content(StatusJson(model_.Snapshot()), "application/json");
  });
  s.Get("/api/values", [this](const Request&, Response& res) {
    res.set_content(ValuesJson(model_.Snapshot()), "application/json");
  });
  s.Get("/metrics", [this](const Request&, Response& res) {
    res.set_content(MetricsText(model_.Snapshot()), "text/plain; version=0.0.4; charset=utf-8");
  });

  s.Get("/api/history", [this](const Request& req, Response& res) {
    std::string tag, minutes_text;
    bool bad = false;
    if (!Param(req, "tag", tag, bad) || tag.empty() || bad) {
      return SetText(res, 400, "400 give the tag: /api/history?tag=c1000.flow&minutes=60");
    }
    int minutes = 60;
    if (Param(req, "minutes", minutes_text, bad)) {
      const char* end = minutes_text.data() + minutes_text.size();
      const auto r = std::from_chars(minutes_text.data(), end, minutes);
      if (minutes_text.empty() || r.ec != std::errc() || r.ptr != end || minutes < 1 ||
          minutes > 60) {
        return SetText(res, 400, "400 minutes must be a whole number from 1 to 60");
      }
    }
    const auto points = model_.History(tag, minutes);
    if (!points) return SetText(res, 404, "404 no tag of that name is logged");
    res.set_content(HistoryJson(tag, minutes, *points), "application/json");
  });

  s.Get("/api/read", [this](const Request& req, Response& res) {
    std::string request, format_text;
    bool bad = false;
    if (!Param(req, "q", request, bad) || request.empty() || bad) {
      return SetText(res, 400, "400 give the request string: /api/read?q=c1000.level%26c1000.temp");
    }
    ReadFormat format = ReadFormat::kText;
    const char* type = "text/plain; charset=utf-8";
    if (Param(req, "format", format_text, bad)) {
      if (format_text == "html") {
        format = ReadFormat::kHtml;
        type = "text/html; charset=utf-8";
      } else if (format_text == "xml") {
        format = ReadFormat::kXml;
        type = "application/xml";
      } else if (format_text != "text") {
        return SetText(res, 400, "400 format must be text, html or xml");
      }
    }
    // A tag text with "=" writes its value to the controller; over HTTP only
    // reads are served, whatever follows the "=".
    if (request.find('=') != std::string::npos) {
      return SetText(res, 403,
                     "403 read only: this request string writes a value (name=value); "
                     "nothing was written");
    }
    if (!read_) return SetText(res, 503, "503 request strings are not served");
    const ReadResult answer = read_(request, format);
    if (!answer.ok) {
      return SetText(res, answer.status, std::to_string(answer.status) + " " + answer.text);
    }
    if (format == ReadFormat::kHtml) {
      res.set_header("Content-Security-Policy", "default-src 'none'");
    }
    res.set_content(answer.text, type);
  });
}
