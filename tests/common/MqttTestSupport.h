#pragma once
// Debian's mosquitto broker, started by a test on 127.0.0.1 and stopped by its
// process id, a subscriber that collects what arrives, and the test's own
// certificate authority. Header-only: the output tests and the end-to-end
// tests both use it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "output/Row.h"
#include "tests/common/FreePort.h"
#include "tests/common/WaitUntil.h"

namespace mqtt_test {

struct BrokerTls {
  int port = 0;
  std::string ca_file, cert_file, key_file;
};

// One mosquitto process with its configuration, persistence and log in folder.
// The plain listener allows anonymous clients unless a password file is given;
// with tls set, a second listener speaks TLS with the given server certificate.
class Broker {
 public:
  Broker(std::string folder, std::string password_file = "", BrokerTls tls = {});
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  int Port() const { return port_; }
  // Starts the process and waits until it accepts connections.
  void Start();
  // SIGTERM by pid and wait for the end; the broker saves its sessions.
  void Stop();
  std::string Log() const;

 private:
  std::string folder_;
  int port_;
  pid_t pid_ = -1;
};

struct Message {
  std::string topic;
  std::string payload;
  bool retained = false;
};

// Subscribes with QoS 1 in a session the broker keeps, so that what is
// published while this client reconnects after a broker restart still arrives.
class Subscriber {
 public:
  Subscriber(int port, std::string filter, std::string username = "", std::string password = "");
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  std::vector<Message> Messages() const;
  // The payloads of messages on topic, in arrival order.
  std::vector<std::string> Payloads(const std::string& topic) const;
  bool WaitFor(const std::function<bool(const std::vector<Message>&)>& condition,
               std::chrono::milliseconds timeout) const;
  bool WaitConnected(std::chrono::milliseconds timeout) const;

 private:
  std::string filter_;
  mosquitto* mosq_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<Message> messages_;
  bool subscribed_ = false;
};

// Makes a certificate authority (ca.crt/ca.key) named name in folder, and with
// server set a broker certificate for 127.0.0.1 and localhost signed by it.
struct TestCa {
  std::string ca_file, server_cert, server_key;
};
TestCa MakeCa(const std::string& folder, const std::string& name, bool server);

// A password file for mosquitto with one user.
std::string MakePasswordFile(const std::string& folder, const std::string& user,
                             const std::string& password);

// The seq numbers of the row messages, in arrival order.
std::vector<uint64_t> SeqsOf(const std::vector<std::string>& payloads);
bool IsReplayed(const std::string& payload);

// A row of three tags with values made from n: an integer, a real and an unread one.
Row MakeRow(const std::shared_ptr<const RowColumns>& columns, int n);
std::shared_ptr<const RowColumns> ThreeColumns();

namespace detail {

inline std::string ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline bool CanConnect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

inline void Run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace detail

inline Broker::Broker(std::string folder, std::string password_file, BrokerTls tls)
    : folder_(std::move(folder)), port_(FreeLoopbackPort()) {
  std::ofstream conf(folder_ + "/mosquitto.conf");
  // As root, mosquitto would switch to its own user, which cannot read the test folder.
  if (const passwd* pw = getpwuid(getuid())) conf << "user " << pw->pw_name << "\n";
  conf << "per_listener_settings false\n"
       << "persistence true\n"
       << "persistence_location " << folder_ << "/\n"
       << "log_dest file " << folder_ << "/mosquitto.log\n"
       << "log_type all\n"
       // A backlog of thousands of rows reaches a subscriber without loss.
       << "max_queued_messages 100000\n";
  if (password_file.empty()) {
    conf << "allow_anonymous true\n";
  } else {
    conf << "allow_anonymous false\npassword_file " << password_file << "\n";
  }
  conf << "listener " << port_ << " 127.0.0.1\n";
  if (tls.port != 0) {
    conf << "listener " << tls.port << " 127.0.0.1\n"
         << "cafile " << tls.ca_file << "\ncertfile " << tls.cert_file << "\nkeyfile "
         << tls.key_file << "\n";
  }
}

inline Broker::~Broker() {
  Stop();
}

inline void Broker::Start() {
  const std::string conf = folder_ + "/mosquitto.conf";
  pid_ = fork();
  if (pid_ == 0) {
    // A test that dies on the way takes its broker with it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int out = open((folder_ + "/mosquitto.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    execlp("mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (!WaitUntil([&] { return detail::CanConnect(port_); }, std::chrono::seconds(10))) {
    throw std::runtime_error("mosquitto did not start: " + Log());
  }
}

inline void Broker::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

inline std::string Broker::Log() const {
  return detail::ReadFile(folder_ + "/mosquitto.log");
}

inline Subscriber::Subscriber(int port, std::string filter, std::string username,
                              std::string password)
    : filter_(std::move(filter)) {
  mosquitto_lib_init();
  static std::atomic<int> count{0};
  const std::string id = "vnl-test-sub-" + std::to_string(getpid()) + "-" + std::to_string(port) +
                         "-" + std::to_string(++count);
  mosq_ = mosquitto_new(id.c_str(), false, this);
  if (!username.empty()) mosquitto_username_pw_set(mosq_, username.c_str(), password.c_str());
  mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
  mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void* self, int rc) {
    if (rc != 0) return;
    auto* s = static_cast<Subscriber*>(self);
    mosquitto_subscribe(m, nullptr, s->filter_.c_str(), 1);
  });
  mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
    auto* s = static_cast<Subscriber*>(self);
    std::lock_guard lock(s->mutex_);
    s->subscribed_ = true;
  });
  mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
    auto* s = static_cast<Subscriber*>(self);
    std::lock_guard lock(s->mutex_);
    s->messages_.push_back(
        {m->topic,
         std::string(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen)),
         m->retain});
  });
  mosquitto_connect(mosq_, "127.0.0.1", port, 10);
  mosquitto_loop_start(mosq_);
}

