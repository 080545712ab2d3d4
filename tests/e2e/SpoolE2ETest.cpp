// The MQTT spool when its disk fills up during a broker outage: the data file
// keeps its place on a shared disk, and once the broker has the backlog the
// space comes back and both outputs go on. Each logger runs in a mount
// namespace of its own with a small tmpfs; the test reaches the files through
// /proc/PID/root and fills the disk with files of its own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>

#include "output/mqtt/RowJson.h"
#include "output/mqtt/RowSpool.h"
#include "tests/common/MqttTestSupport.h"
#include "tests/common/RecordingLog.h"
#include "tests/e2e/E2ESupport.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

using SpoolE2E = E2ETest;

constexpr int kTags = 40;
constexpr int64_t kMiB = 1024 * 1024;
// Rows written and published are counted this long after the logger reached
// the returned broker.
constexpr int kWindowMs = 10000;

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

int64_t FreeBytes(const std::string& path) {
  struct statvfs s {};
  if (statvfs(path.c_str(), &s) != 0) return -1;
  return static_cast<int64_t>(s.f_bavail) * static_cast<int64_t>(s.f_frsize);
}

// Writes file until the disk has no more than leave bytes free (0: until it is full).
void FillDisk(const std::string& disk, const std::string& file, int64_t leave) {
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << file << ": " << std::strerror(errno);
  const std::string block(4096, 'x');
  while (FreeBytes(disk) > leave && write(fd, block.data(), block.size()) > 0) {
  }
  close(fd);
}

int64_t SegmentBytes(const std::string& folder) {
  int64_t bytes = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    if (e.path().extension() == ".seg") bytes += static_cast<int64_t>(e.file_size(ec));
  }
  return bytes;
}

std::string IniBody(int broker_port, int spool_min_free_mb) {
  std::string body = "[MQTT]\nHost=127.0.0.1\nPort=" + std::to_string(broker_port) +
                     "\nTopic=vnl/e2e\nSpoolMinFreeMB=" + std::to_string(spool_min_free_mb) +
                     "\n[1s]\n";
  for (int k = 1; k <= kTags; ++k) {
    body += "Var" + std::to_string(k) + "=c1000.arr[" + std::to_string(k % 4) + "]\n";
  }
  return body;
}

// The rows of an earlier outage, as the logger spooled them: seq 1..rows.
void WriteBacklog(const std::string& folder, int rows) {
  auto columns = std::make_shared<RowColumns>();
  for (int k = 1; k <= kTags; ++k) {
    columns->push_back({1000, "arr", k % 4, "c1000.arr[" + std::to_string(k % 4) + "]"});
  }
  RecordingLog log;
  RowSpool spool(folder, 256 * kMiB, log);
  Row row;
  row.columns = columns;
  row.cells.assign(kTags, RowCell{CellState::kValue, Variant(int32_t{7})});
  std::string json;
  for (int n = 0; n < rows; ++n) {
    row.time = {1765278000000 + int64_t{n} * 1000, 3600};  // 2025-12-09 12:00:00 plus n seconds
    json.clear();
    AppendRowJson(json, row, spool.NextSeq());
    ASSERT_NE(spool.Append(json), 0u);
  }
  spool.Sync();
  EXPECT_EQ(log.Text(), "");
}

// What the subscriber got: which rows of the backlog, and the rows sent as they
// were logged.
struct Tally {
  std::set<uint64_t> backlog;
  size_t live = 0;
  uint64_t highest = 0;
};

Tally TallyOf(const mqtt_test::Subscriber& sub, uint64_t backlog_rows) {
  Tally t;
  for (const std::string& payload : sub.Payloads("vnl/e2e/rows")) {
    const std::vector<uint64_t> seq = mqtt_test::SeqsOf({payload});
    if (seq.empty()) continue;
    if (seq[0] <= backlog_rows) t.backlog.insert(seq[0]);
    if (!mqtt_test::IsReplayed(payload)) ++t.live;
    t.highest = std::max(t.highest, seq[0]);
  }
  return t;
}

