/*
 * Gives the MQTT tests a real mosquitto process, a recording client, short-lived certificates and
 * sample rows. Broker writes its configuration when constructed, Start forks the process and Stop
 * ends it; folder and port stay the same, so a later Start finds the saved sessions. Subscriber
 * lets libmosquitto's thread fill its message list under a mutex while the test thread polls
 * copies of it through WaitUntil. Certificates and password files come from command-line tools,
 * and a failed command throws.
 */
#include "MqttTestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>
#include <thread>

namespace mqtt_test {

namespace {

// A file that cannot be opened gives empty text, so Broker::Log also works before there is a log.
std::string ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool CanConnect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connection is the normal answer while the broker is still starting, so it is a plain
  // false and not an error.
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

void Run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose, and getsockname below reads the choice back. After the close
  // nothing holds the port, so a listener can bind to it.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so one that already holds succeeds even with a
  // timeout of zero.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

Broker::Broker(std::string folder, std::string password_file, BrokerTls tls)
    : folder_(std::move(folder)), port_(FreePort()) {
  // Use folder_ here, as the parameter has been moved from. The file is complete once conf is
  // destroyed at the end of the constructor, before Start can be called.
  std::ofstream conf(folder_ + "/mosquitto.conf");
  // As root, mosquitto would switch to its own user, which cannot read the test folder.
  if (const passwd* pw = getpwuid(getuid())) conf << "user " << pw->pw_name << "\n";
  // With per_listener_settings false, the login rules written below hold for the plain and the TLS
  // listener alike.
  conf << "per_listener_settings false\n"
       << "persistence true\n"
       << "persistence_location " << folder_ << "/\n"
       << "log_dest file " << folder_ << "/mosquitto.log\n"
       << "log_type all\n";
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

Broker::~Broker() {
  Stop();
}

void Broker::Start() {
  const std::string conf = folder_ + "/mosquitto.conf";
  pid_ = fork();
  if (pid_ == 0) {
    // Catches what the process prints itself, apart from its log file. Opened for appending, so a
    // restart keeps the earlier output.
    const int out = open((folder_ + "/mosquitto.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    execlp("mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
    // Reached only if execlp fails. _exit ends the child without running the exit handlers it
    // inherited from the test process.
    _exit(127);
  }
  if (!WaitUntil([&] { return CanConnect(port_); }, std::chrono::seconds(10))) {
    throw std::runtime_error("mosquitto did not start: " + Log());
  }
}

void Broker::Stop() {
  // pid_ is -1 before Start and after Stop. The test must stay, because kill with -1 would signal
  // every process this user may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  // Waits until the broker has really ended, so its sessions are saved and its port is free before
  // a restart.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string Broker::Log() const {
  return ReadFile(folder_ + "/mosquitto.log");
}

Subscriber::Subscriber(int port, std::string filter, std::string username, std::string password)
    : filter_(std::move(filter)) {
  mosquitto_lib_init();
  // Process id, port and counter keep client ids apart; a broker disconnects an existing client
  // when another connects with the same id.
  static std::atomic<int> count{0};
  const std::string id = "vnl-test-sub-" + std::to_string(getpid()) + "-" + std::to_string(port) +
                         "-" + std::to_string(++count);
  // false asks for a session that outlives the connection, and this is what the callbacks get back
  // as self.
  mosq_ = mosquitto_new(id.c_str(), false, this);
  if (!username.empty()) mosquitto_username_pw_set(mosq_, username.c_str(), password.c_str());
  // Retries each second without growing delays, so a broker restart is noticed quickly.
  mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
  mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void* self, int rc) {
    if (rc != 0) return;
    auto* s = static_cast<Subscriber*>(self);
    // Subscribing from the connect callback repeats it after each reconnect.
    mosquitto_subscribe(m, nullptr, s->filter_.c_str(), 1);
  });
  mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
    auto* s = static_cast<Subscriber*>(self);
    std::lock_guard lock(s->mutex_);
    // Set on the broker's acknowledgement, not on connecting, so after WaitConnected a test can
    // publish without losing the message.
    s->subscribed_ = true;
  });
  mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
    auto* s = static_cast<Subscriber*>(self);
    std::lock_guard lock(s->mutex_);
    // Copies topic and payload because the library frees the message after the callback. The
    // payload has no terminating zero, hence the explicit length.
    s->messages_.push_back(
        {m->topic,
         std::string(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen)),
         m->retain});
  });
  // The callbacks are in place before this point, since the network thread started next may call
  // them at once.
  mosquitto_connect(mosq_, "127.0.0.1", port, 10);
  mosquitto_loop_start(mosq_);
}

