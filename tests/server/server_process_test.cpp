// wayfern-server as a process on loopback: what the agent relies on over real sockets, the admin
// commands, restarts, and hostile clients that must not bring it down.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "support/server_process.h"
#include "test_client.h"
#include "util/time.h"

namespace wayfern::testing {
namespace {

using util::Json;

// Runs the real server program and talks to it through sockets and through its admin commands,
// which work on the same database while it serves. The fixture starts a fresh server for each
// test; tests that need other limits, TLS or a failing start build their own ServerProcess. A
// TestDevice holds an identity and one WebSocket connection, so a device that comes back is a
// second TestDevice made from the first one's identity. Messages are read in the order they
// arrive, and many checks rest on that: an unexpected answer would turn up in place of the next
// expected one.
class ServerProcessTest : public ::testing::Test {
 protected:
  // Done in SetUp and not in a constructor so that ASSERT can be used; a server that does not
  // start then skips the test body.
  void SetUp() override { ASSERT_TRUE(server.Start().ok()) << server.Log(); }

  // The server still serves: a new device registers.
  void ExpectStillServing() {
    // A new key and a new device, so the probe does not depend on anything the test did to its
    // own.
    auto key = server.CreateAccessKey();
    ASSERT_TRUE(key.ok()) << key.error().text;
    TestDevice probe;
    auto answer = probe.Register(server.port(), *key);
    ASSERT_TRUE(answer.ok()) << answer.error().text << server.Log();
    EXPECT_EQ((*answer)["t"], "registered");
  }

  // The first text is the ICE list, the second further configuration. A burst of 40 and 20
  // messages a second let the flood tests hit the limit with 500 messages. A recheck each second
  // lets a suspension reach a connected device within the test's five-second wait.
  ServerProcess server{ServerOptions{
      R"([{"urls":["stun:127.0.0.1:3478"]},
          {"urls":["turn:127.0.0.1:3478?transport=udp"],"turnSecret":"s3cret","ttl":600}])",
      R"({"limits":{"messagesPerSecond":20,"messageBurst":40,"recheckSeconds":1}})"}};
};

TEST_F(ServerProcessTest, UpgradeCarriesDateAndHelloNonce) {
  WsTestClient client;
  ASSERT_TRUE(client.Connect(server.port()).ok());
  auto date = util::ParseHttpDate(client.upgradeDate());
  ASSERT_TRUE(date) << client.upgradeDate();
  // Both clocks are this machine's, so the five seconds only allow for delay.
  EXPECT_LE(std::abs(*date - UnixNow()), 5);
  // The server speaks first: the client has sent nothing since the upgrade.
  auto hello = client.ReadJson();
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["t"], "hello");
  EXPECT_EQ((*hello)["nonce"].get<std::string>().size(), 64u);
}

TEST_F(ServerProcessTest, SetupFileDeviceRegistersAndAnswersPingSetIce) {
  std::string path = server.folder() + "/office.wayfern";
  auto key = server.CreateSetupFile(path);
  ASSERT_TRUE(key.ok()) << key.error().text;
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // The file holds an access key, so nobody but its owner may read it.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::ifstream in(path);
  Json setup = Json::parse(in);
  // Compared as a whole, so the file may hold these two fields and nothing else.
  EXPECT_EQ(setup, Json({{"server", server.url()}, {"accessKey", *key}}));
  EXPECT_GE(key->size(), 16u);

  TestDevice device;
  auto answer = device.Register(server.port(), *key, true);
  ASSERT_TRUE(answer.ok()) << answer.error().text;
  EXPECT_EQ((*answer)["t"], "registered");
  ASSERT_EQ((*answer)["ice"].size(), 2u);
  // The second entry is the TURN one with a secret. Its user name begins with an expiry time that
  // depends on when the test runs, so only the device id after the colon is compared.
  std::string username = (*answer)["ice"][1]["username"];
  EXPECT_TRUE(username.ends_with(":" + device.id())) << username;
  EXPECT_FALSE((*answer)["ice"][1]["credential"].get<std::string>().empty());

  ASSERT_TRUE(device.ws().SendText(R"({"t":"ping"})").ok());
  EXPECT_EQ(device.ws().ReadJson(), Json({{"t", "pong"}}));
  // A valid "set" gets no answer. If it were refused, the "rejected" message would be read below
  // in place of the ICE list.
  ASSERT_TRUE(device.ws().SendText(R"({"t":"set","host":false})").ok());
  ASSERT_TRUE(device.ws().SendText(R"({"t":"ice"})").ok());
  auto ice = device.ws().ReadJson();
  ASSERT_TRUE(ice);
  EXPECT_EQ((*ice)["t"], "ice");
  EXPECT_EQ((*ice)["ice"].size(), 2u);
}

