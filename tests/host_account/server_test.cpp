// The agent's signalling client and account code against the real wayfern-server on loopback.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host_fixture.h"
#include "proto/client.h"
#include "support/server_process.h"

namespace wayfern::host {
namespace {

using namespace std::chrono_literals;

// Records what one client reports.
struct Device {
  explicit Device(const proto::Identity& identity) : client(identity, util::Logf()) {
    client.OnState([this](proto::State state, std::string detail) {
      std::lock_guard lock(mutex);
      states.emplace_back(state, std::move(detail));
      changed.notify_all();
    });
    client.OnMessage([this](std::string from, util::Bytes, const util::Json& body) {
      std::lock_guard lock(mutex);
      messages.emplace_back(std::move(from), body);
      changed.notify_all();
    });
  }

  bool WaitForState(proto::State state, const std::string& detail = "") {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] {
      return !states.empty() && states.back() == std::make_pair(state, detail);
    });
  }

  bool WaitForMessages(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return messages.size() >= count; });
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<proto::State, std::string>> states;
  std::vector<std::pair<std::string, util::Json>> messages;
  proto::Client client;  // last, so its threads end before the rest goes
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string binary = testing::ServerProcess::BinaryPath();
    if (!std::filesystem::exists(binary)) {
      GTEST_SKIP() << "wayfern-server is not built yet (" << binary << ")";
    }
    auto started = server_.Start();
    ASSERT_TRUE(started.ok()) << started.error().text;
  }

  void StartHost(testing::HostHarness& harness, const std::string& settings = "{}") {
    harness.WriteSettings(settings);
    harness.Start([](const proto::Identity& identity, util::Logf logf) {
      return std::make_unique<proto::Client>(identity, std::move(logf));
    });
  }

  bool WaitForState(testing::HostHarness& harness, const std::string& state) {
    return harness.WaitForStatus([&](const host::Status& status) { return status.State == state; });
  }

  std::string ServerSettings() { return util::DumpJson({{"serverURL", server_.url()}}); }

  testing::ServerProcess server_;
};

TEST_F(ServerTest, SetupFileComputerRegistersAndGoesOnline) {
  testing::HostHarness harness;
  StartHost(harness);
  std::string path = harness.folder().File("office.wayfern");
  auto key = server_.CreateSetupFile(path);
  ASSERT_TRUE(key.ok()) << key.error().text;

  util::Status imported;
  harness.host().Call([&] { imported = harness.host().ImportSetupFile(path); });
  ASSERT_TRUE(imported.ok()) << imported.error().text;
  EXPECT_FALSE(std::filesystem::exists(path));
  ASSERT_TRUE(WaitForState(harness, "online")) << server_.Log();
  EXPECT_TRUE(harness.Status().Configured);
}

TEST_F(ServerTest, TemporaryPasswordMustBeChangedBeforeSigningIn) {
  auto temporary = server_.CreateAccount("ann@example.com", "Ann's office");
  ASSERT_TRUE(temporary.ok()) << temporary.error().text;
  testing::HostHarness harness;
  StartHost(harness, ServerSettings());

  auto [code, message] = harness.host().SignIn(" Ann@Example.com ", *temporary, "");
  EXPECT_EQ(code, "must-change");
  EXPECT_FALSE(message.empty());
  EXPECT_FALSE(harness.Status().SignedIn);

  auto weak = harness.host().SignIn("ann@example.com", *temporary, "short");
  EXPECT_EQ(weak.first, "weak-password");

  auto done = harness.host().SignIn("ann@example.com", *temporary, "a much longer password");
  EXPECT_EQ(done, std::make_pair(std::string(), std::string()));
  ASSERT_TRUE(WaitForState(harness, "online")) << server_.Log();
  host::Status status = harness.Status();
  EXPECT_TRUE(status.SignedIn);
  EXPECT_EQ(status.Email, "ann@example.com");
  EXPECT_EQ(status.Account, "Ann's office");
  EXPECT_THAT(harness.Log(), ::testing::Contains("app: signed in to \"Ann's office\""));
}

