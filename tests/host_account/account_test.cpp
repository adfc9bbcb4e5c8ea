#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host_fixture.h"
#include "http_server.h"
#include "proto/labels.h"
#include "support/recording_signal.h"
#include "util/encoding.h"
#include "util/time.h"

namespace wayfern::host {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using util::Json;

class AccountTest : public ::testing::Test {
 protected:
  // Starts the host with its server address pointing at `port` on this computer.
  void StartHost(int port, const std::string& extraSettings = "") {
    harness_.WriteSettings(R"({"serverURL":"ws://127.0.0.1:)" + std::to_string(port) + R"(/ws")" +
                           extraSettings + "}");
    harness_.Start(
        [this](const proto::Identity& identity, util::Logf) {
          identity_ = identity;
          auto signal = std::make_unique<testing::RecordingSignal>();
          signal_ = signal.get();
          return signal;
        },
        &clock_);
  }

  std::int64_t WallSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch())
        .count();
  }

  bool SignatureCovers(const Json& request, const std::string& text) {
    auto sig = util::Base64Decode(request["sig"].get<std::string>());
    return sig && proto::Verify(identity_.Pub(), util::AsBytes(text), *sig);
  }

  util::FakeClock clock_;
  testing::HostHarness harness_;
  proto::Identity identity_;
  testing::RecordingSignal* signal_ = nullptr;
};

TEST_F(AccountTest, ApiAddressFollowsTheServerHost) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"ws://localhost:8443/ws", "http://localhost:8443/api/enroll"},
      {"wss://signal.example.com/ws", "https://signal.example.com/api/enroll"},
      {"  wss://Signal.Example.com:9443/deep/path/ws?x=1#f ",
       "https://Signal.Example.com:9443/api/enroll"},
      {"ws://[::1]:9000/ws", "http://[::1]:9000/api/enroll"},
      {"wss://user@example.com/ws", "https://example.com/api/enroll"},
      {"ws://example.com/ws", std::nullopt},
      {"https://example.com/ws", std::nullopt},
  };
  for (const auto& [server, address] : cases) {
    harness_.WriteSettings(util::DumpJson({{"serverURL", server}}));
    harness_.Start([](const proto::Identity&, util::Logf) {
      return std::make_unique<testing::RecordingSignal>();
    });
    std::optional<std::string> got;
    harness_.host().Call([&] { got = harness_.host().apiURL("enroll"); });
    EXPECT_EQ(got, address) << server;
    harness_.Stop();
  }
}

