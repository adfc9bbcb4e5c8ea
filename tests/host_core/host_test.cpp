#include "host/host.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proto/labels.h"
#include "support/host_fixture.h"
#include "util/encoding.h"

namespace wayfern::host {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class HostTest : public testing::HostFixture {
 protected:
  host::Status StatusNow() {
    host::Status status;
    host_->Call([&] { status = host_->Status(); });
    return status;
  }

  // Runs the action on the loop and gives how many times the change hooks ran meanwhile. One
  // hook serves every call, because a hook stays installed for the life of the host.
  int CountHooks(std::function<void(Host&)> action) {
    int runs = 0;
    host_->Call([&] {
      if (hookedHost_ != host_.get()) {
        host_->AddChangeHook([this] { ++hookRuns_; });
        hookedHost_ = host_.get();
      }
      int before = hookRuns_;
      action(*host_);
      runs = hookRuns_ - before;
    });
    return runs;
  }

  const Host* hookedHost_ = nullptr;  // the host that carries the counting hook
  int hookRuns_ = 0;
};

TEST_F(HostTest, FirstStartMakesAndSavesAnIdentity) {
  StartHost();
  EXPECT_TRUE(std::filesystem::exists(dataDir_ + "/secrets.bin"));
  EXPECT_FALSE(std::filesystem::exists(dataDir_ + "/settings.json"));

  host::Status status = StatusNow();
  EXPECT_EQ(status.State, "offline");
  EXPECT_FALSE(status.Configured);
  EXPECT_EQ(status.Error, "Sign in to connect.");
  EXPECT_EQ(status.Name, "test-pc");
  EXPECT_EQ(status.ID.size(), 16u);
  EXPECT_THAT(Log().front(), ::testing::MatchesRegex(
                                 "app: Wayfern for [A-Za-z]+ 0\\.2\\.0, device id [0-9a-f]{16}"));
  EXPECT_FALSE(signal_->running());

  // The same secrets give the same device id at the next start.
  std::string id = status.ID;
  StopHost();
  StartHost();
  EXPECT_EQ(StatusNow().ID, id);
}

TEST_F(HostTest, ConnectionRuleFollowsServerAddressAndSignIn) {
  struct Case {
    const char* settings;
    bool running;
    const char* error;
  };
  const Case cases[] = {
      {R"({"serverURL":"ws://example.com/ws","signedInEmail":"a@b.c"})", false,
       "The server address must start with wss://"},
      {R"({"serverURL":"ws://localhost:8443/ws","signedInEmail":"a@b.c"})", true, ""},
      {R"({"serverURL":"wss://example.com/ws"})", false, "Sign in to connect."},
  };
  for (const auto& c : cases) {
    WriteSettings(c.settings);
    StartHost();
    EXPECT_EQ(signal_->running(), c.running) << c.settings;
    EXPECT_EQ(StatusNow().Error, c.error) << c.settings;
    StopHost();
  }
}

TEST_F(HostTest, AccessKeyOfSixteenCharactersCountsAsConfigured) {
  StartHost();
  host_->Call([&] {
    EXPECT_TRUE(
        host_->ImportSetup(R"({"server":"wss://example.com/ws","accessKey":"123456789012345"})")
            .ok() == false);
  });
  EXPECT_FALSE(StatusNow().Configured);
  host_->Call([&] {
    EXPECT_TRUE(
        host_->ImportSetup(R"({"server":"wss://example.com/ws","accessKey":"1234567890123456"})")
            .ok());
  });
  EXPECT_TRUE(StatusNow().Configured);
  EXPECT_TRUE(signal_->running());
}

TEST_F(HostTest, SetNameIgnoresEmptyLongAndUnchangedNames) {
  StartHost();
  for (std::string name : {std::string("   "), std::string(65, 'n'), std::string(" test-pc ")}) {
    EXPECT_EQ(CountHooks([&](Host& host) { host.SetName(name); }), 0) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(dataDir_ + "/settings.json"));

  EXPECT_EQ(CountHooks([](Host& host) { host.SetName("  Office PC  "); }), 1);
  EXPECT_EQ(StatusNow().Name, "Office PC");
  EXPECT_EQ(store_->LoadSettings().DeviceName, "Office PC");
}

TEST_F(HostTest, CmdKeyIsWinOnlyWhenExactlyWin) {
  StartHost();
  for (auto [given, stored] : {std::pair{"Win", "ctrl"},
                               {"win", "win"},
                               {"", "ctrl"},
                               {"WIN", "ctrl"},
                               {"ctrl", "ctrl"}}) {
    host_->Call([&, given = given] { host_->SetCmdKey(given); });
    EXPECT_EQ(StatusNow().CmdKey, stored) << given;
  }
}

TEST_F(HostTest, RefusedNotSignedInForgetsTheAccount) {
  WriteSettings(
      R"({"serverURL":"wss://example.com/ws","signedInEmail":"a@b.c","accountName":"Acme"})");
  StartHost();
  signal_->ReportState(proto::State::Refused, "not-signed-in");
  host::Status status = StatusNow();
  EXPECT_EQ(status.State, "refused");
  EXPECT_EQ(status.StateDetail, "not-signed-in");
  EXPECT_EQ(status.Error, "This computer was removed from its account. Sign in again.");
  EXPECT_FALSE(status.SignedIn);
  EXPECT_EQ(store_->LoadSettings().SignedInEmail, "");
  EXPECT_THAT(Log(), ::testing::Contains("server: refused \"not-signed-in\""));
}

TEST_F(HostTest, ServerTextsReachTheLogQuoted) {
  StartHost();
  signal_->ReportState(proto::State::Refused, "bad\n[12-24 10:00:00.000] host: session accepted");
  signal_->ReportState(proto::State::Online, "");
  StatusNow();
  EXPECT_THAT(Log(), ::testing::Contains(
                         R"(server: refused "bad\n[12-24 10:00:00.000] host: session accepted")"));
  EXPECT_THAT(Log(), ::testing::Contains("server: online"));
  for (const auto& line : Log()) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}

TEST_F(HostTest, OnlineStoresTheAccountNameOfTheServer) {
  WriteSettings(R"({"serverURL":"wss://example.com/ws","signedInEmail":"a@b.c"})");
  StartHost();
  signal_->SetAccount("Acme Ltd");
  signal_->ReportState(proto::State::Online);
  EXPECT_EQ(StatusNow().Account, "Acme Ltd");
  EXPECT_EQ(store_->LoadSettings().AccountName, "Acme Ltd");
}

TEST_F(HostTest, StatusJsonKeepsKeyOrderAndAlwaysListsPaired) {
  StartHost();
  util::OrderedJson json = StatusNow().ToJson();
  std::vector<std::string> keys;
  for (auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_THAT(keys,
              ElementsAre("version", "id", "name", "server", "state", "stateDetail", "configured",
                          "allowControl", "unattended", "hasPassword", "cmdKey", "paired", "viewer",
                          "path", "video", "error", "signedIn", "email", "account"));
  EXPECT_TRUE(json["paired"].is_array());
  EXPECT_EQ(json["paired"].dump(), "[]");
  EXPECT_EQ(json["viewer"], "");
  EXPECT_EQ(json["version"], "0.2.0");
}

TEST_F(HostTest, SetPasswordDerivesAFreshKeyEachTime) {
  StartHost();
  host_->Call([&] { host_->SetPassword("correct horse"); });
  store::Secrets first = store_->LoadSecrets();
  host_->Call([&] { host_->SetPassword("correct horse"); });
  store::Secrets second = store_->LoadSecrets();

  EXPECT_EQ(first.UnattendedSalt.size(), 16u);
  EXPECT_EQ(first.UnattendedKey.size(), 32u);
  EXPECT_NE(first.UnattendedSalt, second.UnattendedSalt);
  EXPECT_NE(first.UnattendedKey, second.UnattendedKey);
  EXPECT_EQ(second.UnattendedKey,
            proto::Pbkdf2Sha256("correct horse", second.UnattendedSalt, 200000, 32));
  EXPECT_TRUE(StatusNow().Unattended);

  host_->Call([&] { host_->ClearPassword(); });
  host::Status status = StatusNow();
  EXPECT_FALSE(status.HasPassword);
  EXPECT_FALSE(status.Unattended);
  EXPECT_TRUE(store_->LoadSecrets().UnattendedKey.empty());
}

TEST_F(HostTest, SetAllowControlTellsTheServer) {
  StartHost();
  host_->Call([&] { host_->SetAllowControl(true); });
  host_->Call([&] { host_->SetAllowControl(false); });
  EXPECT_THAT(signal_->hostFlags(), ElementsAre(false, true, false));
  EXPECT_FALSE(store_->LoadSettings().AllowControl);
}

TEST_F(HostTest, UnpairRemovesEveryMatchingEntryInOrder) {
  store::Secrets secrets;
  secrets.Identity = proto::NewIdentity()->Seed();
  for (const char* id : {"a", "b", "a", "c"}) secrets.Paired.push_back({id, "pub", id, {}});
  ASSERT_TRUE(store::Store(dataDir_).SaveSecrets(secrets).ok());
  StartHost();
  host_->Call([&] { host_->Unpair("a"); });
  std::vector<std::string> left;
  for (const auto& entry : StatusNow().Paired) left.push_back(entry.ID);
  EXPECT_THAT(left, ElementsAre("b", "c"));
}

TEST_F(HostTest, QueuedWorkRunsInOrderAndTicksReachTheLoop) {
  StartHost();
  std::vector<int> order;
  for (int i = 0; i < 300; ++i) host_->Do([&order, i] { order.push_back(i); });
  host_->Call([] {});
  ASSERT_EQ(order.size(), 300u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));

  bool onLoop = false;
  host_->Call([&] { onLoop = host_->OnLoop(); });
  EXPECT_TRUE(onLoop);
  EXPECT_FALSE(host_->OnLoop());
}

}  // namespace
}  // namespace wayfern::host
