// The configuration file and the ICE list it gives: accepted forms, refused ones with their
// sentences, and the TURN REST credentials coturn checks.
#include "config.h"

#include <gtest/gtest.h>

#include "ice.h"

namespace wayfern::server {
namespace {

// Feeds configuration texts to ParseConfig and checks the parsed fields, or a fragment of the
// sentence that explains a refusal. The second argument is the folder against which relative paths
// are resolved, while absolute paths stay as written. The ICE tests then take entries of the kind
// such a configuration yields and check what IceList hands to a device, with TurnPassword
// computing the credential for entries that carry a secret.
TEST(ConfigTest, FullConfigurationWithRelativePaths) {
  auto config = ParseConfig(R"({
    "address": "0.0.0.0", "port": 443, "database": "data/server.db",
    "tls": {"certificate": "/etc/tls/fullchain.pem", "key": "privkey.pem"},
    "ice": [{"urls": "stun:stun.example.org:3478"},
            {"urls": ["turn:turn.example.org:3478?transport=udp", "turns:turn.example.org:5349"],
             "turnSecret": "s", "ttl": 3600},
            {"urls": ["turn:other.example.org"], "username": "u", "credential": "c"}],
    "limits": {"messagesPerSecond": 10, "idleSeconds": 30}
  })",
                            "/srv/wayfern");
  ASSERT_TRUE(config.ok()) << config.error().text;
  EXPECT_EQ(config->port, 443);
  EXPECT_EQ(config->database, "/srv/wayfern/data/server.db");
  EXPECT_EQ(config->certificateFile, "/etc/tls/fullchain.pem");
  EXPECT_EQ(config->keyFile, "/srv/wayfern/privkey.pem");
  EXPECT_TRUE(config->tls());
  ASSERT_EQ(config->ice.size(), 3u);
  // This entry gave its urls as a plain string, which is read as a list of one.
  EXPECT_EQ(config->ice[0].urls, std::vector<std::string>{"stun:stun.example.org:3478"});
  EXPECT_EQ(config->ice[1].ttlSeconds, 3600);
  EXPECT_EQ(config->limits.messagesPerSecond, 10);
  EXPECT_EQ(config->limits.idleSeconds, 30);
  // Not named in the text above, so the default of 512 * 1024 bytes stays although other limits
  // were set.
  EXPECT_EQ(config->limits.messageBytes, 524288u);
}

// The two defaults belong together: the server refuses to start without TLS on an address that is
// not loopback.
TEST(ConfigTest, DefaultsAreLoopbackWithoutTls) {
  auto config = ParseConfig(R"({"database": "/tmp/x.db"})", "");
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->address, "127.0.0.1");
  EXPECT_FALSE(config->tls());
  EXPECT_TRUE(config->ice.empty());
}

TEST(ConfigTest, RefusesWhatCannotBeRight) {
  struct Case {
    std::string text;
    std::string says;
  };
  // Each text holds one mistake, and says is a part of the sentence it must produce. 4294967297 is
  // 2^32 + 1 and would turn into an acceptable 1 if it were cut to 32 bits before the range check.
  // 9e99 is refused for its type, as it is no integer. Equal free and lock counts are refused
  // because the lock must lie strictly above the free failures.
  std::vector<Case> cases = {
      {"not json", "not a JSON object"},
      {R"({"port": 1})", "no \"database\""},
      {R"({"database": 5})", "\"database\" has the wrong type"},
      {R"({"database": "x", "port": 70000})", "between 0 and 65535"},
      {R"({"database": "x", "port": "443"})", "\"port\" has the wrong type"},
      {R"({"database": "x", "tls": {"certificate": "c.pem"}})",
       "both a \"certificate\" and a \"key\""},
      {R"({"database": "x", "ice": {}})", "\"ice\" is not a list"},
      {R"({"database": "x", "ice": [{"urls": []}]})", "has no \"urls\""},
      {R"({"database": "x", "ice": [{"urls": ["http://x"]}]})", "must start with stun:"},
      {R"({"database": "x", "ice": [{"urls": ["turn:x"], "turnSecret": "s", "ttl": 5}]})",
       "between 60 and 604800"},
      {R"({"database": "x", "ice": [{"urls": ["turn:x"], "turnSecret": "s", "username": "u"}]})",
       "both a \"turnSecret\""},
      {R"({"database": "x", "limits": {"messageBytes": 10}})", "out of range"},
      {R"({"database": "x", "limits": {"messagesPerSecond": -1}})", "out of range"},
      {R"({"database": "x", "limits": []})", "\"limits\" is not an object"},
      {R"({"database": "x", "limits": {"apiThreads": 0}})", "\"apiThreads\" must lie between 1"},
      {R"({"database": "x", "limits": {"connections": 9e99}})", "\"connections\" has the wrong"},
      {R"({"database": "x", "limits": {"connectionsPerAddress": -5}})", "must lie between 1"},
      {R"({"database": "x", "limits": {"hashQueue": 4294967297}})", "must lie between 1 and 10000"},
      {R"({"database": "x", "limits": {"signInFreeFailures": 10, "signInLockFailures": 10}})",
       "lock failure counts must be above"},
      {R"({"database": "x", "threads": -1})", "\"threads\" must lie between 0 and 256"},
      {R"({"database": "x", "threads": 1.5})", "\"threads\" has the wrong type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto config = ParseConfig(c.text, "/srv");
    // ASSERT, because the error is read on the next line and exists only after a failure.
    ASSERT_FALSE(config.ok());
    EXPECT_NE(config.error().text.find(c.says), std::string::npos) << config.error().text;
  }
}

// A published test vector ties the result to the standard HMAC-SHA1, which the TURN server
// computes for itself. The list test below can then use TurnPassword as its yardstick.
TEST(IceTest, TurnPasswordIsBase64OfHmacSha1) {
  // RFC 2202, test case 2.
  EXPECT_EQ(TurnPassword("Jefe", "what do ya want for nothing?"), "7/ogkrQdA2RRlHpI4FJavBTpdNk=");
}

TEST(IceTest, ListGivesRestCredentialsPerDeviceAndFixedOnesAsWritten) {
  // The fields are the urls, the fixed user name and credential, the shared secret and the
  // lifetime in seconds. Only the second entry has a secret.
  std::vector<IceEntry> entries = {
      {{"stun:s.example.org"}, "", "", "", 86400},
      {{"turn:t.example.org"}, "", "", "secret", 600},
      {{"turn:u.example.org"}, "user", "pass", "", 86400},
  };
  auto list = IceList(entries, "0123456789abcdef", 1'800'000'000);
  ASSERT_EQ(list.size(), 3u);
  // An entry without credentials leaves the key out altogether instead of sending an empty user
  // name.
  EXPECT_FALSE(list[0].contains("username"));
  // The user name is the expiry time and the device id: 1800000000 + 600 seconds of lifetime gives
  // 1800000600.
  EXPECT_EQ(list[1]["username"], "1800000600:0123456789abcdef");
  EXPECT_EQ(list[1]["credential"], TurnPassword("secret", "1800000600:0123456789abcdef"));
  EXPECT_EQ(list[2]["username"], "user");
  EXPECT_EQ(list[2]["credential"], "pass");
  EXPECT_EQ(list[2]["urls"], nlohmann::json::array({"turn:u.example.org"}));
}

}  // namespace
}  // namespace wayfern::server