// A subscriber whose session the broker keeps while it is down, so that it
// gets what the logger publishes as soon as the broker is back.
struct StoppedBroker {
  explicit StoppedBroker(const std::string& folder) : broker(folder) {
    broker.Start();
    sub = std::make_unique<mqtt_test::Subscriber>(broker.Port(), "vnl/e2e/rows");
    EXPECT_TRUE(sub->WaitConnected(5s)) << broker.Log();
    broker.Stop();
  }
  mqtt_test::Broker broker;
  std::unique_ptr<mqtt_test::Subscriber> sub;
};

// Spool and data file on one tmpfs of 4 MiB with 1 MB kept free for the data
// file; the spool starts with a backlog of 1.5 MB from an earlier outage. The
// disk nears the reserve (the spool stops, the data file goes on), then fills up
// (both stop). The broker comes back: the backlog is delivered, its space is
// given back, and the data file and MQTT go on at once, also after a restart.
TEST_F(SpoolE2E, FullDiskSharedWithTheDataFileIsGivenBackOnceTheBacklogIsDelivered) {
  if (const std::string why = TmpfsRefusal(); !why.empty()) GTEST_SKIP() << why;
  constexpr int kBacklogRows = 2100;
  AddController(1000);
  StartSim();
  StoppedBroker broker(Dir());
  const mqtt_test::Subscriber& sub = *broker.sub;
  WriteBacklog(File("backlog.spool"), kBacklogRows);
  ASSERT_GT(SegmentBytes(File("backlog.spool")), 3 * kMiB / 2);
  WriteIni(IniBody(broker.broker.Port(), 1), "source.ini");
  const std::string disk = File("disk");
  std::filesystem::create_directory(disk);
  // The first run is stopped by the test, then the second starts on the same disk.
  Process shell(
      {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
       "mount -t tmpfs -o size=4m vnl-shared \"$1\" || exit 99\n"
       "cp \"$2\" \"$1/VemtaNiloLogger.ini\" && cp -r \"$3\" \"$1/VemtaNiloLogger.spool\""
       " || exit 98\n"
       "setpriv --pdeathsig KILL \"$4\" --headless --config \"$1/VemtaNiloLogger.ini\" &\n"
       "echo $! >\"$5\"\n"
       "wait $!\n"
       "exec \"$4\" --headless --config \"$1/VemtaNiloLogger.ini\"",
       "sh", disk, File("source.ini"), File("backlog.spool"), LoggerProgram(), File("first.pid")},
      Env(), File("shared.out"), File("shared.err"));
  ASSERT_TRUE(shell.WaitForOut("logging started", kStartTimeoutMs)) << shell.Err();
  const std::string root = "/proc/" + std::to_string(shell.Pid()) + "/root" + disk;
  const std::string data = root + "/VemtaNiloLogger.txt";
  auto rows = [&] { return CountOf(ReadFile(data), "\n"); };
  auto out = [&] { return shell.Out() + shell.Err(); };

  // Near the reserve the spool stops and the data file goes on.
  FillDisk(root, root + "/filler1", 1 * kMiB + 8 * 1024);
  EXPECT_TRUE(
      WaitUntil([&] { return out().find("MQTT spool paused") != std::string::npos; }, 15000))
      << out();
  const size_t rows_at_pause = rows();
  EXPECT_TRUE(WaitUntil([&] { return rows() >= rows_at_pause + 3; }, 10000)) << out();

  // Now the disk is full: the data file stops too.
  FillDisk(root, root + "/filler2", 0);
  ASSERT_TRUE(WaitUntil([&] { return CountOf(out(), "row not written: ") >= 2; }, 15000)) << out();

  broker.broker.Start();
  ASSERT_TRUE(WaitUntil([&] { return out().find("MQTT: connected") != std::string::npos; }, 70000))
      << out();
  const size_t rows_at_connect = rows();
  const size_t live_at_connect = TallyOf(sub, kBacklogRows).live;
  std::this_thread::sleep_for(std::chrono::milliseconds(kWindowMs));
  const Tally t = TallyOf(sub, kBacklogRows);
  const size_t rows_in_window = rows() - rows_at_connect;
  const size_t live_in_window = t.live - live_at_connect;
  std::cout << "shared disk, " << kWindowMs / 1000
            << " s after the broker was reached: " << rows_in_window << " data rows, "
            << live_in_window << " rows published as logged; backlog delivered " << t.backlog.size()
            << " of " << kBacklogRows << "; free " << FreeBytes(root) << " bytes, spool segments "
            << SegmentBytes(root + "/VemtaNiloLogger.spool") << " bytes\n";
  EXPECT_EQ(t.backlog.size(), static_cast<size_t>(kBacklogRows));
  EXPECT_GE(rows_in_window, static_cast<size_t>(kWindowMs / 2000)) << out();
  EXPECT_GE(live_in_window, static_cast<size_t>(kWindowMs / 2000)) << out();
  EXPECT_GE(FreeBytes(root), 1 * kMiB);
  EXPECT_LT(SegmentBytes(root + "/VemtaNiloLogger.spool"), 64 * 1024);

  // A restart goes on where the first run left off.
  const pid_t first = std::stoi(ReadFile(File("first.pid")));
  ASSERT_EQ(kill(first, SIGTERM), 0);
  ASSERT_TRUE(
      WaitUntil([&] { return CountOf(shell.Out(), "logging started") >= 2; }, kStartTimeoutMs))
      << out();
  const size_t rows_at_restart = rows();
  ASSERT_TRUE(WaitUntil(
      [&] {
        const Tally now = TallyOf(sub, kBacklogRows);
        return rows() >= rows_at_restart + 3 && now.live >= t.live + 3 && now.highest > t.highest;
      },
      20000))
      << out();
  shell.Signal(SIGTERM);
  EXPECT_EQ(shell.WaitExit(kStartTimeoutMs), 0) << out();
}