// Follows a person's first day: the temporary password is refused, a short new one is refused, a
// good one enrols the device, and the device then registers without an access key.
TEST_F(ServerProcessTest, SignInWithTemporaryPasswordThenRegisterAsEnrolledDevice) {
  auto password = server.CreateAccount("ann@example.com", "Ann's office");
  ASSERT_TRUE(password.ok()) << password.error().text;
  TestDevice device;

  HttpAnswer answer =
      PostJson(server.port(), "/api/enroll",
               device.EnrolBody("ann@example.com", *password, "", UnixNow()).dump());
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(answer.json["code"], "must-change");
  // A refusal carries a readable Date header as well.
  EXPECT_TRUE(util::ParseHttpDate(answer.date));
  answer = PostJson(server.port(), "/api/enroll",
                    device.EnrolBody("ann@example.com", *password, "too short", UnixNow()).dump());
  EXPECT_EQ(answer.json["code"], "weak-password");
  answer = PostJson(
      server.port(), "/api/enroll",
      device.EnrolBody("ann@example.com", *password, "a much better password", UnixNow()).dump());
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json, Json({{"email", "ann@example.com"}, {"account", "Ann's office"}}));

  // The empty access key makes the registration rest on the enrolment alone.
  auto registered = device.Register(server.port(), "");
  ASSERT_TRUE(registered.ok());
  EXPECT_EQ((*registered)["t"], "registered");
  EXPECT_EQ((*registered)["account"], "Ann's office");

  answer = PostJson(server.port(), "/api/unenroll", device.UnenrolBody(UnixNow()).dump());
  EXPECT_EQ(answer.status, 200);
  // The same identity on a new connection. It must now be turned away, because the enrolment was
  // its only ground for registering.
  TestDevice again(device.identity());
  auto refused = again.Register(server.port(), "");
  ASSERT_TRUE(refused.ok());
  // The exact comparison makes sure that the refusal carries no ICE list or account name.
  EXPECT_EQ(*refused, Json({{"t", "error"}, {"error", "not-signed-in"}}));
}

