// The status page's API of the running program against the simulator: the
// values the data file got, a silent controller shown down with its reason, a
// history that grows, request strings read through the controllers of the load.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/common/FreePort.h"
#include "tests/common/HttpAbuse.h"
#include "tests/e2e/E2ESupport.h"

namespace e2e {
namespace {

using WebE2E = E2ETest;

// What /api/values must hold for a txt data row: each " name=value" as
// "name":value, "?" as null.
std::vector<std::string> ValuesOfRow(const std::string& row) {
  std::istringstream in(row.substr(19));
  std::string entry;
  std::vector<std::string> out;
  while (in >> entry) {
    const size_t eq = entry.find('=');
    const std::string value = entry.substr(eq + 1);
    out.push_back("\"" + entry.substr(0, eq) + "\":" + (value == "?" ? "null" : value));
  }
  return out;
}

TEST_F(WebE2E, TheApiShowsWhatTheDataFileGotAndEveryControllersHealth) {
  SimController& controller = AddController(1000);
  StartSim();
  const int port = FreeLoopbackPort();
  WriteIni(
      // Controller 1001 is simulated by nobody.
      "[1s]\nVar1=c1000.i\nVar2=c1000.r\nVar3=c1000.arr[3]\nVar4=c1001.i\n"
      "[Web]\nListen=127.0.0.1:" +
      std::to_string(port) + "\n");
  auto logger = StartLogger();
  ASSERT_TRUE(logger->WaitForOut("status page: http://127.0.0.1:" + std::to_string(port) + "/",
                                 kStartTimeoutMs))
      << logger->Out();
  ASSERT_TRUE(WaitForLines("VemtaNiloLogger.txt", 2, 3 * kStartTimeoutMs));
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(20, 0);

  // The row the page shows is the data file's last one: compared while no new
  // row came in between.
  bool compared = false;
  for (int attempt = 0; attempt < 20 && !compared; ++attempt) {
    const std::string before = Lines("VemtaNiloLogger.txt").back();
    const auto res = client.Get("/api/values");
    ASSERT_TRUE(res);
    if (Lines("VemtaNiloLogger.txt").back() != before) continue;
    for (const std::string& value : ValuesOfRow(before)) {
      EXPECT_NE(res->body.find(value), std::string::npos) << before << "\n" << res->body;
    }
    EXPECT_NE(res->body.find("\"c1000.r\":0.100000001490116"), std::string::npos) << res->body;
    compared = true;
  }
  EXPECT_TRUE(compared);

  // The controller nobody simulates is down, with the connection's reason.
  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto res = client.Get("/api/values");
        return res && res->body.find("\"c1001.i\":null") != std::string::npos;
      },
      3 * kStartTimeoutMs));
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto res = client.Get("/api/status");
        return res && res->body.find("{\"nad\":1001,\"state\":\"failed\"") != std::string::npos;
      },
      3 * kStartTimeoutMs));
  const auto metrics = client.Get("/metrics");
  EXPECT_NE(metrics->body.find("vnl_controller_up{nad=\"1000\"} 1"), std::string::npos);
  EXPECT_NE(metrics->body.find("vnl_controller_up{nad=\"1001\"} 0"), std::string::npos);
  EXPECT_NE(metrics->body.find("vnl_rows_written_total "), std::string::npos);
  EXPECT_NE(metrics->body.find("vnl_data_file_size_bytes "), std::string::npos);
  const auto status = client.Get("/api/status");
  const size_t silent = status->body.find("{\"nad\":1001,\"state\":\"failed\",\"up\":false");
  ASSERT_NE(silent, std::string::npos) << status->body;
  EXPECT_NE(status->body.find("\"last_error\":\"\"", silent),
            status->body.find("\"last_error\":", silent))
      << "the silent controller's reason is shown: " << status->body;

  // The history grows with the rows.
  auto points = [&] {
    const auto res = client.Get("/api/history?tag=c1000.i&minutes=5");
    return res ? std::count(res->body.begin(), res->body.end(), '[') - 1 : -1;
  };
  const auto first = points();
  EXPECT_GE(first, 1);
  EXPECT_TRUE(WaitUntil([&] { return points() >= first + 2; }, 3 * kStartTimeoutMs));

  // Request strings go through the controllers' pollers; writes never do.
  auto read = client.Get("/api/read?q=c1000.i%26c1000.arr%5B3%5D");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200);
  EXPECT_EQ(read->body, "c1000.i=-5&c1000.arr[3]=-3");
  read = client.Get("/api/read?q=c1000.i&format=xml");
  EXPECT_NE(read->body.find("<var><name>c1000.i</name><value>-5</value></var>"), std::string::npos)
      << read->body;
  read = client.Get("/api/read?q=c1000.i%3D7");
  EXPECT_EQ(read->status, 403);
  read = client.Get("/api/read?q=c1001.i");
  EXPECT_EQ(read->status, 200);
  EXPECT_EQ(read->body, "c1001.i=?") << "a silent controller is answered at once, unread";
  read = client.Get("/api/read?q=c4242.i");
  EXPECT_EQ(read->status, 404) << "no connection is made for a controller the logger does not read";
  EXPECT_TRUE(WaitForLineWith("VemtaNiloLogger.txt", " c1000.i=-5 ", kStartTimeoutMs));

  // A request string waiting for a controller that fell silent does not hold up
  // the end of the program.
  controller.SetFaults({.silent = true});
  std::thread reader([port] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(20, 0);
    c.Get("/api/read?q=c1000.i");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto stopping = std::chrono::steady_clock::now();
  StopLogger(*logger);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(3));
  reader.join();
}

// Requests no browser sends, clients that stall and a burst of connections cost
// the logger no row.
TEST_F(WebE2E, MalformedRequestsLeaveTheLoggerLogging) {
  AddController(1000);
  StartSim();
  const int port = FreeLoopbackPort();
  WriteIni("[1s]\nVar1=c1000.i\n[Web]\nListen=127.0.0.1:" + std::to_string(port) + "\n");
  auto logger = StartLogger();
  ASSERT_TRUE(WaitForLines("VemtaNiloLogger.txt", 2, 3 * kStartTimeoutMs)) << logger->Out();
  http_test::SendMalformedRequests(static_cast<uint16_t>(port));
  const size_t rows = Lines("VemtaNiloLogger.txt").size();
  EXPECT_TRUE(WaitForLines("VemtaNiloLogger.txt", rows + 3, 10000));
  httplib::Client client("127.0.0.1", port);
  const auto res = client.Get("/api/values");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  StopLogger(*logger);
}

}  // namespace
}  // namespace e2e
