#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "tests/common/HttpAbuse.h"
#include "tests/web/ModelFixture.h"
#include "web/WebServer.h"

using namespace web_test;

namespace {

class WebServerTest : public ::testing::Test {
 protected:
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

  void Start(const std::string& token = "") {
    std::string error;
    ASSERT_TRUE(server_.Start({"127.0.0.1", 0, true}, token, error)) << error;
    port_ = server_.Port();
  }

  httplib::Result Get(const std::string& target, const httplib::Headers& headers = {}) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(10, 0);
    return client.Get(target, headers);
  }

  StatusModel model_;
  std::mutex reads_mutex_;
  std::vector<std::pair<std::string, ReadFormat>> reads_;
  WebServer server_{model_, [this](const std::string& request, ReadFormat format) {
                      std::lock_guard lock(reads_mutex_);
                      reads_.emplace_back(request, format);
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
    res = Get(target);
    ASSERT_TRUE(res) << target;
    EXPECT_EQ(res->status, 403) << target;
    EXPECT_NE(res->body.find("read only"), std::string::npos) << target;
  }
  {
    std::lock_guard lock(reads_mutex_);
    EXPECT_EQ(reads_.size(), 3u);
  }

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
    ASSERT_TRUE(res) << c.target.substr(0, 80);
    EXPECT_EQ(res->status, c.status) << c.target.substr(0, 80);
    // Each refusal says why in a short text, never markup.
    EXPECT_FALSE(res->body.empty()) << c.target.substr(0, 80);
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
    if (c.status == 401) {
      EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "Bearer");
    }
  }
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

TEST_F(WebServerTest, port_in_use_is_reported_and_the_model_carries_on) {
  Start();
  WebServer second(model_, {});
  std::string error;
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
  std::atomic<bool> done{false};
  std::thread logger([&] {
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
  logger.join();
  EXPECT_NE(Get("/api/values")->body.find("\"c1000.level\":1999"), std::string::npos);
}
