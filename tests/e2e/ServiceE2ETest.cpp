// The program as a service runs it: files in a data folder apart from the
// configuration, and the notifications a service manager listens for.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "tests/e2e/E2ESupport.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

using ServiceE2E = E2ETest;

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// The configuration stays alone in its folder: the data file, the program log
// and their rotated copies all go into the data folder under its base name.
TEST_F(ServiceE2E, DataDirTakesEveryFileTheLoggerWrites) {
  AddController(1000);
  StartSim();
  fs::create_directory(File("etc"));
  fs::create_directory(File("data"));
  // MaxLogSize 0 rotates before every write; the value out of range puts a line
  // into the program log at the first load.
  WriteIni("MaxLogSize=0\n[1s]\nVar1=c1000.i\nVar2=c1000.x=1e39\n", "etc/plant.ini");
  auto logger =
      Run({"--headless", "--config", File("etc/plant.ini"), "--data-dir", File("data")}, "logger");
  ASSERT_TRUE(logger->WaitForOut("logging started", kStartTimeoutMs)) << logger->Err();
  EXPECT_NE(logger->Out().find("data file " + File("data/plant.txt") + ", program log " +
                               File("data/plant.log")),
            std::string::npos)
      << logger->Out();
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(File("data/plant001")); }, kStartTimeoutMs));
  StopLogger(*logger);

  EXPECT_EQ(Names(File("etc")), std::set<std::string>{"plant.ini"});
  const std::set<std::string> data = Names(File("data"));
  for (const char* name : {"plant.txt", "plant.log", "plant000", "plant001"}) {
    EXPECT_EQ(data.count(name), 1u) << name;
  }
  EXPECT_TRUE(WaitForLineWith("data/plant.log", "Floating point overflow", 0));
}

TEST_F(ServiceE2E, FolderOrConfigurationThatCannotBeUsedEndsTheStartWithStatus1) {
  WriteIni("[1s]\nVar1=c1000.i\n");
  std::ofstream(File("plain-file")) << "x";
  const struct {
    std::string dir;
    std::string message;
  } cases[] = {
      {File("missing"), "data folder " + File("missing") + " does not exist"},
      {File("plain-file"), "data folder " + File("plain-file") + " is not a folder"},
      {"/sys", "data folder /sys cannot be written: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    auto p =
        Run({"--headless", "--config", File("VemtaNiloLogger.ini"), "--data-dir", c.dir}, "baddir");
    EXPECT_EQ(p->WaitExit(5000), 1);
    EXPECT_NE(p->Err().find("VemtaNiloLogger: " + c.message), std::string::npos) << p->Err();
    EXPECT_EQ(p->Out(), "");
  }
  // A configuration that is there but cannot be read would leave a logger that
  // logs nothing.
  auto p = Run({"--headless", "--config", File("plain-file/x.ini")}, "badini");
  EXPECT_EQ(p->WaitExit(5000), 1);
  EXPECT_NE(p->Err().find("VemtaNiloLogger: cannot read configuration " + File("plain-file/x.ini") +
                          ": Not a directory"),
            std::string::npos)
      << p->Err();
  EXPECT_FALSE(fs::exists(File("VemtaNiloLogger.txt")));
  EXPECT_FALSE(fs::exists(File("VemtaNiloLogger.log")));
}

// Started with stdout on the journal (JOURNAL_STREAM names its device and
// inode), every line carries its priority; the same program with stdout
// elsewhere writes plain lines.
TEST_F(ServiceE2E, LinesCarryTheirPriorityWhenStdoutIsTheJournal) {
  // No configuration file: the start line is a warning.
  std::ofstream(File("journal-1.out")).close();
  struct stat st {};
  ASSERT_EQ(stat(File("journal-1.out").c_str(), &st), 0);
  const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  auto logger = Run({"--headless", "--config", File("VemtaNiloLogger.ini")}, "journal",
                    {"JOURNAL_STREAM=" + stream});
  ASSERT_TRUE(logger->WaitForOut("logging started", kStartTimeoutMs)) << logger->Err();
  StopLogger(*logger);
  const std::string out = logger->Out();
  EXPECT_TRUE(out.starts_with("<4>VemtaNiloLogger v1.2.4 started: ")) << out;
  EXPECT_NE(out.find("\n<6>logging started"), std::string::npos) << out;
  EXPECT_NE(out.find("\n<6>VemtaNiloLogger v1.2.4 exits"), std::string::npos) << out;

  auto plain = Run({"--headless", "--config", File("VemtaNiloLogger.ini")}, "plain",
                   {"JOURNAL_STREAM=" + stream});
  ASSERT_TRUE(plain->WaitForOut("logging started", kStartTimeoutMs)) << plain->Err();
  StopLogger(*plain);
  EXPECT_TRUE(plain->Out().starts_with("VemtaNiloLogger v1.2.4 started: ")) << plain->Out();
}

using Clock = std::chrono::steady_clock;

// The socket a service manager listens on (NOTIFY_SOCKET): every datagram the
// logger sends, with the time it came, taken by a thread of its own so the
// times are right whatever the test does meanwhile.
class NotifySocket {
 public:
  struct Message {
    Clock::time_point at;
    std::string text;
  };

  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0)
        << std::strerror(errno);
    thread_ = std::thread([this] { Receive(); });
  }
  ~NotifySocket() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

  std::vector<Message> Messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // Messages that start with Prefix, from index From on.
  std::vector<Message> With(const std::string& prefix, size_t from = 0) const {
    std::vector<Message> found;
    const std::vector<Message> all = Messages();
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i].text.starts_with(prefix)) found.push_back(all[i]);
    }
    return found;
  }
  bool WaitFor(const std::string& prefix, size_t from, int timeout_ms) const {
    return WaitUntil([&] { return !With(prefix, from).empty(); }, timeout_ms);
  }
  size_t Count() const { return Messages().size(); }

 private:
  void Receive() {
    char buf[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      std::lock_guard lock(mutex_);
      messages_.push_back({Clock::now(), std::string(buf, static_cast<size_t>(n))});
    }
  }

  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Message> messages_;
  std::thread thread_;
};