TEST_F(ServerProcessTest, RegistrationErrorCodesAndClose) {
  ASSERT_TRUE(server.CreateAccount("sue@example.com", "Sue").ok());
  // The key is made while the account is active and kept for the whole test, so the change of
  // answer later on can only come from the account's state.
  auto suspendedKey = server.CreateAccessKey("sue@example.com");
  ASSERT_TRUE(suspendedKey.ok()) << suspendedKey.error().text;
  ASSERT_TRUE(server.SuspendAccount("sue@example.com").ok());

  struct Case {
    std::string name, accessKey, code;
  };
  // The second key has the usual prefix but was never issued. The third is a real key, so its
  // refusal has to come from the account behind it.
  std::vector<Case> cases = {
      {"neither access key nor enrolment", "", "not-signed-in"},
      {"unknown access key", "wfk_0000000000000000000000000000000", "bad-access-key"},
      {"suspended account", *suspendedKey, "account-suspended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDevice device;
    auto answer = device.Register(server.port(), c.accessKey);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(*answer, Json({{"t", "error"}, {"error", c.code}}));
    // After the error message the server closes with 1008, the WebSocket code for a policy
    // violation, and does not wait for another try.
    EXPECT_EQ(device.ws().WaitClosed(), 1008);
  }
  // Resuming the account lets the same key in again, while the server runs.
  ASSERT_TRUE(server.ResumeAccount("sue@example.com").ok());
  // The devices in the loop had their connections closed, so a new one is needed.
  TestDevice device;
  auto answer = device.Register(server.port(), *suspendedKey);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ((*answer)["account"], "Sue");

  // Suspending it again reaches the device that is on line at the next recheck.
  ASSERT_TRUE(server.SuspendAccount("sue@example.com").ok());
  // No message from the device triggers this. The running server finds the change, made by a
  // separate admin process, at its one-second recheck.
  EXPECT_EQ(device.ws().ReadJson(5s), Json({{"t", "error"}, {"error", "account-suspended"}}));
  EXPECT_EQ(device.ws().WaitClosed(), 1008);
}

TEST_F(ServerProcessTest, RelaysBetweenTwoDevicesBothWays) {
  auto key = server.CreateAccessKey();
  ASSERT_TRUE(key.ok());
  TestDevice agent, viewer;
  // The third argument registers this device as a host; the viewer leaves it out.
  ASSERT_EQ((*agent.Register(server.port(), *key, true))["t"], "registered");
  ASSERT_EQ((*viewer.Register(server.port(), *key))["t"], "registered");

  // The fraction and the non-ASCII letter would show any re-encoding. The signature covers the
  // text of the body, so a relay that parsed the body and wrote it out afresh could make the
  // signature fail at the receiver.
  Json connect = viewer.Envelope(agent.id(), {{"t", "connect"}, {"ts", 1.25}, {"name", "Üser"}});
  ASSERT_TRUE(viewer.ws().SendJson(connect).ok());
  auto atAgent = agent.ws().ReadJson();
  ASSERT_TRUE(atAgent);
  // The server wraps the untouched data and adds the sender's id and public key, which the
  // receiver needs to check the signature. The "to" field is not passed on.
  EXPECT_EQ(*atAgent, Json({{"t", "from"},
                            {"from", viewer.id()},
                            {"pub", viewer.pubText()},
                            {"data", connect["data"]}}));

  // The answer takes the same route back; the relay does not care which side is the host.
  Json challenge = agent.Envelope(viewer.id(), {{"t", "challenge"}, {"nonce", "n"}});
  ASSERT_TRUE(agent.ws().SendJson(challenge).ok());
  auto atViewer = viewer.ws().ReadJson();
  ASSERT_TRUE(atViewer);
  EXPECT_EQ((*atViewer)["from"], agent.id());
  EXPECT_EQ((*atViewer)["data"]["body"], challenge["data"]["body"]);
  EXPECT_EQ((*atViewer)["data"]["sig"], challenge["data"]["sig"]);
}

TEST_F(ServerProcessTest, RelayBetweenAccountsIsRefusedWithinOneAccountItWorks) {
  ASSERT_TRUE(server.CreateAccount("ann@example.com", "Ann").ok());
  auto annKey = server.CreateAccessKey("ann@example.com");
  // A key made without an e-mail address belongs to no account, which puts the stranger outside
  // Ann's.
  auto looseKey = server.CreateAccessKey();
  ASSERT_TRUE(annKey.ok() && looseKey.ok());
  TestDevice agent, colleague, stranger;
  ASSERT_EQ((*agent.Register(server.port(), *annKey, true))["t"], "registered");
  ASSERT_EQ((*colleague.Register(server.port(), *annKey))["t"], "registered");
  ASSERT_EQ((*stranger.Register(server.port(), *looseKey))["t"], "registered");

  // The rejection is awaited before the colleague sends. By then the server has dealt with the
  // stranger's envelope, so had it been relayed, it would be ahead of the colleague's at the
  // agent.
  ASSERT_TRUE(stranger.ws().SendJson(stranger.Envelope(agent.id(), {{"t", "connect"}})).ok());
  EXPECT_EQ(stranger.ws().ReadJson(),
            Json({{"t", "rejected"}, {"reason", "not-permitted"}, {"to", agent.id()}}));
  ASSERT_TRUE(colleague.ws().SendJson(colleague.Envelope(agent.id(), {{"t", "connect"}})).ok());
  auto atAgent = agent.ws().ReadJson();
  ASSERT_TRUE(atAgent);
  // The stranger's envelope never arrived: the first message is the colleague's.
  EXPECT_EQ((*atAgent)["from"], colleague.id());
}

// Connections spread over four network threads: every envelope crosses threads, and each
// sender's envelopes reach their receiver in the order sent.
TEST(ServerThreadsTest, RelayAcrossThreadsKeepsEachSendersOrder) {
  // The message limits are raised far above what the test sends; with the fixture's burst of 40
  // the senders would be cut off.
  ServerProcess server{ServerOptions{
      "[]", R"({"threads":4,"limits":{"messagesPerSecond":100000,"messageBurst":100000}})"}};
  ASSERT_TRUE(server.Start().ok()) << server.Log();
  // Makes sure that the setting took effect, since with a single thread the rest would pass
  // without proving anything.
  EXPECT_NE(server.Log().find("server: 4 network threads"), std::string::npos);
  auto key = server.CreateAccessKey();
  ASSERT_TRUE(key.ok());
  // More devices than threads. Whichever way they are spread, some devices share a thread while
  // others do not.
  constexpr int kDevices = 6, kEach = 300;
  std::vector<TestDevice> devices(kDevices);
  for (auto& device : devices)
    ASSERT_EQ((*device.Register(server.port(), *key))["t"], "registered");
  // The devices form a ring: 0 sends to 1, 1 to 2, and 5 back to 0. Each one is thus a sender and
  // a receiver at once, with a single sender to listen to.
  for (int i = 0; i < kDevices; ++i) {
    const std::string& to = devices[(i + 1) % kDevices].id();
    for (int n = 0; n < kEach; ++n) {
      // All 1800 envelopes are sent before the first is read, so the server has to hold what the
      // receivers have not yet taken.
      ASSERT_TRUE(devices[i].ws().SendJson(devices[i].Envelope(to, {{"t", "x"}, {"n", n}})).ok());
    }
  }
  for (int i = 0; i < kDevices; ++i) {
    SCOPED_TRACE(i);
    TestDevice& receiver = devices[(i + 1) % kDevices];
    for (int n = 0; n < kEach; ++n) {
      auto message = receiver.ws().ReadJson();
      ASSERT_TRUE(message) << "envelope " << n << " did not arrive";
      ASSERT_EQ((*message)["from"], devices[i].id());
      // The body travels as JSON text inside the message, because that text is what was signed, so
      // it takes a second parse to reach n.
      auto body = util::ParseJsonObject((*message)["data"]["body"].get<std::string>());
      // With one sender per receiver, the numbers must come as 0, 1, 2 and so on; a gap, a repeat
      // or a swap fails at once.
      ASSERT_EQ((*body)["n"], n);
    }
  }
}

TEST_F(ServerProcessTest, AccountApiOverHttp) {
  TestDevice device;
  // No such account exists on this server. That does not matter here, because the header and the
  // clock are checked before the password.
  std::string body = device.EnrolBody("ann@example.com", "whatever", "", UnixNow()).dump();
  HttpAnswer answer = PostJson(server.port(), "/api/enroll", body, WayfernHeader::Omit);
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(answer.json["code"], "forbidden");

  answer = PostJson(server.port(), "/api/enroll",
                    device.EnrolBody("ann@example.com", "whatever", "", UnixNow() - 3600).dump());
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(answer.json["code"], "clock");
  // The Date header on a "clock" refusal tells a client what time the server has, so it can see
  // how far off its own clock is.
  auto date = util::ParseHttpDate(answer.date);
  ASSERT_TRUE(date);
  EXPECT_LE(std::abs(*date - UnixNow()), 5);

  // Blanks alone would also fail as JSON with "bad-request". The code "too-large" shows that the
  // size is what stopped the request.
  answer = PostJson(server.port(), "/api/enroll", std::string(100000, ' '));
  EXPECT_EQ(answer.status, 413);
  EXPECT_EQ(answer.json["code"], "too-large");

  answer = PostJson(server.port(), "/nothing", "{}");
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.json["code"], "not-found");
}