TEST_F(ServerTest, SignOutUnenrolsAndStopsTheClient) {
  auto temporary = server_.CreateAccount("bob@example.com", "Bob");
  ASSERT_TRUE(temporary.ok()) << temporary.error().text;
  testing::HostHarness harness;
  StartHost(harness, ServerSettings());
  ASSERT_EQ(harness.host().SignIn("bob@example.com", *temporary, "a much longer password").second,
            "");
  ASSERT_TRUE(WaitForState(harness, "online")) << server_.Log();

  harness.host().SignOut();
  host::Status status = harness.Status();
  EXPECT_FALSE(status.SignedIn);
  EXPECT_EQ(status.State, "offline");
  EXPECT_EQ(status.Error, "Sign in to connect.");

  // The server no longer knows the device: registering without a key is refused.
  proto::Identity identity;
  harness.host().Call([&] { identity = harness.host().Identity(); });
  Device device(identity);
  device.client.Start(*proto::ValidateServer(server_.url()), "", "probe");
  EXPECT_TRUE(device.WaitForState(proto::State::Refused, "not-signed-in")) << server_.Log();
}

TEST_F(ServerTest, ReconnectsAfterTheServerRestarts) {
  auto key = server_.CreateAccessKey();
  ASSERT_TRUE(key.ok()) << key.error().text;
  Device device(*proto::NewIdentity());
  device.client.Start(*proto::ValidateServer(server_.url()), *key, "pc");
  ASSERT_TRUE(device.WaitForState(proto::State::Online)) << server_.Log();

  auto restarted = server_.Restart();
  ASSERT_TRUE(restarted.ok()) << restarted.error().text;
  // After a registered connection the first new attempt follows a second later.
  ASSERT_TRUE(device.WaitForState(proto::State::Online)) << server_.Log();
  std::lock_guard lock(device.mutex);
  EXPECT_THAT(device.states,
              ::testing::Contains(std::make_pair(proto::State::Offline, std::string())));
}

TEST_F(ServerTest, TwoDevicesExchangeEnvelopesBothWays) {
  auto key = server_.CreateAccessKey();
  ASSERT_TRUE(key.ok()) << key.error().text;
  proto::Identity hostIdentity = *proto::NewIdentity();
  proto::Identity viewerIdentity = *proto::NewIdentity();
  Device host(hostIdentity);
  Device viewer(viewerIdentity);
  host.client.SetHost(true);
  host.client.Start(*proto::ValidateServer(server_.url()), *key, "host");
  viewer.client.Start(*proto::ValidateServer(server_.url()), *key, "viewer");
  ASSERT_TRUE(host.WaitForState(proto::State::Online)) << server_.Log();
  ASSERT_TRUE(viewer.WaitForState(proto::State::Online)) << server_.Log();

  viewer.client.Send(hostIdentity.ID(), {{"t", "connect"}, {"sid", "s1"}});
  ASSERT_TRUE(host.WaitForMessages(1)) << server_.Log();
  host.client.Send(viewerIdentity.ID(), {{"t", "challenge"}, {"sid", "s1"}});
  ASSERT_TRUE(viewer.WaitForMessages(1)) << server_.Log();

  std::lock_guard hostLock(host.mutex);
  std::lock_guard viewerLock(viewer.mutex);
  EXPECT_EQ(host.messages[0].first, viewerIdentity.ID());
  EXPECT_EQ(host.messages[0].second["t"], "connect");
  EXPECT_TRUE(host.messages[0].second["ts"].is_number());
  EXPECT_EQ(viewer.messages[0].first, hostIdentity.ID());
  EXPECT_EQ(viewer.messages[0].second["t"], "challenge");
}

}  // namespace
}  // namespace wayfern::host
