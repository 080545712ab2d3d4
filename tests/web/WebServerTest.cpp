/*
 * Runs a WebServer on a loopback port and checks its answers: pages, data, refusals, token, busy
 * port and limits on slow clients. The fixture fills a StatusModel with two rows and a status, and
 * hands the server a read callback that records what it was asked. Requests go through httplib or,
 * where the exact bytes and timing matter, through raw sockets from the shared helpers. The tests
 * call Start before sending anything, because port_ is 0 until then.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "tests/common/HttpAbuse.h"
#include "tests/web/ModelFixture.h"
#include "web/WebServer.h"

using namespace web_test;

namespace {

class WebServerTest : public ::testing::Test {
 protected:
  // Row 1 is the newest, so /api/values has to show 13.5 and 22. The flow column is unread in both
  // rows and has to come out as null.
  void SetUp() override {
    const auto columns = Columns({"c1000.level", "c1000.temp", "c1000.flow"});
    model_.Open(columns);
    model_.Write(MakeRow(columns, 0, {Value(12.5), Int(21), Unread()}));
    model_.Write(MakeRow(columns, 1, {Value(13.5), Int(22), Unread()}));
    LoggerStatus status;
    status.version = "1.2.4";
    status.running = true;
    status.last_row_time = At(1);
    status.controllers = {Controller(1000, ControllerState::kRunning)};
    model_.SetStatus(status);
  }

  // Asking for port 0 lets the system choose a free one; Port() then tells which, so that runs
  // side by side do not collide.
  void Start(const std::string& token = "") {
    std::string error;
    ASSERT_TRUE(server_.Start({"127.0.0.1", 0, true}, token, error)) << error;
    port_ = server_.Port();
  }

  // Each call makes its own client, so no connection is shared between calls. The result is empty
  // when no answer came, which is why the loops assert it before looking inside.
  httplib::Result Get(const std::string& target, const httplib::Headers& headers = {}) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(10, 0);
    return client.Get(target, headers);
  }

  StatusModel model_;
  // Guards reads_: the callback runs on a thread of the server while the test thread waits in Get
  // and later looks at the list.
  std::mutex reads_mutex_;
  std::vector<std::pair<std::string, ReadFormat>> reads_;
  // Declared after the model, the mutex and the list because members are destroyed in reverse
  // order: the server goes first, while everything its callback uses still exists.
  WebServer server_{model_, [this](const std::string& request, ReadFormat format) {
                      std::lock_guard lock(reads_mutex_);
                      reads_.emplace_back(request, format);
                      // The one request that fails, to see how the server passes on a refusal of
                      // the logger; it is recorded like the others.
                      if (request == "c1000.busy") return ReadResult{false, "variable server busy"};
                      return ReadResult{true, "c1000.level=13.5"};
                    }};
  uint16_t port_ = 0;
};

}  // namespace

TEST_F(WebServerTest, ServesThePageItsFilesTheApiAndTheMetrics) {
  Start();
  struct Case {
    const char* target;
    const char* type;
    const char* contains;
  };
  // The history target without minutes has to answer with 60, so that is the default. The values
  // line comes from row 1, not from row 0 with its 12.5 and 21.
  const Case cases[] = {
      {"/", "text/html", "<script src=\"/status.js\""},
      {"/status.js", "text/javascript", "/api/status"},
      {"/status.css", "text/css", "font-family"},
      {"/dygraph.js", "text/javascript", "Dygraph"},
      {"/dygraph.css", "text/css", ".dygraph-legend"},
      {"/api/status", "application/json", "\"controllers\":[{\"nad\":1000"},
      {"/api/values", "application/json",
       "\"values\":{\"c1000.level\":13.5,\"c1000.temp\":22,\"c1000.flow\":null}"},
      {"/api/history?tag=c1000.level&minutes=60", "application/json",
       "\"tag\":\"c1000.level\",\"minutes\":60,\"points\":[["},
      {"/api/history?tag=c1000.level", "application/json", "\"minutes\":60"},
      {"/metrics", "text/plain; version=0.0.4", "vnl_controller_up{nad=\"1000\"} 1"},
  };
  for (const Case& c : cases) {
    const auto res = Get(c.target);
    ASSERT_TRUE(res) << c.target;
    EXPECT_EQ(res->status, 200) << c.target;
    // Only the start is compared, so a charset after the type is allowed.
    EXPECT_TRUE(res->get_header_value("Content-Type").starts_with(c.type)) << c.target;
    EXPECT_NE(res->body.find(c.contains), std::string::npos) << c.target << "\n"
                                                             << res->body.substr(0, 300);
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << c.target;
  }
  EXPECT_NE(Get("/")->get_header_value("Content-Security-Policy").find("default-src 'self'"),
            std::string::npos);
}

TEST_F(WebServerTest, RequestStringsAreReadThroughTheLoggerAndWritesAreRefused) {
  Start();
  // %26 is an escaped ampersand: it belongs to the value of q instead of starting a new parameter,
  // so the callback has to get both tags as one string.
  auto res = Get("/api/read?q=c1000.level%26c1000.temp");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "c1000.level=13.5");
  EXPECT_TRUE(Get("/api/read?q=c1000.level&format=xml")
                  ->get_header_value("Content-Type")
                  .starts_with("application/xml"));
  EXPECT_TRUE(Get("/api/read?q=c1000.level&format=html")
                  ->get_header_value("Content-Type")
                  .starts_with("text/html"));
  {
    // Three reads have been made so far, in this order. The first named no format and has to
    // arrive as kText.
    std::lock_guard lock(reads_mutex_);
    ASSERT_EQ(reads_.size(), 3u);
    EXPECT_EQ(reads_[0], std::make_pair(std::string("c1000.level&c1000.temp"), ReadFormat::kText));
    EXPECT_EQ(reads_[1].second, ReadFormat::kXml);
    EXPECT_EQ(reads_[2].second, ReadFormat::kHtml);
  }

  // Any write part, escaped or not, valid value or not, is refused before the
  // logger sees it.
  for (const char* target : {"/api/read?q=c1000.x%3D5", "/api/read?q=c1000.a%26c1000.x%3Dabc",
                             "/api/read?q=c1000.x%5C%3D5&format=xml"}) {
    // %3D decodes to an equals sign and %5C to a backslash, so the third target asks for
    // c1000.x\=5, where the sign is itself escaped.
    res = Get(target);
    ASSERT_TRUE(res) << target;
    EXPECT_EQ(res->status, 403) << target;
    EXPECT_NE(res->body.find("read only"), std::string::npos) << target;
  }
  {
    std::lock_guard lock(reads_mutex_);
    // Still the three reads from above: none of the refused targets reached the callback.
    EXPECT_EQ(reads_.size(), 3u);
  }

  // A failed ReadResult becomes 503, with the text of the callback in the body so that the user
  // sees the reason.
  res = Get("/api/read?q=c1000.busy");
  EXPECT_EQ(res->status, 503);
  EXPECT_NE(res->body.find("variable server busy"), std::string::npos);
}

TEST_F(WebServerTest, BadQueriesGet400UnknownPaths404AndLongLines414) {
  Start();
  struct Case {
    std::string target;
    int status;
  };
  // Minutes run from 1 to 60: 0 and 61 are refused, and 5x is not taken as 5. An empty minutes is
  // an error, although leaving it out is not. A well-formed but unknown tag gives 404, while a
  // broken escape (%zz, %4, a lone %) or an escaped zero byte gives 400.
  const Case cases[] = {
      {"/nothing-here", 404},
      {"/api/", 404},
      {"/api/history", 400},
      {"/api/history?tag=", 400},
      {"/api/history?tag=c1000.level&minutes=0", 400},
      {"/api/history?tag=c1000.level&minutes=61", 400},
      {"/api/history?tag=c1000.level&minutes=5x", 400},
      {"/api/history?tag=c1000.level&minutes=", 400},
      {"/api/history?tag=c1000.nothing", 404},
      {"/api/history?tag=c1000.level%00", 400},
      {"/api/history?tag=c1000.level%zz", 400},
      {"/api/history?tag=c1000.level%4", 400},
      {"/api/read", 400},
      {"/api/read?q=", 400},
      {"/api/read?q=c1000.level&format=pdf", 400},
      {"/api/read?q=c1000.level%", 400},
      {"/api/values?x=" + std::string(9000, 'a'), 414},
  };
  for (const Case& c : cases) {
    const auto res = Get(c.target);
    // Messages show 80 characters of the target, or the one with 9000 letters would flood the
    // output.
    ASSERT_TRUE(res) << c.target.substr(0, 80);
    EXPECT_EQ(res->status, c.status) << c.target.substr(0, 80);
    // Each refusal says why in a short text, never markup.
    EXPECT_FALSE(res->body.empty()) << c.target.substr(0, 80);
    // The bound also shows that the 9000-letter target is not echoed back in full.
    EXPECT_LT(res->body.size(), 200u) << c.target.substr(0, 80);
    EXPECT_TRUE(res->get_header_value("Content-Type").starts_with("text/plain"))
        << c.target.substr(0, 80);
  }
}

TEST_F(WebServerTest, WithATokenEveryDataRequestNeedsIt) {
  Start("s3cret");
  struct Case {
    std::string target;
    httplib::Headers headers;
    int status;
  };
  // The token counts either as a query parameter or as a Bearer header; the row with a Basic
  // header is refused. The page itself needs it too, not just the data below /api.
  const Case cases[] = {
      {"/api/values", {}, 401},
      {"/", {}, 401},
      {"/metrics", {}, 401},
      {"/api/values?token=wrong", {}, 401},
      {"/api/values", {{"Authorization", "Bearer wrong"}}, 401},
      {"/api/values", {{"Authorization", "Basic czNjcmV0"}}, 401},
      {"/api/values?token=s3cret", {}, 200},
      {"/?token=s3cret", {}, 200},
      {"/api/values", {{"Authorization", "Bearer s3cret"}}, 200},
      {"/metrics", {{"Authorization", "Bearer s3cret"}}, 200},
      // The page's script and the charting library carry no data.
      {"/status.js", {}, 200},
  };
  for (const Case& c : cases) {
    const auto res = Get(c.target, c.headers);
    ASSERT_TRUE(res) << c.target;
    EXPECT_EQ(res->status, c.status) << c.target;
    // HTTP wants a 401 to name the scheme that would be accepted.
    if (c.status == 401) {
      EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "Bearer");
    }
  }
  // The address handed out carries the token, in the same form as the target answered with 200
  // above, so it can be opened as it is.
  EXPECT_EQ(server_.Url(), "http://127.0.0.1:" + std::to_string(port_) + "/?token=s3cret");
}

TEST_F(WebServerTest, MalformedRequestsAndStalledClientsLeaveTheServerAnswering) {
  Start();
  http_test::SendMalformedRequests(port_);
  // With the stalled clients still there (or timed out by now), a new client is answered.
  const auto res = Get("/api/values");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// The front hands each request on by itself and takes the connection back for
// the next: requests sent one behind the other on a connection are each answered
// in turn, the body of one (Content-Length) is never read as the next.
TEST_F(WebServerTest, AKeptAliveConnectionIsAnsweredRequestByRequest) {
  Start();
  http_test::RawClient client(port_);
  // The second request announces 16 bytes, and "GET /api/status " is exactly 16 long. Were that
  // body taken for the start of a request, the line sent further down would be glued to it and
  // /metrics would not be answered properly.
  client.Send(
      "GET /api/values HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /nothing HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\n"
      "GET /api/status ");
  std::string answers;
  // Both answers may come in one piece or in two. The lower-case text is that of the body, as the
  // status line says "404 Not Found", so the loop goes on until the second answer has its body
  // too.
  for (int i = 0; i < 2 && answers.find("404 not found") == std::string::npos; ++i) {
    answers += client.Receive();
  }
  ASSERT_EQ(http_test::StatusOf(answers), 200) << answers.substr(0, 200);
  EXPECT_NE(answers.find("Keep-Alive: timeout=2, max=100"), std::string::npos);
  EXPECT_NE(answers.find("\"values\":{\"c1000.level\":13.5"), std::string::npos);
  EXPECT_NE(answers.find("HTTP/1.1 404 Not Found"), std::string::npos) << answers.substr(0, 400);

  // Goes over the same connection, which shows that the body was consumed. This time the client
  // asks for the close.
  client.Send("GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string last = client.Receive();
  EXPECT_EQ(http_test::StatusOf(last), 200) << last.substr(0, 200);
  EXPECT_NE(last.find("Connection: close"), std::string::npos);
  EXPECT_EQ(client.Receive(), "");  // closed by the server
}

TEST_F(WebServerTest, port_in_use_is_reported_and_the_model_carries_on) {
  Start();
  // Shares the model with the running server and gets no read callback, since it is not going to
  // answer anything.
  WebServer second(model_, {});
  std::string error;
  // The first server is listening on port_, so this has to fail. The message must name both the
  // address and the reason.
  EXPECT_FALSE(second.Start({"127.0.0.1", port_, true}, "", error));
  EXPECT_NE(error.find("cannot listen on 127.0.0.1:" + std::to_string(port_)), std::string::npos)
      << error;
  EXPECT_NE(error.find("in use"), std::string::npos) << error;
  EXPECT_FALSE(second.Running());
  EXPECT_EQ(Get("/api/values")->status, 200);
}

TEST_F(WebServerTest, AnswersWhileTheLoggerWritesRowsAndStatus) {
  Start();
  const auto columns = Columns({"c1000.level", "c1000.temp", "c1000.flow"});
  // Atomic because the writer thread sets it while the test thread polls it.
  std::atomic<bool> done{false};
  std::thread logger([&] {
    // Goes on after rows 0 and 1 of SetUp; the last row written is 1999.
    for (int i = 2; i < 2000; ++i) {
      model_.Write(MakeRow(columns, i, {Value(i), Int(i), Unread()}));
      ControllerStatus c = Controller(1000, ControllerState::kRunning);
      c.reads = i;
      LoggerStatus status;
      status.rows_written = i;
      status.last_row_time = At(i);
      status.controllers = {c};
      model_.SetStatus(status);
    }
    done = true;
  });
  // At least one round, however quickly the writer is done.
  do {
    for (const char* target : {"/api/status", "/api/history?tag=c1000.level", "/metrics"}) {
      const auto res = Get(target);
      ASSERT_TRUE(res) << target;
      EXPECT_EQ(res->status, 200) << target;
    }
  } while (!done);
  // Joined before the last look, so that row 1999 is certainly in the model and no older value can
  // pass.
  logger.join();
  EXPECT_NE(Get("/api/values")->body.find("\"c1000.level\":1999"), std::string::npos);
}

// Slow clients, each sending its request head a little at a time and never
// ending it: from one address they are held to that address's share, from many
// to the server's total, and a normal request is answered while they go on;
// those left are closed when the time for a whole request has passed.
TEST_F(WebServerTest, SlowClientsLeaveOthersAnsweredAndAreClosedInTime) {
  constexpr int kSlow = 1000;
  // Both ends of every connection are descriptors of this process.
  struct Restore {
    rlimit before{};
    Restore() { getrlimit(RLIMIT_NOFILE, &before); }
    // Runs however the test ends, also after a skip or a failed assertion, so later tests in this
    // process find the old limit.
    ~Restore() { setrlimit(RLIMIT_NOFILE, &before); }
  } restore;
  rlimit limit = restore.before;
  // 2 * 1000 + 200 = 2200: two descriptors for each slow connection and some for everything else.
  constexpr rlim_t kNeeded = 2 * kSlow + 200;
  if (limit.rlim_cur < kNeeded) {
    // Only the soft limit is raised, and not above the hard one. If the hard limit is below 2200
    // the test is skipped.
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, kNeeded);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < kNeeded) GTEST_SKIP() << "needs " << kNeeded << " descriptors";
  Start();

  struct Case {
    const char* what;
    int addresses;  // from 127.0.0.first on
    int first;
    bool by_byte;  // one byte each tick, else a header line each fourth
    int held;      // at most this many stay open
  };
  const Case cases[] = {
      {"all from 127.0.0.1, a header line a second", 1, 1, false,
       static_cast<int>(WebServer::kMaxConnectionsPerAddress)},
      {"from 125 addresses, a byte at a time", kSlow / 8, 2, true,
       static_cast<int>(WebServer::kMaxConnections)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    http_test::SlowClients slow(port_, kSlow, c.addresses, c.first);
    // All of them have to get a connection first; the limits are then judged by how many stay
    // open.
    ASSERT_EQ(slow.Connected(), kSlow);
    // Counts on through all the waits of one case, so the rhythm does not start afresh with each.
    int tick = 0;
    // Trickles on every connection each 250 ms until `done` or the time is up.
    const auto trickle_until = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
      const auto end = std::chrono::steady_clock::now() + limit;
      while (!done() && std::chrono::steady_clock::now() < end) {
        // Ticks 0, 4, 8 and so on send a header line, which at 250 ms a tick makes one a second.
        if (c.by_byte || tick % 4 == 0) slow.Trickle(c.by_byte);
        ++tick;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
      // Asked once more, so a condition met during the last sleep still counts.
      return done();
    };
    // Four ticks, about a second, so the slow clients are well under way before the normal one
    // arrives.
    trickle_until([&] { return tick >= 4; }, std::chrono::seconds(5));

    // A normal client from 127.0.0.1, a share the slow ones may have filled.
    auto answer = std::async(std::launch::async, [this] {
      // Runs on its own thread because Receive waits, and the slow clients have to be kept
      // trickling meanwhile.
      http_test::RawClient client(port_);
      client.Send("GET /api/values HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      return client.Receive(8000);
    });
    trickle_until(
        [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        std::chrono::seconds(30));
    const std::string response = answer.get();
    ASSERT_EQ(http_test::StatusOf(response), 200) << response.substr(0, 200);
    EXPECT_NE(response.find("\"c1000.level\":13.5"), std::string::npos);

    // First the number has to fall to the limit of the case, and only later to zero.
    EXPECT_TRUE(trickle_until([&] { return slow.Open() <= c.held; }, std::chrono::seconds(10)))
        << slow.Open() << " still open";
    // However long they go on trickling, none is kept past the whole request's time.
    EXPECT_TRUE(trickle_until([&] { return slow.Open() == 0; }, std::chrono::seconds(40)))
        << slow.Open() << " still open";
    // At least one was told 408, request timeout, and not just cut off.
    EXPECT_GT(slow.Answered(408), 0);
  }
}
