/*
 * Checks the two helpers of WebConfig.h: ParseListenAddress with a table of good and bad texts,
 * and TokenMatches with near misses of one token. A good text must give host, port and loopback
 * flag, a bad one no address but a reason.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "web/WebConfig.h"

TEST(WebConfigTest, ParsesListenAddresses) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:8480", true, "127.0.0.1", 8480, true},
      {"127.1.2.3:0", true, "127.1.2.3", 0, true},
      {"localhost:9000", true, "127.0.0.1", 9000, true},
      {"0.0.0.0:8480", true, "0.0.0.0", 8480, false},
      {"192.168.1.20:80", true, "192.168.1.20", 80, false},
      {"127.0.0.1", false, "", 0, false},
      {"127.0.0.1:", false, "", 0, false},
      {"127.0.0.1:65536", false, "", 0, false},
      {"127.0.0.1:-1", false, "", 0, false},
      {"127.0.0.1:80x", false, "", 0, false},
      {"plc-box:8480", false, "", 0, false},
      {"300.0.0.1:8480", false, "", 0, false},
      {":8480", false, "", 0, false},
      {"127.0.0.1:8480   ; default; empty: no web server", false, "", 0, false},
  };
  for (const Case& c : cases) {
    const ListenSetting listen = ParseListenAddress(c.text);
    const std::optional<ListenAddress>& address = listen.address;
    const std::string error = listen.problem ? listen.problem->reason : std::string();
    // Ends the test on a mismatch, as the lines below dereference the address.
    ASSERT_EQ(address.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_FALSE(error.empty()) << c.text;
      // A semicolon gets a reason that mentions the comment.
      if (std::string_view(c.text).find(';') != std::string_view::npos) {
        EXPECT_NE(error.find("comment"), std::string::npos) << error;
      }
      continue;
    }
    EXPECT_EQ(address->host, c.host) << c.text;
    EXPECT_EQ(address->port, c.port) << c.text;
    EXPECT_EQ(address->loopback, c.loopback) << c.text;
  }
}

TEST(WebConfigTest, TokenMatchesOnlyTheWholeToken) {
  EXPECT_TRUE(TokenMatches("s3cret", "s3cret"));
  // Covers a prefix, a trailing space, other case, a changed last letter and the token doubled.
  for (const char* wrong : {"", "s3cre", "s3cret ", "S3cret", "s3cres", "s3crets3cret"}) {
    EXPECT_FALSE(TokenMatches(wrong, "s3cret")) << wrong;
  }
}
