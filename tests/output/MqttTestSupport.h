#pragma once
// Debian's mosquitto broker, started by a test on 127.0.0.1 and stopped by its
// process id, a subscriber that collects what arrives, and the test's own
// certificate authority.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Row.h"

struct mosquitto;

namespace mqtt_test {

// A TCP port on 127.0.0.1 that nothing listens on right now.
int FreePort();

// Polls until the condition holds; false when it still does not after timeout.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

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

}  // namespace mqtt_test