inline Subscriber::~Subscriber() {
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, false);
  mosquitto_destroy(mosq_);
}

inline std::vector<Message> Subscriber::Messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

inline std::vector<std::string> Subscriber::Payloads(const std::string& topic) const {
  std::vector<std::string> out;
  for (const Message& m : Messages()) {
    if (m.topic == topic) out.push_back(m.payload);
  }
  return out;
}

inline bool Subscriber::WaitFor(const std::function<bool(const std::vector<Message>&)>& condition,
                                std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return condition(Messages()); }, timeout);
}

inline bool Subscriber::WaitConnected(std::chrono::milliseconds timeout) const {
  return WaitUntil(
      [&] {
        std::lock_guard lock(mutex_);
        return subscribed_;
      },
      timeout);
}

inline TestCa MakeCa(const std::string& folder, const std::string& name, bool server) {
  TestCa ca;
  const std::string base = folder + "/" + name;
  ca.ca_file = base + "-ca.crt";
  const std::string quiet = " >/dev/null 2>&1";
  detail::Run(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj /CN=" +
      name + "-ca -keyout " + base + "-ca.key -out " + ca.ca_file + quiet);
  if (server) {
    ca.server_cert = base + "-server.crt";
    ca.server_key = base + "-server.key";
    std::ofstream(base + "-ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    detail::Run(
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1"
        " -keyout " +
        ca.server_key + " -out " + base + "-server.csr" + quiet);
    detail::Run("openssl x509 -req -days 2 -in " + base + "-server.csr -CA " + ca.ca_file +
                " -CAkey " + base + "-ca.key -CAcreateserial -extfile " + base + "-ext.cnf -out " +
                ca.server_cert + quiet);
  }
  return ca;
}

inline std::string MakePasswordFile(const std::string& folder, const std::string& user,
                                    const std::string& password) {
  const std::string file = folder + "/passwd";
  detail::Run("mosquitto_passwd -c -b " + file + " " + user + " " + password + " >/dev/null 2>&1");
  return file;
}

inline std::vector<uint64_t> SeqsOf(const std::vector<std::string>& payloads) {
  static const std::regex kSeq("\"seq\":([0-9]+)");
  std::vector<uint64_t> out;
  for (const auto& p : payloads) {
    std::smatch m;
    if (std::regex_search(p, m, kSeq)) out.push_back(std::stoull(m[1].str()));
  }
  return out;
}

inline bool IsReplayed(const std::string& payload) {
  return payload.find("\"replayed\":true") != std::string::npos;
}

inline std::shared_ptr<const RowColumns> ThreeColumns() {
  auto c = std::make_shared<RowColumns>();
  c->push_back({1000, "count", -1, "c1000.count"});
  c->push_back({1000, "flow", -1, "c1000.flow"});
  c->push_back({2000, "x", -1, "c2000.x"});
  return c;
}

inline Row MakeRow(const std::shared_ptr<const RowColumns>& columns, int n) {
  Row row;
  row.time = {1765710000000 + int64_t{n} * 1000, 3600};  // 2025-12-14 12:00:00 plus n seconds
  row.columns = columns;
  row.cells.resize(3);
  row.cells[0] = {CellState::kValue, Variant(static_cast<int32_t>(n))};
  row.cells[1] = {CellState::kValue, Variant(n + 0.25)};
  row.cells[2] = {CellState::kUnread, Variant()};
  return row;
}

}  // namespace mqtt_test