// 200 clients at one address guess an account's password while its owner's colleague signs in
// from another address: the guessers are answered at once ("busy", then "slow-down", and
// connections beyond the address's share are refused), the account locks, and the honest
// sign-in with its full password hash stays quick.
TEST(ServerSignInTest, GuessersAreThrottledWhileAnHonestSignInStaysFast) {
  // A lock after three wrong passwords, so that it comes within the test's seconds of hashing.
  ServerProcess server{
      ServerOptions{"[]", R"({"limits":{"signInFreeFailures":1,"signInLockFailures":3}})"}};
  ASSERT_TRUE(server.Start().ok()) << server.Log();
  ASSERT_TRUE(server.CreateAccount("victim@example.com", "Victim").ok());
  auto password = server.CreateAccount("honest@example.com", "Honest");
  ASSERT_TRUE(password.ok());
  // The first sign-in chooses the password: two hashes, on a quiet server. A machine that is
  // busy with other work stretches every hash, so the bound below grows with it.
  TestDevice honest;
  // The steady clock, because a change of the system time must not distort the measurement.
  auto quietStart = std::chrono::steady_clock::now();
  HttpAnswer first = PostJson(
      server.port(), "/api/enroll",
      honest.EnrolBody("honest@example.com", *password, "a long new password", UnixNow()).dump());
  auto quiet = std::chrono::steady_clock::now() - quietStart;
  ASSERT_EQ(first.status, 200);

  // The flag is atomic because the guessers read it while this thread sets it. The map of codes is
  // shared by 200 threads and is guarded by the mutex.
  std::atomic<bool> stop = false;
  std::mutex mu;
  std::map<std::string, int> codes;
  std::vector<std::thread> guessers;
  for (int i = 0; i < 200; ++i) {
    guessers.emplace_back([&, i] {
      TestDevice device;
      while (!stop) {
        // Each thread repeats its own guess, which is wrong, from 127.0.0.2. They all count as one
        // client address while adding to one account's failures.
        std::string guess = "guess " + std::to_string(i);
        HttpAnswer answer =
            PostJson(server.port(), "/api/enroll",
                     device.EnrolBody("victim@example.com", guess, "", UnixNow()).dump(),
                     WayfernHeader::Send, "POST", "127.0.0.2");
        std::lock_guard lock(mu);
        ++codes[util::JsonString(answer.json, "code")];
      }
    });
  }
  // Gives the guessers time to fill their address's share of the queue, so that the honest sign-in
  // is measured under load.
  std::this_thread::sleep_for(500ms);
  auto started = std::chrono::steady_clock::now();
  HttpAnswer answer =
      PostJson(server.port(), "/api/enroll",
               honest.EnrolBody("honest@example.com", "a long new password", "", UnixNow()).dump());
  auto took = std::chrono::steady_clock::now() - started;
  // The guessers go on for a while, because the waits between checked passwords must pass before
  // the third failure can lock the account.
  std::this_thread::sleep_for(1500ms);
  stop = true;
  // Once the threads are joined, the map can be read without the lock.
  for (auto& guesser : guessers) guesser.join();

  EXPECT_EQ(answer.status, 200) << answer.body;
  // One hash of its own and at most one guesser's ahead of it: as long as the quiet sign-in.
  EXPECT_LT(took, std::max<std::chrono::steady_clock::duration>(2s, 2 * quiet))
      << std::chrono::duration<double>(took).count() << " s under attack, "
      << std::chrono::duration<double>(quiet).count() << " s quiet";
  // Indexing a code that never came gives 0, so a missing answer fails the comparison instead of
  // throwing.
  EXPECT_GT(codes["busy"], 0);
  EXPECT_GT(codes["bad-login"], 0);
  // Timing decides which of the two codes the guessers see, so they are added up.
  EXPECT_GT(codes["locked-out"] + codes["slow-down"], 0);
  // The right password is refused too while the account is locked.
  TestDevice owner;
  // A new temporary password does not lift the lock. Without a lock, this password would be
  // answered with "must-change".
  auto victim = server.ResetPassword("victim@example.com");
  ASSERT_TRUE(victim.ok());
  // Sent from a third address, so the refusal must come from the account's own lock and not from
  // the one on the guessers' address.
  answer = PostJson(server.port(), "/api/enroll",
                    owner.EnrolBody("victim@example.com", *victim, "", UnixNow()).dump(),
                    WayfernHeader::Send, "POST", "127.0.0.3");
  EXPECT_EQ(answer.json["code"], "locked-out");
  // The lock period is the default and began only seconds ago, so most of it must still be left.
  EXPECT_GT(answer.json["retryAfter"].get<int>(), 800);
  EXPECT_NE(server.Log().find("sign-in refused for \"victim@example.com\" from 127.0.0.2"),
            std::string::npos);
}

