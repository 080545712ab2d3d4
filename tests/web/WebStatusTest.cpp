// The status page as [Web] asks for it: where it listens, what the program log
// is told when it cannot, and that unchanged settings keep the running server.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/common/FreePort.h"
#include "tests/common/RecordingLog.h"
#include "tests/logger/FakePool.h"
#include "web/WebStatus.h"

namespace {

using Line = RecordingLog::Line;

class WebStatusTest : public testing::Test {
 protected:
  WebStatus& Web() { return web_; }
  // The tests count on getting only the lines written since the last call.
  std::vector<Line> TakeLines() { return log_.Take(); }

  // The pool and the log stand before web_, which is built with them and so is also destroyed
  // before them.
  FakePool pool_;
  RecordingLog log_;
  WebStatus web_{pool_, FormatSettings{}, log_};
};

int Port(const std::string& url) {
  return std::stoi(url.substr(url.rfind(':') + 1));
}

TEST_F(WebStatusTest, ListenSettingGivesOneLineEachAndLoggingGoesOnWithoutAPage) {
  // A port another program holds.
  const int busy = FreeLoopbackPort();
  // Keeps listening until the end of the test, so the first case meets a port in use.
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(busy));
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder, 1), 0);

  struct Case {
    std::string listen;
    std::string token;
    std::string line;  // the start of the one line expected; empty: none
    Severity severity;
    bool serving;
  } const cases[] = {
      {"127.0.0.1:" + std::to_string(busy), "",
       "status page: cannot listen on 127.0.0.1:" + std::to_string(busy) +
           ": Address already in use; logging goes on without it",
       Severity::kError, false},
      {"here:80", "", "[Web] Listen=here:80: ", Severity::kError, false},
      {"127.0.0.1:0", "", "status page: http://127.0.0.1:", Severity::kInfo, true},
      // The token is needed to open the page, but never goes into the program log.
      {"127.0.0.1:0", "s3cret", "status page: http://127.0.0.1:", Severity::kInfo, true},
      {"", "", "", Severity::kInfo, false},
  };
  // One WebStatus goes through all the cases in turn, so the last one also shows that an empty
  // Listen takes down a page that was being served. Two neighbours differ only in the token, which
  // is enough for a new line.
  for (const Case& c : cases) {
    Web().Configure({c.listen, c.token});
    const std::vector<Line> lines = TakeLines();
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty()) << c.listen;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.listen;
      // Only the start can be compared, as port 0 leaves the number to the system.
      EXPECT_EQ(lines[0].text.substr(0, c.line.size()), c.line) << lines[0].text;
      EXPECT_EQ(lines[0].severity, c.severity) << lines[0].text;
      if (!c.token.empty()) {
        EXPECT_EQ(lines[0].text.find(c.token), std::string::npos) << lines[0].text;
        EXPECT_NE(lines[0].text.find("(Token needed)"), std::string::npos) << lines[0].text;
      }
    }
    EXPECT_EQ(!Web().Url().empty(), c.serving) << c.listen;
    if (!c.token.empty()) {
      EXPECT_NE(Web().Url().find("?token=s3cret"), std::string::npos) << Web().Url();
    }
  }
  close(holder);
}

TEST_F(WebStatusTest, UnchangedSettingsKeepTheServerAChangedTokenRestartsIt) {
  Web().Configure({"127.0.0.1:0", ""});
  const std::string url = Web().Url();
  ASSERT_FALSE(url.empty());
  // Drops the line of the first start, so the check below sees only what the second Configure
  // writes.
  TakeLines();
  Web().Configure({"127.0.0.1:0", ""});
  // With port 0 a restarted server would normally get another port, so the same address means it
  // was left alone.
  EXPECT_EQ(Web().Url(), url);
  EXPECT_TRUE(TakeLines().empty()) << "a reload that changes nothing says nothing";
  Web().Configure({"127.0.0.1:0", "t"});
  EXPECT_EQ(TakeLines().size(), 1u);
  // The address has to show the port really taken, not the 0 asked for.
  EXPECT_NE(Port(Web().Url()), 0);
}

}  // namespace