Subscriber::~Subscriber() {
  // The order matters: loop_stop without force waits for the thread to end, which it does only
  // after a disconnect, and the client may be destroyed only when the thread is gone.
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, false);
  mosquitto_destroy(mosq_);
}

std::vector<Message> Subscriber::Messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::vector<std::string> Subscriber::Payloads(const std::string& topic) const {
  std::vector<std::string> out;
  for (const Message& m : Messages()) {
    if (m.topic == topic) out.push_back(m.payload);
  }
  return out;
}

bool Subscriber::WaitFor(const std::function<bool(const std::vector<Message>&)>& condition,
                         std::chrono::milliseconds timeout) const {
  // The condition works on a copy with the mutex released, so it does not hold up the message
  // callback.
  return WaitUntil([&] { return condition(Messages()); }, timeout);
}

bool Subscriber::WaitConnected(std::chrono::milliseconds timeout) const {
  return WaitUntil(
      [&] {
        std::lock_guard lock(mutex_);
        return subscribed_;
      },
      timeout);
}

TestCa MakeCa(const std::string& folder, const std::string& name, bool server) {
  TestCa ca;
  const std::string base = folder + "/" + name;
  ca.ca_file = base + "-ca.crt";
  const std::string quiet = " >/dev/null 2>&1";
  Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj /CN=" +
      name + "-ca -keyout " + base + "-ca.key -out " + ca.ca_file + quiet);
  if (server) {
    ca.server_cert = base + "-server.crt";
    ca.server_key = base + "-server.key";
    // The temporary stream is closed at the end of this statement, so the extension file is
    // complete when openssl reads it below.
    std::ofstream(base + "-ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1"
        " -keyout " +
        ca.server_key + " -out " + base + "-server.csr" + quiet);
    Run("openssl x509 -req -days 2 -in " + base + "-server.csr -CA " + ca.ca_file + " -CAkey " +
        base + "-ca.key -CAcreateserial -extfile " + base + "-ext.cnf -out " + ca.server_cert +
        quiet);
  }
  return ca;
}

std::string MakePasswordFile(const std::string& folder, const std::string& user,
                             const std::string& password) {
  const std::string file = folder + "/passwd";
  // -c creates the file anew, so a second call for the same folder replaces the first user.
  Run("mosquitto_passwd -c -b " + file + " " + user + " " + password + " >/dev/null 2>&1");
  return file;
}

std::vector<uint64_t> SeqsOf(const std::vector<std::string>& payloads) {
  static const std::regex seq("\"seq\":([0-9]+)");
  std::vector<uint64_t> out;
  for (const auto& p : payloads) {
    std::smatch m;
    // Payloads without a seq are skipped, so the result can be shorter than the input.
    if (std::regex_search(p, m, seq)) out.push_back(std::stoull(m[1].str()));
  }
  return out;
}

bool IsReplayed(const std::string& payload) {
  return payload.find("\"replayed\":true") != std::string::npos;
}

std::shared_ptr<const RowColumns> ThreeColumns() {
  auto c = std::make_shared<RowColumns>();
  c->push_back({1000, "count", -1, "c1000.count"});
  c->push_back({1000, "flow", -1, "c1000.flow"});
  c->push_back({2000, "x", -1, "c2000.x"});
  return c;
}

Row MakeRow(const std::shared_ptr<const RowColumns>& columns, int n) {
  Row row;
  // Time is counted in days, so n = 43200 adds half a day and gives 46006.0.
  row.time = 46005.5 + n / 86400.0;  // 2025-12-14 12:00:00 plus n seconds
  row.columns = columns;
  row.cells.resize(3);
  row.cells[0] = {CellState::kValue, Variant(static_cast<int32_t>(n))};
  // A quarter has an exact binary form, so n = 7 gives exactly 7.25 and comparisons need no
  // tolerance.
  row.cells[1] = {CellState::kValue, Variant(n + 0.25)};
  row.cells[2] = {CellState::kUnread, Variant()};
  return row;
}

}  // namespace mqtt_test