// A TCP connection from the loopback address `source` that never sends anything; -1 on failure.
int IdleConnection(const std::string& source, int port) {
  // Close-on-exec keeps the hundreds of sockets from being inherited by programs the test starts
  // while they are open.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  // The port stays 0, which lets the kernel pick a free one. Binding to the source address is what
  // makes the server see different clients on one machine.
  local.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
  // The tests run from left to right: without a socket there is no bind, and without a bind no
  // connect.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    // The descriptor is closed here because the caller gets -1 and could not do it.
    if (fd >= 0) close(fd);
    return -1;
  }
  // The caller owns the descriptor and has to close it.
  return fd;
}

// One address holds 1100 idle connections (or as many as this process may open), another
// address piles on more: the per-address cap refuses the first's surplus, the total cap makes
// room by closing the oldest idle ones, devices that registered stay, and new devices register
// quickly throughout. Small caps show the same as the defaults would.
TEST(ServerConnectionsTest, IdleFloodsAreCappedWhileDevicesRegister) {
  ServerProcess server{
      ServerOptions{"[]", R"({"limits":{"connections":60,"connectionsPerAddress":40}})"}};
  ASSERT_TRUE(server.Start().ok()) << server.Log();
  auto key = server.CreateAccessKey();
  ASSERT_TRUE(key.ok());
  // An ASSERT in here leaves only the lambda, not the test; the failure is recorded all the same.
  auto registerQuickly = [&](TestDevice& device) {
    auto started = std::chrono::steady_clock::now();
    auto answer = device.Register(server.port(), *key);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(answer.ok()) << answer.error().text;
    EXPECT_EQ((*answer)["t"], "registered");
    EXPECT_LT(took, 1s) << std::chrono::duration<double>(took).count() << " s";
  };

  // Raises the soft limit on open files to the hard one for this process. The second getrlimit
  // reads what really applies, since setrlimit may fail. The server is already running, so its own
  // limit stays as it was.
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  getrlimit(RLIMIT_NOFILE, &files);
  // Leaves 200 descriptors for the devices, pipes and files of the test itself. With a limit of
  // 1024, for instance, the flood is 824 connections.
  int flood = static_cast<int>(std::min<rlim_t>(1100, files.rlim_cur - 200));
  ASSERT_GT(flood, 100) << "too few descriptors for the test";

  std::vector<TestDevice> early(5);
  for (auto& device : early) registerQuickly(device);
  std::vector<int> idle;
  // A connect may succeed even if the server closes the connection at once, since the kernel
  // completes the handshake. A valid descriptor therefore does not mean that the server kept it.
  for (int i = 0; i < flood; ++i) idle.push_back(IdleConnection("127.0.0.2", server.port()));
  TestDevice during;
  registerQuickly(during);
  for (int i = 0; i < 40; ++i) idle.push_back(IdleConnection("127.0.0.3", server.port()));
  std::vector<TestDevice> late(5);
  // The table is full by now, so each of these needs an idle connection to be closed before it
  // gets in.
  for (auto& device : late) registerQuickly(device);

  // The devices that registered before the flood are still served.
  for (auto& device : early) {
    ASSERT_TRUE(device.ws().SendText(R"({"t":"ping"})").ok());
    EXPECT_EQ(device.ws().ReadJson(), Json({{"t", "pong"}}));
  }
  // Read after the last registration, so that it covers both kinds of refusal.
  std::string log = server.Log();
  EXPECT_NE(log.find("refused a connection from 127.0.0.2 (too many connections from this "
                     "address)"),
            std::string::npos);
  EXPECT_NE(log.find("closed the oldest connection that had not registered, from 127.0.0.2"),
            std::string::npos);
  // The caps have to act before descriptors run out; a failing accept would mean that they came
  // too late.
  EXPECT_EQ(log.find("accept failed"), std::string::npos);
  for (int fd : idle) {
    if (fd >= 0) close(fd);
  }
}