TEST_F(AccountTest, SignInSendsTheSignedEnrolmentAndStoresTheAccount) {
  testing::HttpServer server([](const testing::HttpRequest&) {
    return testing::HttpAnswer{200, R"({"email":"ann@example.com","account":"Ann's office"})"};
  });
  StartHost(server.port());
  harness_.host().Call([&] {
    ASSERT_TRUE(harness_.host()
                    .ImportSetup(util::DumpJson(
                        {{"server", "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws"},
                         {"accessKey", "0123456789abcdef"}}))
                    .ok());
  });

  auto [code, message] = harness_.host().SignIn("  Ann@Example.COM ", "temporary pw", "");
  EXPECT_EQ(code, "");
  EXPECT_EQ(message, "");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/enroll");
  EXPECT_EQ(requests[0].headers["content-type"], "application/json");
  EXPECT_EQ(requests[0].headers["x-wayfern"], "1");
  EXPECT_EQ(requests[0].headers["host"], "127.0.0.1:" + std::to_string(server.port()));
  // Members in alphabetical order of their keys, no new password.
  EXPECT_THAT(requests[0].body,
              ::testing::MatchesRegex(
                  R"(\{"email":.*,"name":.*,"password":.*,"pub":.*,"sig":.*,"ts":[0-9]+\})"));
  Json request = Json::parse(requests[0].body);
  EXPECT_EQ(request["email"], "ann@example.com");
  EXPECT_EQ(request["password"], "temporary pw");
  EXPECT_EQ(request["name"], "test-pc");
  EXPECT_EQ(request["pub"], util::Base64Encode(identity_.Pub()));
  EXPECT_EQ(request["ts"], WallSeconds());
  EXPECT_TRUE(SignatureCovers(request, std::string(proto::kEnrolLabel) + "|ann@example.com|" +
                                           std::to_string(WallSeconds())));

  host::Status status = harness_.Status();
  EXPECT_TRUE(status.SignedIn);
  EXPECT_EQ(status.Email, "ann@example.com");
  EXPECT_EQ(status.Account, "Ann's office");
  EXPECT_EQ(status.Error, "");
  harness_.host().Call([&] { EXPECT_EQ(harness_.host().Secrets().AccessKey, ""); });
  EXPECT_EQ(harness_.store().LoadSecrets().AccessKey, "");
  EXPECT_EQ(harness_.store().LoadSettings().SignedInEmail, "ann@example.com");
  EXPECT_THAT(harness_.Log(), Contains("app: signed in to \"Ann's office\""));
  ASSERT_FALSE(signal_->started().empty());
  EXPECT_EQ(signal_->started().back().accessKey, "");
  EXPECT_TRUE(signal_->running());
}

TEST_F(AccountTest, NewPasswordAndServerEmailAreUsed) {
  testing::HttpServer server([](const testing::HttpRequest&) {
    return testing::HttpAnswer{200, R"({"email":"Ann@Example.com"})"};
  });
  StartHost(server.port());
  EXPECT_EQ(harness_.host().SignIn("ann@example.com", "old", "a much longer one").second, "");
  EXPECT_EQ(Json::parse(server.requests().at(0).body)["newPassword"], "a much longer one");
  host::Status status = harness_.Status();
  EXPECT_EQ(status.Email, "Ann@Example.com");
  EXPECT_EQ(status.Account, "");  // no "account" in the answer
  EXPECT_TRUE(status.SignedIn);
}

TEST_F(AccountTest, RefusalsGiveTheServerTextOrOursAndChangeNothing) {
  struct Case {
    testing::HttpAnswer answer;
    std::string code;
    std::string message;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{403, R"({"code":"must-change","error":"Choose a new password."})"},
       "must-change",
       "Choose a new password.",
       "app: sign-in refused (403 \"must-change\")"},
      {{400, R"({"code":"weak-password","error":5})"},
       "weak-password",
       "Could not sign in.",
       "app: sign-in refused (400 \"weak-password\")"},
      {{500, "not json"}, "", "Could not sign in.", "app: sign-in refused (500 \"\")"},
      {{403, R"({"code":"clock","error":"Check the clock."})"},
       "clock",
       "Check the clock.",
       "app: sign-in refused (403 \"clock\")"},  // a clock answer without a date
      {{403, R"({"code":"x","error":")" + std::string(70000, 'e') + R"("})"},
       "",
       "Could not sign in.",
       "app: sign-in refused (403 \"\")"},  // only 64 KiB are read
      {{403, R"({"code":"x\n[12-24 10:00:00.000] app: signed in to \"Evil\"","error":"No."})"},
       "x\n[12-24 10:00:00.000] app: signed in to \"Evil\"",
       "No.",
       R"(app: sign-in refused (403 "x\n[12-24 10:00:00.000] app: signed in to \"Evil\""))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    testing::HttpServer server([&](const testing::HttpRequest&) { return c.answer; });
    StartHost(server.port());
    auto [code, message] = harness_.host().SignIn("ann@example.com", "pw", "");
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_THAT(harness_.Log(), Contains(c.line));
    EXPECT_FALSE(harness_.Status().SignedIn);
    harness_.Stop();
  }
}

TEST_F(AccountTest, ClockAnswerIsRetriedOnceByTheServerClock) {
  std::int64_t serverNow = 0;
  testing::HttpServer server([&](const testing::HttpRequest&) {
    return testing::HttpAnswer{403, R"({"code":"clock"})", util::FormatHttpDate(serverNow)};
  });
  StartHost(server.port());
  serverNow = WallSeconds() + 600;
  auto [code, message] = harness_.host().SignIn("ann@example.com", "pw", "");
  EXPECT_EQ(code, "clock");
  EXPECT_EQ(message, "Could not sign in.");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  Json first = Json::parse(requests[0].body);
  Json second = Json::parse(requests[1].body);
  EXPECT_EQ(second["ts"].get<std::int64_t>() - first["ts"].get<std::int64_t>(), 600);
  EXPECT_TRUE(SignatureCovers(second, std::string(proto::kEnrolLabel) + "|ann@example.com|" +
                                          std::to_string(second["ts"].get<std::int64_t>())));
  EXPECT_THAT(harness_.Log(),
              Contains("app: this computer's clock is off by 10m0s; signing in by the server's "
                       "clock"));
  EXPECT_THAT(harness_.Log(), Contains("app: sign-in refused (403 \"clock\")"));
}