int64_t Ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The notifications of a whole run under a manager: ready, status, watchdog
// pings at half the watchdog time, none while the process is stopped,
// reloading and ready around a reload, stopping at the end.
TEST_F(ServiceE2E, NotifiesTheServiceManager) {
  AddController(1000);
  StartSim();
  WriteIni("[1s]\nVar1=c1000.i\n");
  NotifySocket manager(File("notify"));
  constexpr int kWatchdogMs = 2000;
  auto logger = Run(
      {"--headless", "--config", File("VemtaNiloLogger.ini")}, "service",
      {"NOTIFY_SOCKET=" + File("notify"), "WATCHDOG_USEC=" + std::to_string(kWatchdogMs * 1000)});
  ASSERT_TRUE(manager.WaitFor("READY=1", 0, kStartTimeoutMs)) << logger->Out() << logger->Err();
  ASSERT_TRUE(manager.WaitFor("STATUS=logging: 1 controller, ", 0, kStartTimeoutMs));
  EXPECT_TRUE(manager.With("STATUS=")[0].text.starts_with("STATUS=logging: 1 controller, "))
      << manager.With("STATUS=")[0].text;

  // Pings at the rate asked for: never a gap the manager would count as a hang,
  // and not a flood either.
  const size_t pings_from = manager.Count();
  std::this_thread::sleep_for(std::chrono::milliseconds(kWatchdogMs * 5 / 2));
  const auto pings = manager.With("WATCHDOG=1", pings_from);
  ASSERT_GE(pings.size(), 2u);
  for (size_t i = 1; i < pings.size(); ++i) {
    const int64_t gap = Ms(pings[i].at - pings[i - 1].at);
    EXPECT_LT(gap, kWatchdogMs) << "ping " << i;
    EXPECT_GT(gap, kWatchdogMs / 4) << "ping " << i;
  }

  // A stopped process is a hung one: no pings until it runs again.
  logger->Signal(SIGSTOP);
  const auto stopped = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(kWatchdogMs * 3 / 2));
  const size_t cont_from = manager.Count();
  for (const auto& m : manager.With("WATCHDOG=1", pings_from)) {
    EXPECT_LT(Ms(m.at - stopped), 100) << "a ping while stopped";
  }
  logger->Signal(SIGCONT);
  EXPECT_TRUE(manager.WaitFor("WATCHDOG=1", cont_from, kWatchdogMs));

  const size_t reload_from = manager.Count();
  logger->Signal(SIGHUP);
  ASSERT_TRUE(manager.WaitFor("READY=1", reload_from, 5000)) << logger->Out();
  const auto reloading = manager.With("RELOADING=1\nMONOTONIC_USEC=", reload_from);
  ASSERT_EQ(reloading.size(), 1u);
  EXPECT_LE(reloading[0].at, manager.With("READY=1", reload_from)[0].at);

  const size_t stop_from = manager.Count();
  StopLogger(*logger);
  const auto all = manager.Messages();
  size_t stopping = all.size();
  for (size_t i = stop_from; i < all.size(); ++i) {
    if (all[i].text == "STOPPING=1") {
      EXPECT_EQ(stopping, all.size()) << "STOPPING=1 twice";
      stopping = i;
    } else if (stopping < all.size()) {
      EXPECT_NE(all[i].text, "WATCHDOG=1") << "a ping after STOPPING=1";
    }
  }
  EXPECT_LT(stopping, all.size()) << "no STOPPING=1";
}

}  // namespace
}  // namespace e2e