// Each block opens its own connection, because most of these offences end it. SCOPED_TRACE names
// the block in a failure.
TEST_F(ServerProcessTest, HostileClientsAreRefusedAndTheServerGoesOn) {
  auto key = server.CreateAccessKey();
  ASSERT_TRUE(key.ok());
  {
    SCOPED_TRACE("binary frame before registering");
    WsTestClient client;
    ASSERT_TRUE(client.Connect(server.port()).ok());
    // Takes the hello off the stream first; otherwise the next read would return it in place of
    // the error.
    ASSERT_TRUE(client.ReadJson());
    // The length is given because the data begins with a zero byte, and a string built from the
    // bare literal would be empty.
    ASSERT_TRUE(client.SendBinary(std::string("\x00\xff\x10", 3)).ok());
    EXPECT_EQ((*client.ReadJson())["error"], "bad-request");
    EXPECT_EQ(client.WaitClosed(), 1008);
  }
  {
    SCOPED_TRACE("truncated JSON before registering");
    WsTestClient client;
    ASSERT_TRUE(client.Connect(server.port()).ok());
    ASSERT_TRUE(client.ReadJson());
    ASSERT_TRUE(client.SendText(R"({"t":"register","pub":)").ok());
    EXPECT_EQ((*client.ReadJson())["error"], "bad-request");
  }
  {
    SCOPED_TRACE("message above 512 KiB");
    TestDevice device;
    ASSERT_EQ((*device.Register(server.port(), *key))["t"], "registered");
    // Well-formed JSON of a known type, with 614400 bytes of body against a limit of 524288, so
    // only its size is wrong.
    std::string huge = R"({"t":"to","to":"0123456789abcdef","data":{"body":")" +
                       std::string(600 * 1024, 'x') + R"("}})";
    (void)device.ws().SendText(huge);
    // 1009 when the close frame arrives before the reset of the unread rest of the message.
    auto code = device.ws().WaitClosed();
    EXPECT_TRUE(code == 1009 || code == 1006) << code.value_or(0);
  }
  {
    SCOPED_TRACE("wrong types and unknown messages after registering");
    TestDevice device;
    ASSERT_EQ((*device.Register(server.port(), *key))["t"], "registered");
    // Once a device has registered, mistakes like these are answered and the connection stays
    // open, whereas before registering they close it. The ping after the loop proves that it is
    // still in use.
    for (const char* text : {R"({"t":"set","host":"yes"})", R"({"t":"to","to":5,"data":[]})",
                             R"({"t":["ping"]})", R"(not json)"}) {
      ASSERT_TRUE(device.ws().SendText(text).ok());
      EXPECT_EQ((*device.ws().ReadJson())["t"], "rejected") << text;
    }
    ASSERT_TRUE(device.ws().SendText(R"({"t":"ping"})").ok());
    EXPECT_EQ(device.ws().ReadJson(), Json({{"t", "pong"}}));
  }
  {
    SCOPED_TRACE("flood");
    TestDevice device;
    ASSERT_EQ((*device.Register(server.port(), *key))["t"], "registered");
    // Sending stops early if it fails, which happens once the server has closed its end.
    for (int i = 0; i < 500 && device.ws().SendText(R"({"t":"ping"})").ok(); ++i) {
    }
    std::optional<int> code;
    // The pongs for the messages within the burst lie ahead of the close, so they are read off
    // first. The bound of 600 leaves room for an answer to each of the 500 pings.
    for (int i = 0; i < 600 && !code; ++i) {
      if (!device.ws().Read(3s)) code = device.ws().WaitClosed(0ms).value_or(0);
    }
    EXPECT_TRUE(code.has_value()) << "the flooding connection was not closed";
  }
  {
    SCOPED_TRACE("flood of WebSocket ping frames");
    TestDevice device;
    ASSERT_EQ((*device.Register(server.port(), *key))["t"], "registered");
    // These are protocol ping frames, not the JSON message of that name, and they count towards
    // the same message limit. No JSON answers them, so the first JSON to arrive is the refusal.
    for (int i = 0; i < 500 && device.ws().SendPingFrame().ok(); ++i) {
    }
    EXPECT_EQ(device.ws().ReadJson(), Json({{"t", "rejected"}, {"reason", "too-many-messages"}}));
    EXPECT_EQ(device.ws().WaitClosed(), 1008);
  }
  {
    SCOPED_TRACE("HTTP garbage");
    // The same truncation as above, but by way of the account API, which answers with a code of
    // its own.
    HttpAnswer answer = PostJson(server.port(), "/api/enroll", "{\"email\":", WayfernHeader::Send);
    EXPECT_EQ(answer.json["code"], "bad-request");
  }
  ExpectStillServing();
}