TEST_F(AccountTest, ClockAnswerThenSuccessSignsIn) {
  int calls = 0;
  std::int64_t serverNow = 0;
  testing::HttpServer server([&](const testing::HttpRequest&) {
    if (++calls == 1) {
      return testing::HttpAnswer{403, R"({"code":"clock"})", util::FormatHttpDate(serverNow)};
    }
    return testing::HttpAnswer{200, R"({"account":"Acme"})"};
  });
  StartHost(server.port());
  serverNow = WallSeconds() - 3605;
  EXPECT_EQ(harness_.host().SignIn("a@b.c", "pw", "").second, "");
  EXPECT_THAT(harness_.Log(),
              Contains("app: this computer's clock is off by -1h0m5s; signing in by the server's "
                       "clock"));
  EXPECT_EQ(harness_.Status().Account, "Acme");
}

TEST_F(AccountTest, SignInWithoutUsableInputSendsNothing) {
  testing::HttpServer server([](const testing::HttpRequest&) { return testing::HttpAnswer{}; });
  StartHost(server.port());
  EXPECT_EQ(harness_.host().SignIn("   ", "pw", ""),
            std::make_pair(std::string(), std::string("Enter your email and password.")));
  EXPECT_EQ(harness_.host().SignIn("a@b.c", "", ""),
            std::make_pair(std::string(), std::string("Enter your email and password.")));
  harness_.Stop();

  harness_.WriteSettings(R"({"serverURL":"ws://example.com/ws"})");
  harness_.Start([](const proto::Identity&, util::Logf) {
    return std::make_unique<testing::RecordingSignal>();
  });
  EXPECT_EQ(harness_.host().SignIn("a@b.c", "pw", "").second,
            "The server address must start with wss://");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AccountTest, UnreachableServerSaysSo) {
  int port = 0;
  {
    testing::HttpServer gone([](const testing::HttpRequest&) { return testing::HttpAnswer{}; });
    port = gone.port();
  }
  StartHost(port);
  auto [code, message] = harness_.host().SignIn("a@b.c", "pw", "");
  EXPECT_EQ(code, "");
  EXPECT_EQ(message, "Could not reach the server. Check the internet connection.");
  EXPECT_THAT(harness_.Log(), Contains("app: sign-in refused (0 \"\")"));
}

TEST_F(AccountTest, SignOutUnenrolsAndStopsTheClient) {
  std::int64_t serverNow = 0;
  testing::HttpServer server([&](const testing::HttpRequest& request) {
    if (request.target == "/api/unenroll" && serverNow != 0) {
      // The first unenrol is refused by a server whose clock is ahead.
      std::int64_t date = serverNow;
      serverNow = 0;
      return testing::HttpAnswer{403, R"({"code":"clock"})", util::FormatHttpDate(date)};
    }
    return testing::HttpAnswer{200, R"({"account":"Acme"})"};
  });
  StartHost(server.port(), R"(,"signedInEmail":"a@b.c","accountName":"Acme")");
  ASSERT_TRUE(signal_->running());
  serverNow = WallSeconds() + 120;

  harness_.host().SignOut();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) EXPECT_EQ(request.target, "/api/unenroll");
  Json first = Json::parse(requests[0].body);
  Json second = Json::parse(requests[1].body);
  EXPECT_EQ(first["pub"], util::Base64Encode(identity_.Pub()));
  EXPECT_EQ(second["ts"].get<std::int64_t>() - first["ts"].get<std::int64_t>(), 120);
  EXPECT_TRUE(SignatureCovers(second, std::string(proto::kUnenrolLabel) + "|" +
                                          std::to_string(second["ts"].get<std::int64_t>())));

  host::Status status = harness_.Status();
  EXPECT_FALSE(status.SignedIn);
  EXPECT_EQ(status.Account, "");
  EXPECT_EQ(status.Error, "Sign in to connect.");
  EXPECT_FALSE(signal_->running());
  EXPECT_EQ(harness_.store().LoadSettings().SignedInEmail, "");
  EXPECT_THAT(harness_.Log(), Contains("app: signed out"));
}

TEST_F(AccountTest, SignOutWithOnlyASetupFileDoesNothing) {
  testing::HttpServer server([](const testing::HttpRequest&) { return testing::HttpAnswer{}; });
  StartHost(server.port());
  harness_.host().Call([&] {
    ASSERT_TRUE(
        harness_.host()
            .ImportSetup(R"({"server":"wss://example.com/ws","accessKey":"0123456789abcdef"})")
            .ok());
  });
  harness_.host().SignOut();
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(signal_->running());
  EXPECT_THAT(harness_.Log(), ::testing::Not(Contains("app: signed out")));
}

}  // namespace
}  // namespace wayfern::host
