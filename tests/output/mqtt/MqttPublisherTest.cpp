/*
 * Drives MqttPublisher against a broker on the loopback address that the tests start and stop, and
 * checks what a separate subscriber receives. Written rows go into a spool on disk and from there
 * to the broker, so the tests compare the payloads that arrived with the publisher's counters and
 * log lines. Sending runs alongside the test, which is why results are awaited with a time limit
 * before exact values are compared. Publishers made by the fixture share one spool path, so a
 * later one takes over the rows that an earlier one left.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "output/mqtt/MqttPublisher.h"
#include "output/mqtt/RowJson.h"
#include "tests/common/MqttTestSupport.h"
#include "tests/common/TempDir.h"

using namespace std::chrono_literals;
using namespace mqtt_test;
namespace fs = std::filesystem;

namespace {

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class MqttPublisherTest : public testing::Test {
 protected:
  MqttSettings Settings(int port) const {
    MqttSettings s;
    s.host = "127.0.0.1";
    s.port = port;
    s.client_id = "vnl-test-pub";
    s.topic = "plant/line3";
    return s;
  }
  // Opens the columns before returning, so a test can write at once. The log callback holds this,
  // so the publisher must end before the fixture does; the tests keep it as a local variable for
  // that.
  std::unique_ptr<MqttPublisher> Publisher(const MqttSettings& s) {
    MqttPublisher::Timing timing;
    timing.connect_timeout = 5s;
    auto p = std::make_unique<MqttPublisher>(
        s, spool_,
        [this](const std::string& line) {
          std::lock_guard lock(log_mutex_);
          log_.push_back(line);
        },
        timing);
    p->Open(columns_);
    return p;
  }
  // A failed ASSERT_TRUE leaves only this method; the calling test goes on.
  void WriteRows(MqttPublisher& p, int from, int to) {
    for (int n = from; n <= to; ++n) ASSERT_TRUE(p.Write(MakeRow(columns_, n)));
  }
  // Returns a copy, so callers can search it without the lock. The methods below go through here,
  // and the mutex is not recursive, so none of them may be called while log_mutex_ is held.
  std::vector<std::string> Log() {
    std::lock_guard lock(log_mutex_);
    return log_;
  }
  size_t LogLinesWith(const std::string& text) {
    const auto log = Log();
    return static_cast<size_t>(std::count_if(
        log.begin(), log.end(), [&](const auto& l) { return l.find(text) != std::string::npos; }));
  }
  std::string LogText() {
    std::string s;
    for (const auto& l : Log()) s += l + "\n";
    return s;
  }
  // A row that came twice counts twice, so this only tells when to stop waiting; ExpectAllInOrder
  // checks which rows came.
  static bool HasRows(const Subscriber& sub, size_t n) {
    return SeqsOf(sub.Payloads("plant/line3/rows")).size() >= n;
  }
  // Every row 1..n arrived, first arrivals in order (a row in flight when the
  // connection broke may come twice, never out of order).
  static void ExpectAllInOrder(const Subscriber& sub, uint64_t n) {
    std::vector<uint64_t> first;
    std::set<uint64_t> seen;
    // Arrivals 1 2 3 2 3 4 reduce to 1 2 3 4 and pass for n = 4; 1 3 2 4 keeps its wrong order and
    // fails, and a missing row leaves the list too short.
    for (uint64_t seq : SeqsOf(sub.Payloads("plant/line3/rows"))) {
      if (seen.insert(seq).second) first.push_back(seq);
    }
    std::vector<uint64_t> expected;
    for (uint64_t i = 1; i <= n; ++i) expected.push_back(i);
    EXPECT_EQ(first, expected);
  }

  TempDir dir_;
  // Built from dir_, so it has to be declared after it: members are initialized in the order of
  // declaration. The spool is a directory of segment files.
  std::string spool_ = dir_.File("VemtaNiloLogger.spool");
  std::shared_ptr<const RowColumns> columns_ = ThreeColumns();
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

}  // namespace

TEST_F(MqttPublisherTest, RowsStatesAndPresenceArriveAsPublished) {
  Broker broker(dir_.Path());
  broker.Start();
  // The # covers every level below, so rows, controller states and presence all arrive here.
  // Subscribed before the publisher exists, it misses none of them.
  Subscriber sub(broker.Port(), "plant/line3/#");
  ASSERT_TRUE(sub.WaitConnected(5s));
  {
    // The inner block ends the publisher, which is what brings the "offline" checked further down.
    auto pub = Publisher(Settings(broker.Port()));
    ASSERT_TRUE(WaitUntil([&] { return pub->Counters().connected; }, 5s)) << LogText();
    pub->SetControllerState(1000, "running", "");
    pub->SetControllerState(2000, "failed", "PLC not responding!");
    pub->SetControllerState(2000, "failed", "PLC not responding!");  // no change: not sent again
    WriteRows(*pub, 1, 50);
    ASSERT_TRUE(WaitUntil([&] { return HasRows(sub, 50); }, 10s));
    // The subscriber may hold the last row before the publisher has counted it as sent, so the
    // counter gets its own wait.
    EXPECT_TRUE(WaitUntil([&] { return pub->Counters().rows_sent == 50; }, 5s));
    const MqttCounters c = pub->Counters();
    // Rows pass through the spool even while the connection is up.
    EXPECT_EQ(c.rows_spooled, 50u);
    EXPECT_EQ(c.rows_pending, 0u);
    EXPECT_EQ(c.connects, 1u);
  }
  // The same message the row makes, not marked: it went out as it came.
  const auto rows = sub.Payloads("plant/line3/rows");
  ASSERT_EQ(rows.size(), 50u);
  // Numbering starts at 1 in a new spool, so row n carries the number n.
  for (int n = 1; n <= 50; ++n) {
    std::string expected;
    AppendRowJson(expected, MakeRow(columns_, n), static_cast<uint64_t>(n));
    EXPECT_EQ(rows[static_cast<size_t>(n - 1)], expected);
  }
  EXPECT_EQ(sub.Payloads("plant/line3/controllers/c1000"),
            std::vector<std::string>{"{\"state\":\"running\"}"});
  // Comparing the whole list also proves that the repeated state was not sent a second time.
  EXPECT_EQ(sub.Payloads("plant/line3/controllers/c2000"),
            std::vector<std::string>{"{\"state\":\"failed\",\"error\":\"PLC not responding!\"}"});
  ASSERT_TRUE(WaitUntil([&] { return sub.Payloads("plant/line3/status").size() == 2; }, 5s));
  EXPECT_EQ(sub.Payloads("plant/line3/status"), (std::vector<std::string>{"online", "offline"}));

  // Retained: a subscriber that comes later sees the last state and presence.
  Subscriber late(broker.Port(), "plant/line3/+");
  // The + stands for exactly one level: status matches, controllers/c1000 does not. The first
  // message can therefore be taken as the presence.
  ASSERT_TRUE(late.WaitFor([](const auto& m) { return !m.empty(); }, 5s));
  EXPECT_EQ(late.Payloads("plant/line3/status"), std::vector<std::string>{"offline"});
  EXPECT_TRUE(late.Messages()[0].retained);
  EXPECT_EQ(LogLinesWith("MQTT: connected to 127.0.0.1:"), 1u) << LogText();
}

TEST_F(MqttPublisherTest, BrokerAwayForTenSecondsLosesNothingAndMarksTheWaitingRows) {
  Broker broker(dir_.Path());
  broker.Start();
  Subscriber sub(broker.Port(), "plant/line3/rows");
  ASSERT_TRUE(sub.WaitConnected(5s));
  auto pub = Publisher(Settings(broker.Port()));
  ASSERT_TRUE(WaitUntil([&] { return pub->Counters().connected; }, 5s)) << LogText();

  int n = 0;
  // Writes a row about every 50 ms for the given time. n counts on over all calls, so it is at
  // once the number of the last row and the count of rows written.
  auto log_for = [&](std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      ASSERT_TRUE(pub->Write(MakeRow(columns_, ++n)));
      std::this_thread::sleep_for(50ms);
    }
  };
  log_for(1s);
  // Stopping the broker only after these rows have arrived keeps the waiting rows apart from the
  // delivered ones.
  ASSERT_TRUE(WaitUntil([&] { return HasRows(sub, static_cast<size_t>(n)); }, 5s));
  const int before_outage = n;
  broker.Stop();
  log_for(10s);
  const int after_outage = n;
  EXPECT_FALSE(pub->Counters().connected);
  // Ten seconds at 50 ms give 200 rows at most; 150 leaves room for sleeps that take longer.
  EXPECT_GE(pub->Counters().rows_pending, 150u);
  broker.Start();
  // New rows are written while the waiting ones may still be going out, and the order must hold
  // across both.
  log_for(1s);
  ASSERT_TRUE(WaitUntil([&] { return pub->Counters().rows_pending == 0; }, 30s)) << LogText();
  ASSERT_TRUE(WaitUntil([&] { return HasRows(sub, static_cast<size_t>(n)); }, 10s));
  ExpectAllInOrder(sub, static_cast<uint64_t>(n));

  for (const std::string& p : sub.Payloads("plant/line3/rows")) {
    const uint64_t seq = SeqsOf({p})[0];
    if (seq <= static_cast<uint64_t>(before_outage)) {
      // Sent as it came, or (in flight at the stop) sent again after the outage.
      continue;
    }
    // Rows after this limit are not checked for the mark: whether they had to wait depends on when
    // the connection came back.
    if (seq <= static_cast<uint64_t>(after_outage)) {
      EXPECT_TRUE(IsReplayed(p)) << p;
    }
  }
  // The loss, then one line for the attempts that all failed the same way.
  EXPECT_EQ(LogLinesWith("connection to the broker was lost"), 1u) << LogText();
  EXPECT_EQ(LogLinesWith("Connection refused"), 1u) << LogText();
  EXPECT_EQ(LogLinesWith("MQTT: connected"), 2u) << LogText();
}

// Two loggers given one ClientID: the broker keeps the newer connection and
// ends the older, again and again. Each names the clash once instead of a pair
// of lines for every connection, and they back off from each other.
TEST_F(MqttPublisherTest, TwoPublishersWithOneClientIdNameTheTakeoverOnce) {
  Broker broker(dir_.Path());
  broker.Start();
  MqttPublisher::Timing timing;
  // Short waits let the two clients push each other out several times within the test's few
  // seconds.
  timing.reconnect_first = 100ms;
  timing.reconnect_max = 400ms;
  timing.settled = 5s;
  // Each publisher needs a log of its own, since the fixture's log_ would mix the lines of both.
  struct Logged {
    std::mutex mutex;
    std::vector<std::string> lines;
    size_t With(const std::string& text) {
      std::lock_guard lock(mutex);
      return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
        return l.find(text) != std::string::npos;
      }));
    }
    std::string Text() {
      std::lock_guard lock(mutex);
      std::string s;
      for (const auto& l : lines) s += l + "\n";
      return s;
    }
  };
  // Declared before the publishers, so the logs outlive the callbacks that refer to them.
  Logged logs[2];
  std::unique_ptr<MqttPublisher> publishers[2];
  for (int k = 0; k < 2; ++k) {
    // Separate spools leave the ClientID as the only thing the two clash over.
    publishers[k] = std::make_unique<MqttPublisher>(
        Settings(broker.Port()), dir_.File("logger" + std::to_string(k) + ".spool"),
        [&logged = logs[k]](const std::string& line) {
          std::lock_guard lock(logged.mutex);
          logged.lines.push_back(line);
        },
        timing);
    publishers[k]->Open(columns_);
  }
  const std::string named =
      "MQTT: another client with ClientID vnl-test-pub took over the connection";
  EXPECT_TRUE(WaitUntil([&] { return logs[0].With(named) > 0 && logs[1].With(named) > 0; }, 15s))
      << logs[0].Text() << logs[1].Text();
  // The clash goes on; nothing more is said about it.
  std::this_thread::sleep_for(3s);
  // The takeover line must come exactly once. The other two get an upper limit, as some
  // connections may come and go before the clash is recognized.
  for (Logged& logged : logs) {
    EXPECT_EQ(logged.With(named), 1u) << logged.Text();
    EXPECT_LE(logged.With("MQTT: connected"), 3u) << logged.Text();
    EXPECT_LE(logged.With("MQTT: no connection"), 3u) << logged.Text();
  }
  publishers[0].reset();
  publishers[1].reset();
  // Shows that the clash really went on: at least four takeovers happened, so the logs were not
  // quiet for want of events.
  EXPECT_GE(CountOf(broker.Log(), "already connected, closing old connection"), 4u);
}

TEST_F(MqttPublisherTest, RowsOfAnOutageArriveAfterTheLoggerRestartedWhileTheBrokerWasAway) {
  Broker broker(dir_.Path());
  broker.Start();
  Subscriber sub(broker.Port(), "plant/line3/rows");
  ASSERT_TRUE(sub.WaitConnected(5s));
  {
    auto pub = Publisher(Settings(broker.Port()));
    ASSERT_TRUE(WaitUntil([&] { return pub->Counters().connected; }, 5s)) << LogText();
    WriteRows(*pub, 1, 5);
    // Once five rows count as sent, exactly the rows 6 to 10 are left for the spool when the
    // broker stops.
    ASSERT_TRUE(WaitUntil([&] { return pub->Counters().rows_sent == 5; }, 5s));
    broker.Stop();
    WriteRows(*pub, 6, 10);
  }
  {
    auto pub = Publisher(Settings(broker.Port()));
    WriteRows(*pub, 11, 15);
    // Five rows left by the first publisher and five of its own.
    EXPECT_EQ(pub->Counters().rows_pending, 10u);
    broker.Start();
    ASSERT_TRUE(WaitUntil([&] { return pub->Counters().rows_pending == 0; }, 10s)) << LogText();
  }
  ASSERT_TRUE(WaitUntil([&] { return HasRows(sub, 15); }, 10s));
  ExpectAllInOrder(sub, 15);
  const auto rows = sub.Payloads("plant/line3/rows");
  // The last row was written while the broker was away and so carries the mark; row 1 went out
  // over a live connection.
  EXPECT_TRUE(IsReplayed(rows.back()));
  EXPECT_FALSE(IsReplayed(rows.front()));
}

TEST_F(MqttPublisherTest, TlsWithPasswordIsAcceptedAndBadSettingsLoseNothing) {
  const TestCa ca = MakeCa(dir_.Path(), "plant", true);
  const TestCa stranger = MakeCa(dir_.Path(), "stranger", false);
  const int tls_port = FreeLoopbackPort();
  Broker broker(dir_.Path(), MakePasswordFile(dir_.Path(), "logger", "secret"),
                {tls_port, ca.ca_file, ca.server_cert, ca.server_key});
  broker.Start();
  // The subscriber uses the broker's other port with the right password, so the faulty settings
  // below affect the publisher alone.
  Subscriber sub(broker.Port(), "plant/line3/rows", "logger", "secret");
  ASSERT_TRUE(sub.WaitConnected(5s));

  MqttSettings good = Settings(tls_port);
  good.ca_file = ca.ca_file;
  good.username = "logger";
  good.password = "secret";
  // Each faulty copy differs from the good settings in one field, so the logged reason can only
  // come from that field.
  MqttSettings wrong_password = good;
  wrong_password.password = "guess";
  MqttSettings unknown_ca = good;
  unknown_ca.ca_file = stranger.ca_file;
  const struct {
    const char* name;
    MqttSettings settings;
    std::string log_text;
  } bad[] = {
      {"wrong password", wrong_password, "not authorised"},
      {"unknown CA", unknown_ca, "certificate verify failed"},
  };
  // Counts on over both cases, because the spool and the subscriber live through the whole loop:
  // the second case writes rows 6 to 10.
  int n = 0;
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    {
      // The inner block ends this publisher before the next one opens the same spool.
      auto pub = Publisher(c.settings);
      WriteRows(*pub, n + 1, n + 5);
      n += 5;
      // Long enough for a second and third attempt, which must not log again.
      ASSERT_TRUE(WaitUntil([&] { return LogLinesWith(c.log_text) > 0; }, 5s)) << LogText();
      std::this_thread::sleep_for(3500ms);
      EXPECT_EQ(LogLinesWith(c.log_text), 1u) << LogText();
      EXPECT_EQ(LogLinesWith("MQTT: no connection"), 1u) << LogText();
      // Five in the second case too, as the rows of the first have gone out by then.
      EXPECT_EQ(pub->Counters().rows_pending, 5u);
      EXPECT_FALSE(pub->Counters().connected);
    }
    // The configuration fixed: the spooled rows go out.
    auto pub = Publisher(good);
    ASSERT_TRUE(WaitUntil([&] { return pub->Counters().rows_pending == 0; }, 10s)) << LogText();
    ASSERT_TRUE(WaitUntil([&] { return HasRows(sub, static_cast<size_t>(n)); }, 10s));
    ExpectAllInOrder(sub, static_cast<uint64_t>(n));
    // Clears the log so that the next case counts from zero. The lock is declared after pub and so
    // is released before pub ends, when it might still log; the other way round that could block
    // for good.
    std::lock_guard lock(log_mutex_);
    log_.clear();
  }
}

TEST_F(MqttPublisherTest, SmallSpoolSendsTheNewestRowsAndCountsTheDropped) {
  Broker broker(dir_.Path());
  MqttSettings s = Settings(broker.Port());
  // Too small for 2000 rows, so the oldest must make way.
  s.spool_max_bytes = 64 * 1024;
  auto pub = Publisher(s);
  WriteRows(*pub, 1, 2000);  // the broker is not there yet
  const MqttCounters c = pub->Counters();
  EXPECT_GT(c.rows_dropped, 0u);
  // Each row is either still waiting or counted as dropped; none disappears without a trace.
  EXPECT_EQ(c.rows_dropped + c.rows_pending, 2000u);
  EXPECT_EQ(LogLinesWith("rows dropped since"), 1u) << LogText();

  broker.Start();
  Subscriber sub(broker.Port(), "plant/line3/rows");
  ASSERT_TRUE(sub.WaitConnected(5s));
  // Rows sent before the subscriber was there are gone; a last row shows the rest.
  ASSERT_TRUE(WaitUntil([&] { return pub->Counters().rows_pending == 0; }, 15s)) << LogText();
  // Written once the subscriber is connected and the spool is empty, so this row must reach it.
  // Only the last number is compared, because how many earlier rows it saw depends on timing.
  WriteRows(*pub, 2001, 2001);
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto seqs = SeqsOf(sub.Payloads("plant/line3/rows"));
        return !seqs.empty() && seqs.back() == 2001u;
      },
      5s));
  EXPECT_EQ(pub->Counters().rows_sent, 2001 - c.rows_dropped);
}

TEST_F(MqttPublisherTest, TruncatedSpoolRecordIsSkippedAndTheRestSent) {
  {
    // Fills the spool without a publisher. The block closes it before its files are cut.
    RowSpool spool(spool_, 1 << 20, [](const std::string&) {});
    for (int n = 1; n <= 10; ++n) {
      std::string json;
      AppendRowJson(json, MakeRow(columns_, n), static_cast<uint64_t>(n));
      spool.Append(json);
    }
  }
  for (const auto& e : fs::directory_iterator(spool_)) {
    // Nine bytes off the end reach into the last record only: rows 1 to 9 stay whole, row 10 does
    // not.
    if (e.path().extension() == ".seg") fs::resize_file(e.path(), fs::file_size(e.path()) - 9);
  }
  Broker broker(dir_.Path());
  broker.Start();
  Subscriber sub(broker.Port(), "plant/line3/rows");
  ASSERT_TRUE(sub.WaitConnected(5s));
  auto pub = Publisher(Settings(broker.Port()));
  ASSERT_TRUE(WaitUntil([&] { return HasRows(sub, 9); }, 10s)) << LogText();
  ExpectAllInOrder(sub, 9);
  EXPECT_EQ(LogLinesWith("damaged record"), 1u) << LogText();
  // Numbering goes on after the last whole record.
  WriteRows(*pub, 11, 11);
  ASSERT_TRUE(WaitUntil([&] { return HasRows(sub, 10); }, 5s));
  EXPECT_EQ(SeqsOf(sub.Payloads("plant/line3/rows")).back(), 10u);
}