TEST_F(ServerProcessTest, RestartKeepsPortAndRecords) {
  auto key = server.CreateAccessKey();
  ASSERT_TRUE(key.ok());
  int port = server.port();
  TestDevice device;
  ASSERT_EQ((*device.Register(port, *key))["t"], "registered");
  ASSERT_TRUE(server.Restart().ok()) << server.Log();
  EXPECT_EQ(server.port(), port);
  // 1006 stands for a connection that ended without a close frame; it is reported by the client
  // and is not sent over the wire.
  EXPECT_EQ(device.ws().WaitClosed(), 1006);
  // The access key was issued before the restart, so its acceptance shows that the records were
  // kept on disk.
  TestDevice again(device.identity());
  EXPECT_EQ((*again.Register(port, *key))["t"], "registered");
}

// Access keys and signalling would cross the network unencrypted, so the server must refuse to
// start and must say why.
TEST(ServerStartTest, RefusesPlainWebSocketOnAnAddressThatIsNotLoopback) {
  ServerProcess server{ServerOptions{"[]", R"({"address":"0.0.0.0"})"}};
  auto started = server.Start();
  ASSERT_FALSE(started.ok());
  EXPECT_NE(started.error().text.find("only allowed on a loopback address"), std::string::npos)
      << started.error().text;
}

TEST(ServerStartTest, ServesWssWithTheConfiguredCertificate) {
  TempDir certificates;
  std::string cert = certificates.File("cert.pem"), key = certificates.File("key.pem");
  // Makes a self-signed certificate valid for one day. The subjectAltName is given because TLS
  // clients match the host name against it and not against the CN. The output is thrown away, so a
  // failure shows only in the exit status.
  std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
      "-nodes -days 1 -subj /CN=localhost -addext subjectAltName=DNS:localhost "
      "-keyout " +
      key + " -out " + cert + " > /dev/null 2>&1";
  // The test needs the openssl command on the machine that runs it.
  ASSERT_EQ(std::system(command.c_str()), 0) << "openssl could not make a certificate";
  Json tls = {{"tls", {{"certificate", cert}, {"key", key}}}};
  ServerProcess server{ServerOptions{"[]", tls.dump()}};
  ASSERT_TRUE(server.Start().ok()) << server.Log();
  auto hello = TlsHello(server.port(), cert);
  ASSERT_TRUE(hello.ok()) << hello.error().text;
  // The answer is searched as raw text, because the hello is still wrapped in its WebSocket frame
  // and the upgrade reply.
  EXPECT_NE(hello->find("\"hello\""), std::string::npos) << *hello;
  // Plain HTTP to a TLS port gets no answer.
  EXPECT_EQ(PostJson(server.port(), "/api/enroll", "{}").status, 0);
}

TEST(ServerStartTest, RefusesMissingCertificateFiles) {
  ServerProcess server{ServerOptions{
      "[]", R"({"tls":{"certificate":"/nonexistent/cert.pem","key":"/nonexistent/key.pem"}})"}};
  // A wrong path has to show at the start, where the operator sees it, and not at the first
  // connection.
  auto started = server.Start();
  ASSERT_FALSE(started.ok());
  EXPECT_NE(started.error().text.find("Could not load the TLS certificate"), std::string::npos)
      << started.error().text;
}

