// The built program publishing to a real mosquitto on 127.0.0.1 while it logs
// the simulator's values: every row of the data file arrives as a message with
// the same values, the controller's state and the logger's presence retained.

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/common/MqttTestSupport.h"
#include "tests/e2e/E2ESupport.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

using MqttE2E = E2ETest;

// " c1000.i=-5 c1000.x=?" as the message's values: {"c1000.i":-5,"c1000.x":null}.
std::string ValuesOfTxtRow(const std::string& row) {
  std::string values = "{";
  // The time stamp takes the first 19 characters; each entry after it starts with a blank.
  size_t at = 19;
  while (at < row.size() && row[at] == ' ') {
    const size_t eq = row.find('=', at);
    // The last entry has no blank after it; find then gives npos, which min turns into the end of
    // the row.
    const size_t end = std::min(row.find(' ', eq), row.size());
    const std::string value = row.substr(eq + 1, end - eq - 1);
    if (values.size() > 1) values += ',';
    // Numbers go in unquoted exactly as the row has them, so the comparison is by text: -5 and
    // -5.0 would differ.
    values += "\"" + row.substr(at + 1, eq - at - 1) + "\":" + (value == "?" ? "null" : value);
    at = end;
  }
  return values + "}";
}

// The subscriber is connected before the logger starts, so it sees the messages from the first one
// on and their number can be compared with the rows.
TEST_F(MqttE2E, EveryRowOfTheDataFileArrivesWithTheSameValues) {
  AddController(1000);
  StartSim();
  mqtt_test::Broker broker(Dir());
  broker.Start();
  mqtt_test::Subscriber sub(broker.Port(), "vnl/e2e/#");
  ASSERT_TRUE(sub.WaitConnected(5s));
  WriteIni("[MQTT]\nHost=127.0.0.1\nPort=" + std::to_string(broker.Port()) +
           "\nTopic=vnl/e2e\n[1s]\nVar1=c1000.i\nVar2=c1000.r\nVar3=c1000.arr[3]\n"
           "Var4=c1000.nosuch\n");
  auto logger = StartLogger();
  ASSERT_TRUE(WaitForLines("VemtaNiloLogger.txt", 3, kStartTimeoutMs)) << logger->Out();
  // Stopped before the file is read, so no further row can come between reading the rows and
  // counting the messages.
  StopLogger(*logger);

  const std::vector<std::string> rows = Lines("VemtaNiloLogger.txt");
  // The second status is the offline sent at the end of the run; counting the rows before it
  // arrives could be too early.
  ASSERT_TRUE(::WaitUntil([&] { return sub.Payloads("vnl/e2e/status").size() == 2; }, 10s))
      << logger->Out() << broker.Log();
  const std::vector<std::string> messages = sub.Payloads("vnl/e2e/rows");
  ASSERT_EQ(messages.size(), rows.size()) << logger->Out();
  for (size_t i = 0; i < rows.size(); ++i) {
    std::string time = rows[i].substr(0, 19);
    // Turns "2024-05-06 07:08:09" into "2024-05-06T07:08:09". The start has no closing quote, so
    // the message's time may go on with finer digits.
    time[10] = 'T';
    const std::string start = "{\"time\":\"" + time;
    EXPECT_TRUE(messages[i].starts_with(start)) << messages[i] << " vs " << rows[i];
    // A row written before the first connection was made comes marked replayed.
    EXPECT_NE(messages[i].find(",\"seq\":" + std::to_string(i + 1) +
                               ",\"values\":" + ValuesOfTxtRow(rows[i])),
              std::string::npos)
        << messages[i] << " vs " << rows[i];
  }
  // Makes sure the rows really held a "?", so that the null case was compared above.
  EXPECT_NE(ValuesOfTxtRow(rows[0]).find("\"c1000.nosuch\":null"), std::string::npos);
  EXPECT_EQ(sub.Payloads("vnl/e2e/controllers/c1000"),
            std::vector<std::string>{"{\"state\":\"running\"}"});
  EXPECT_EQ(sub.Payloads("vnl/e2e/status"), (std::vector<std::string>{"online", "offline"}));
  EXPECT_TRUE(WaitForLineWith("VemtaNiloLogger.log", "MQTT: connected to 127.0.0.1:", 0));
}

// No broker is started: the bad QoS alone must switch MQTT off while rows are still written.
TEST_F(MqttE2E, BadValueIsLoggedNamingTheKeyAndTheDataFileGoesOn) {
  AddController(1000);
  StartSim();
  WriteIni("[MQTT]\nHost=127.0.0.1\nQoS=3\n[1s]\nVar1=c1000.i\n");
  auto logger = StartLogger();
  ASSERT_TRUE(WaitForLines("VemtaNiloLogger.txt", 2, kStartTimeoutMs)) << logger->Out();
  StopLogger(*logger);
  const std::string line = "[MQTT] QoS=3: QoS must be 0, 1 or 2; MQTT is off";
  EXPECT_TRUE(WaitForLineWith("VemtaNiloLogger.log", line, 0));
  EXPECT_NE(logger->Out().find(line), std::string::npos) << logger->Out();
  // With MQTT off there must be no spool file either.
  EXPECT_FALSE(std::filesystem::exists(File("VemtaNiloLogger.spool")));
}

}  // namespace
}  // namespace e2e