// The spool alone on a tmpfs of 64 KiB that its backlog fills up, with no
// reserve: the data file goes on elsewhere, and once the broker has the backlog
// the new rows are published again.
TEST_F(SpoolE2E, SpoolOnItsOwnFullDiskPublishesAgainOnceTheBacklogIsDelivered) {
  if (const std::string why = TmpfsRefusal(); !why.empty()) GTEST_SKIP() << why;
  constexpr int kBacklogRows = 76;
  AddController(1000);
  StartSim();
  StoppedBroker broker(Dir());
  const mqtt_test::Subscriber& sub = *broker.sub;
  WriteBacklog(File("backlog.spool"), kBacklogRows);
  WriteIni(IniBody(broker.broker.Port(), 0));
  const std::string spool = File("VemtaNiloLogger.spool");
  std::filesystem::create_directory(spool);
  Process logger({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                  "mount -t tmpfs -o size=64k vnl-spool \"$1\" || exit 99\n"
                  "cp \"$2\"/* \"$1\" || exit 98\n"
                  "exec \"$3\" --headless --config \"$4\"",
                  "sh", spool, File("backlog.spool"), LoggerProgram(), File("VemtaNiloLogger.ini")},
                 Env(), File("own.out"), File("own.err"));
  ASSERT_TRUE(logger.WaitForOut("logging started", kStartTimeoutMs)) << logger.Err();
  auto out = [&] { return logger.Out() + logger.Err(); };
  ASSERT_TRUE(
      WaitUntil([&] { return out().find("No space left on device") != std::string::npos; }, 20000))
      << out();
  const size_t rows_when_full = Lines("VemtaNiloLogger.txt").size();
  EXPECT_TRUE(WaitForLines("VemtaNiloLogger.txt", rows_when_full + 2, kStartTimeoutMs));

  broker.broker.Start();
  ASSERT_TRUE(WaitUntil([&] { return out().find("MQTT: connected") != std::string::npos; }, 70000))
      << out();
  const size_t live_at_connect = TallyOf(sub, kBacklogRows).live;
  std::this_thread::sleep_for(std::chrono::milliseconds(kWindowMs));
  const Tally t = TallyOf(sub, kBacklogRows);
  const size_t live_in_window = t.live - live_at_connect;
  std::cout << "spool on its own disk, " << kWindowMs / 1000
            << " s after the broker was reached: " << live_in_window
            << " rows published as logged; backlog delivered " << t.backlog.size() << " of "
            << kBacklogRows << "\n";
  EXPECT_EQ(t.backlog.size(), static_cast<size_t>(kBacklogRows));
  EXPECT_GE(live_in_window, static_cast<size_t>(kWindowMs / 2000)) << out();
  logger.Signal(SIGTERM);
  EXPECT_EQ(logger.WaitExit(kStartTimeoutMs), 0) << out();
}

}  // namespace
}  // namespace e2e