// The operator's listings, device removal and online backup, against a running server.
TEST(ServerAdminTest, ListingsRemovalAndBackupWhileServing) {
  ServerProcess server;
  ASSERT_TRUE(server.Start().ok()) << server.Log();
  ASSERT_TRUE(server.CreateAccount("ann@example.com", "Ann's office").ok());
  auto annKey = server.CreateAccessKey("ann@example.com");
  auto looseKey = server.CreateAccessKey();
  ASSERT_TRUE(annKey.ok() && looseKey.ok());
  // Ids are given out in order of creation, so 2 is the key without an account. The listing below
  // relies on the same numbering.
  ASSERT_TRUE(
      server.RunAdmin({"revoke-access-key", "--db", server.databasePath(), "--id", "2"}).ok());
  TestDevice device;
  // The tab and the line feed are deliberate: the listings use those very characters to separate
  // fields and records.
  ASSERT_EQ((*device.Register(server.port(), *annKey, true, "Front\tdesk\nPC"))["t"], "registered");
  auto list = [&](std::vector<std::string> args) {
    // Puts the configuration right after the command's name, ahead of its own options, so args
    // must not be empty.
    args.insert(args.begin() + 1, {"--config", server.configPath()});
    auto output = server.RunAdmin(args);
    // A lambda that returns a string cannot use ASSERT, so a failed command is recorded and yields
    // an empty text.
    EXPECT_TRUE(output.ok()) << output.error().text;
    return output.ok() ? *output : std::string();
  };

  // The count is 0 although a device registered with Ann's key: using an account's key does not
  // enrol the device in the account.
  EXPECT_EQ(list({"list-accounts"}),
            "id\temail\tname\tstate\tdevices\n"
            "1\tann@example.com\tAnn's office\tactive, temporary password\t0\n");
  std::string keys = list({"list-access-keys"});
  EXPECT_EQ(keys.substr(0, keys.find('\n')), "id\taccount\tcreated\tstate");
  // The "20" is the beginning of the year in the creation time, as far as it can be known
  // beforehand.
  EXPECT_NE(keys.find("\n1\tann@example.com\t20"), std::string::npos) << keys;
  // Spans two records, the end of key 1 and the start of key 2, whose dash stands for no account.
  EXPECT_NE(keys.find("\tactive\n2\t-\t20"), std::string::npos) << keys;
  EXPECT_NE(keys.find("\trevoked\n"), std::string::npos) << keys;
  EXPECT_EQ(keys.find("wfk_"), std::string::npos) << "a listing never shows a key";
  std::string devices = list({"list-devices"});
  // The name's tab and line feed cannot split the record.
  EXPECT_NE(devices.find(device.id() + "\tFront desk PC\t-\tyes\t20"), std::string::npos)
      << devices;
  // The last record ends with a UTC time, marked by its Z, and the address the device came from.
  EXPECT_TRUE(devices.ends_with("Z\t127.0.0.1\n")) << devices;
  // Only the heading is left, since the device was never enrolled in that account.
  EXPECT_EQ(list({"list-devices", "--account", "ann@example.com"}),
            "id\tname\taccount\thost\tlast seen\taddress\n");

  // A copy taken while devices register is a whole database.
  std::atomic<bool> stop = false;
  // Each round registers a brand-new device, so records are written for as long as the backup
  // runs.
  std::thread writer([&] {
    while (!stop) (void)TestDevice().Register(server.port(), *annKey);
  });
  std::string copy = server.folder() + "/copy.db";
  std::string copied = list({"backup", "--out", copy});
  stop = true;
  // Joined before the checks that follow, because an ASSERT that left the test with the thread
  // still joinable would end the whole program.
  writer.join();
  EXPECT_NE(copied.find("copy.db"), std::string::npos);
  // Opening the copy with an admin command shows that it is usable by itself. The device
  // registered before the backup began, so it has to be in there.
  auto fromCopy = server.RunAdmin({"list-devices", "--db", copy});
  ASSERT_TRUE(fromCopy.ok()) << fromCopy.error().text;
  EXPECT_NE(fromCopy->find(device.id()), std::string::npos);
  EXPECT_FALSE(server.RunAdmin({"backup", "--db", server.databasePath(), "--out", copy}).ok())
      << "a backup never overwrites a file";

  EXPECT_NE(list({"remove-device", "--id", device.id()}).find("removed"), std::string::npos);
  EXPECT_EQ(list({"list-devices"}).find(device.id()), std::string::npos);
  // A second removal is an error, unlike withdrawing a device over the API, where a repeat counts
  // as success.
  EXPECT_FALSE(
      server.RunAdmin({"remove-device", "--db", server.databasePath(), "--id", device.id()}).ok());
}

TEST(ServerAdminTest, CreateAccountRefusesWhatIsNoEmailAddress) {
  // The server is never started: creating an account works on the database directly.
  ServerProcess server;
  // Each address breaks one rule, such as a missing or doubled at sign, a domain without a dot or
  // with an empty part, blanks, a line feed or angle brackets. The last one is well formed but 262
  // characters long.
  const std::string cases[] = {"no-at-sign",
                               "@example.com",
                               "ann@",
                               "ann@localhost",
                               "a b@example.com",
                               "ann@@example.com",
                               "ann@example..com",
                               "ann@example.com.",
                               "ann@exa\nmple.com",
                               "<ann@example.com>",
                               std::string(250, 'a') + "@example.com"};
  for (const auto& email : cases) {
    SCOPED_TRACE(email);
    auto created = server.CreateAccount(email, "Ann");
    ASSERT_FALSE(created.ok());
    EXPECT_NE(created.error().text.find("is not an e-mail address"), std::string::npos)
        << created.error().text;
  }
  // Surrounding blanks, capitals, a dot and a plus sign before the at sign and a domain of three
  // parts must all be accepted.
  EXPECT_TRUE(server.CreateAccount("  Ann.Lee+work@Example.co.uk ", "Ann").ok());
}

TEST(ServerStartTest, AdminCommandsReportMistakes) {
  ServerProcess server;
  EXPECT_TRUE(server.CreateAccount("ann@example.com", "Ann").ok());
  // Differs from the first address only in its capitals, which do not make it another account.
  auto duplicate = server.CreateAccount("ANN@example.com", "Ann again");
  ASSERT_FALSE(duplicate.ok());
  EXPECT_NE(duplicate.error().text.find("exists already"), std::string::npos);
  EXPECT_FALSE(server.SuspendAccount("nobody@example.com").ok());
  auto badServer =
      server.RunAdmin({"create-access-key", "--db", server.databasePath(), "--server",
                       "ws://example.com/ws", "--out", server.folder() + "/x.wayfern"});
  ASSERT_FALSE(badServer.ok());
  EXPECT_NE(badServer.error().text.find("wss://"), std::string::npos);
  EXPECT_FALSE(server.RunAdmin({"no-such-command"}).ok());
}

}  // namespace
}  // namespace wayfern::testing
