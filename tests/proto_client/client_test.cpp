/*
 * Runs a signaling client against a scripted server and a fake clock, and checks what it sends,
 * reports, logs and how long it waits. The client's callbacks append to lists guarded by one
 * mutex, and the helpers wait on those lists in real time, while back-off, keep-alive and time
 * stamps follow the fake clock. So a test first waits until the client sleeps towards the expected
 * moment, then advances the clock. Where a test must show that earlier messages were handled, it
 * sends a signed "marker" after them and waits for its delivery, which relies on messages being
 * handled in order.
 */
#include "proto/client.h"

#include <condition_variable>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proto/envelope.h"
#include "proto/labels.h"
#include "scripted_server.h"
#include "util/encoding.h"
#include "util/time.h"

namespace wayfern::proto {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Not;
using util::Json;

// Limit in real time for the fixture's own waits; advancing clock_ does not shorten it. A passing
// wait returns as soon as its condition holds, so only a failing test spends the full five
// seconds.
constexpr auto kWait = std::chrono::seconds(5);
// Log lines are compared whole, so a change of wording in the client has to be repeated here.
const std::string kClockLine =
    "signaling: dropped a message with an old or missing time stamp (the two computers' clocks "
    "disagree)";
const std::string kVerifyLine = "signaling: dropped a message that failed verification";

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() : identity_(*NewIdentity()), viewer_(*NewIdentity()) {}

  // The client's callbacks use this fixture's mutex, lists and clock, so the client goes first,
  // while all of them still exist.
  void TearDown() override { client_.reset(); }

  // Both handlers are set before Start, so that the first Connecting state is recorded. An empty
  // url means the fixture's own server. Calling this again replaces client_, and the recorded
  // lists are kept unless the test clears them.
  void StartClient(const std::string& accessKey = "", const std::string& url = "") {
    client_ = std::make_unique<Client>(identity_, util::Logf([this](std::string_view line) {
                                         std::lock_guard lock(mutex_);
                                         log_.emplace_back(line);
                                         changed_.notify_all();
                                       }),
                                       clock_);
    client_->OnState([this](State state, std::string detail) {
      std::lock_guard lock(mutex_);
      states_.emplace_back(state, std::move(detail));
      changed_.notify_all();
    });
    // Each delivery also checks that the sender's ID is the one derived from the public key handed
    // over with it.
    client_->OnMessage([this](std::string from, util::Bytes pub, const Json& body) {
      std::lock_guard lock(mutex_);
      EXPECT_EQ(DeviceID(pub), from);
      delivered_.push_back(body);
      changed_.notify_all();
    });
    auto parsed = ValidateServer(url.empty() ? server_.url() : url);
    ASSERT_TRUE(parsed);
    client_->Start(*parsed, accessKey, "office-pc");
  }

  // Plays the server's side of a registration on upgraded connection n.
  Json Register(int n, const Json& registered = {{"t", "registered"}}) {
    // n counts from zero, so connection n exists once n + 1 upgrades have been seen. EXPECT is
    // used because ASSERT cannot return from a function with a result; if no register arrives, the
    // caller gets a null Json.
    EXPECT_TRUE(server_.WaitForUpgraded(n + 1));
    // The connection number makes the nonce differ for each connection. With one digit it comes to
    // 32 characters, a form the client agrees to sign.
    server_.Send(n, R"({"t":"hello","nonce":"0123456789abcdef0123456789abcd-)" + std::to_string(n) +
                        R"("})");
    auto message = server_.WaitFor(n, "register");
    EXPECT_TRUE(message);
    server_.Send(n, util::DumpJson(registered));
    // Waiting for Online here lets a test call Send or SetHost right after Register without racing
    // the client's handling of the answer.
    EXPECT_TRUE(WaitForState(State::Online));
    return message.value_or(Json());
  }

  // Looks only at the latest state, so a state quickly followed by another can be missed. The
  // detail must match too: waiting for Refused with the default empty detail fails if the client
  // gave a reason.
  bool WaitForState(State state, const std::string& detail = "") {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] {
      return !states_.empty() && states_.back().first == state && states_.back().second == detail;
    });
  }

  // Searches the whole log since it was last cleared, so a line logged before the call also
  // counts.
  bool WaitForLog(const std::string& line) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(
        lock, kWait, [&] { return std::find(log_.begin(), log_.end(), line) != log_.end(); });
  }

  // The count is a running total since delivered_ was last cleared, not the number of new
  // messages, and more than `count` also passes.
  bool WaitForDelivered(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return delivered_.size() >= count; });
  }

  // This and the two getters below return copies made under the lock, so a test can inspect them
  // while callbacks go on adding entries.
  std::vector<std::string> Log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::vector<std::pair<State, std::string>> States() {
    std::lock_guard lock(mutex_);
    return states_;
  }
  std::vector<Json> Delivered() {
    std::lock_guard lock(mutex_);
    return delivered_;
  }

  // After a connection has ended, the connect loop must sleep exactly `wait` before the next
  // attempt, which then arrives at the server as connection number `attempts`.
  void ExpectNextAttemptAfter(util::Duration wait, int attempts) {
    // The deadline is computed from the current fake time, so the clock must not have moved since
    // the connection ended. A sleeper with another deadline does not match, which is what makes
    // the wait exact.
    ASSERT_TRUE(clock_.WaitForSleeperUntil(clock_.Now() + wait)) << "no wait of " << wait.count();
    // Checked before time moves: an attempt made too early would already have raised the count.
    EXPECT_EQ(server_.Connections(), attempts - 1);
    clock_.Advance(wait);
    ASSERT_TRUE(server_.WaitForConnections(attempts));
  }

  // A "from" message as the server relays it.
  std::string Relayed(const Identity& sender, const std::string& body) {
    // The signature covers the sender's ID, the receiver's ID and the body together, so a test can
    // spoil an envelope by changing any one of them after signing.
    std::string text = EnvelopeText(sender.ID(), identity_.ID(), body);
    return util::DumpJson(
        {{"t", "from"},
         {"from", sender.ID()},
         {"pub", util::Base64Encode(sender.Pub())},
         {"data",
          {{"body", body}, {"sig", util::Base64Encode(sender.Sign(util::AsBytes(text)))}}}});
  }

  // ts is in seconds since the epoch. Tests pass their own type, such as "marker", to tell one
  // delivery from another.
  std::string BodyAt(double ts, const std::string& type = "connect") {
    return util::DumpJson({{"t", type}, {"ts", ts}});
  }

  // Taken from the fake clock that the client also uses, so a stamp made here has no age until a
  // test moves the time.
  double WallSeconds() {
    return std::chrono::duration<double>(clock_.WallNow().time_since_epoch()).count();
  }

  // Guards log_, states_ and delivered_, which the client's callbacks write and the test thread
  // reads. changed_ is notified after every append.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> log_;
  std::vector<std::pair<State, std::string>> states_;
  std::vector<Json> delivered_;

  util::FakeClock clock_;
  testing::ScriptedServer server_;
  Identity identity_;
  Identity viewer_;
  // Declared last, so it is destroyed before the clock, server and identities above it.
  std::unique_ptr<Client> client_;
};

TEST_F(ClientTest, RegistersWithTheSignedNonceAndTheAccessProof) {
  const std::string key = "0123456789abcdef";
  StartClient(key);
  // Set before the server has said hello, so the value has to travel in the register message
  // itself and not in a later "set".
  client_->SetHost(true);
  ASSERT_TRUE(server_.WaitForUpgraded(1));
  EXPECT_EQ(States().front(), std::make_pair(State::Connecting, std::string()));

  // A hello without a nonce gets no answer; the first message sent answers the third hello.
  server_.Send(0, R"({"t":"hello","nonce":""})");
  server_.Send(0, R"({"t":"hello"})");
  server_.Send(0, R"({"t":"hello","nonce":"9f86d081884c7d659a2feaa0c55ad015"})");
  // Without a type, WaitFor takes the next message whatever it is, so an answer to either of the
  // first two hellos would show up here.
  auto message = server_.WaitFor(0);
  ASSERT_TRUE(message);
  EXPECT_EQ((*message)["t"], "register");
  std::string pub = (*message)["pub"];
  EXPECT_EQ(pub, util::Base64Encode(identity_.Pub()));
  EXPECT_EQ((*message)["name"], "office-pc");
  EXPECT_EQ((*message)["host"], true);
  auto sig = util::Base64Decode((*message)["sig"].get<std::string>());
  ASSERT_TRUE(sig);
  const std::string nonce = "9f86d081884c7d659a2feaa0c55ad015";
  // The signature is over the nonce's characters as sent, not over bytes decoded from its hex
  // digits.
  EXPECT_TRUE(Verify(identity_.Pub(), util::AsBytes(nonce), *sig));
  std::string access = (*message)["access"];
  // The proof is keyed with the access key and covers the nonce, then the public key in its Base64
  // form. The nonce ties it to this connection. Its 32 bytes make the 64 hex digits checked below.
  EXPECT_EQ(access,
            util::HexEncode(HMAC(util::AsBytes(key), {util::AsBytes(nonce), util::AsBytes(pub)})));
  EXPECT_EQ(access.size(), 64u);
}

TEST_F(ClientTest, NonceOfAnotherShapeIsNotSignedAndEndsTheConnection) {
  StartClient();
  ASSERT_TRUE(server_.WaitForUpgraded(1));
  // The signed text of an envelope from this device to another: its signature would let the
  // server forge a message from this device.
  std::string forged = std::string(kEnvelopeLabel) + "|" + identity_.ID() +
                       "|0123456789abcdef|{\"t\":\"connect\",\"sid\":\"x\"}";
  server_.Send(0, util::DumpJson(Json{{"t", "hello"}, {"nonce", forged}}));
  auto closed = server_.WaitForClosed(0);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, "bad nonce");
  // The close has been seen by now, so a register sent before it would be waiting here.
  EXPECT_TRUE(server_.Pending(0).empty()) << "nothing was signed";
  EXPECT_TRUE(WaitForLog(
      "signaling: the server's registration nonce has an unexpected form; not signing it"));
  // The loop goes on with its back-off.
  ExpectNextAttemptAfter(std::chrono::seconds(1), 2);
}

TEST_F(ClientTest, RegisterWithoutAccessKeyHasNoAccessMember) {
  StartClient();
  Json message = Register(0);
  // The member must be absent, not present with an empty value.
  EXPECT_FALSE(message.contains("access"));
  EXPECT_EQ(message["host"], false);
}

TEST_F(ClientTest, RegisteredSetsAccountAndIceServers) {
  StartClient();
  Register(0, Json::parse(R"({"t":"registered","account":"Ann's office",
      "ice":[{"urls":["stun:127.0.0.1:3478"]},{"urls":["turn:127.0.0.1:3478"],
      "username":"1:dev","credential":"pw"}]})"));
  EXPECT_EQ(client_->Account(), "Ann's office");
  // The first server has no username or credential in the message; both are read as empty strings.
  EXPECT_EQ(client_->Ice(), (std::vector<IceServer>{{{"stun:127.0.0.1:3478"}, "", ""},
                                                    {{"turn:127.0.0.1:3478"}, "1:dev", "pw"}}));

  // A refresh asks for a new list; the answer replaces the old one.
  client_->RefreshIce();
  ASSERT_TRUE(server_.WaitFor(0, "ice"));
  server_.Send(0, R"({"t":"ice","ice":[{"urls":["stun:other"]}]})");
  // A registration without "ice" empties the list and keeps the account.
  server_.Send(0, R"({"t":"registered"})");
  // Once this marker is delivered, the "ice" and "registered" messages before it have been
  // applied, so the getters can be checked without another wait.
  server_.Send(0, Relayed(viewer_, BodyAt(WallSeconds(), "marker")));
  ASSERT_TRUE(WaitForDelivered(1));
  EXPECT_TRUE(client_->Ice().empty());
  EXPECT_EQ(client_->Account(), "Ann's office");
}

TEST_F(ClientTest, SetHostSendsOnlyChangesWhileOnline) {
  StartClient();
  Register(0);
  client_->SetHost(false);  // unchanged: nothing
  client_->SetHost(true);
  client_->SetHost(true);  // unchanged again
  client_->RefreshIce();   // a marker after everything SetHost may have sent
  auto set = server_.WaitFor(0);
  ASSERT_TRUE(set);
  // Compares the whole object, so an extra member would fail as well.
  EXPECT_EQ(*set, (Json{{"t", "set"}, {"host", true}}));
  auto next = server_.WaitFor(0);
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["t"], "ice");
}

TEST_F(ClientTest, SendWhileOfflineReturnsAtOnce) {
  StartClient("", "ws://127.0.0.1:1/ws");
  // Measured on the real clock, since what matters is whether the calling thread is held up while
  // there is no connection.
  auto started = std::chrono::steady_clock::now();
  client_->Send(viewer_.ID(), {{"t", "offer"}});
  client_->RefreshIce();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
  // Covers a client on which Start was never called: Send must return, the ICE list is empty, and
  // destruction must work too.
  Client idle(identity_, util::Logf(), clock_);
  idle.Send(viewer_.ID(), {{"t", "offer"}});
  EXPECT_TRUE(idle.Ice().empty());
}

// Keep-alive ticks come every 20 s. With no pong at all, the ticks at 20 s and 40 s send pings and
// the one at 60 s closes the connection.
TEST_F(ClientTest, ClosesWithNoPongAtTheThirdTick) {
  StartClient();
  Register(0);
  // The fake clock stood still during Register, so this is also the moment the connection opened
  // and the base of every tick.
  util::MonoTime opened = clock_.Now();
  for (int tick = 1; tick <= 2; ++tick) {
    // The client must be asleep before the clock moves. If it moved first, the next deadline would
    // be counted from the later time and the expected tick would not come.
    ASSERT_TRUE(clock_.WaitForSleeperUntil(opened + tick * 20s));
    clock_.Advance(20s);
    ASSERT_TRUE(server_.WaitFor(0, "ping")) << "tick " << tick;
  }
  ASSERT_TRUE(clock_.WaitForSleeperUntil(opened + 60s));
  clock_.Advance(20s);
  auto closed = server_.WaitForClosed(0);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1001);
  EXPECT_EQ(closed->reason, "no pong");
  EXPECT_TRUE(server_.Pending(0).empty());  // no ping at the third tick
  ASSERT_TRUE(WaitForState(State::Offline));
  // It had registered, so the next attempt comes after one second.
  ExpectNextAttemptAfter(1s, 2);
}

TEST_F(ClientTest, PongsKeepTheConnectionOpen) {
  StartClient();
  Register(0);
  util::MonoTime opened = clock_.Now();
  // Four ticks reach 80 s, past the 60 s at which a silent connection is closed.
  for (int tick = 1; tick <= 4; ++tick) {
    ASSERT_TRUE(clock_.WaitForSleeperUntil(opened + tick * 20s));
    clock_.Advance(20s);
    ASSERT_TRUE(server_.WaitFor(0, "ping")) << "tick " << tick;
    server_.Send(0, R"({"t":"pong"})");
    // The pong must be read before the next tick looks at it.
    server_.Send(0, Relayed(viewer_, BodyAt(WallSeconds(), "marker")));
    // One marker is sent per tick, so the running total equals the tick number.
    ASSERT_TRUE(WaitForDelivered(tick));
  }
  EXPECT_EQ(States().back().first, State::Online);
  EXPECT_EQ(server_.Connections(), 1);
}

TEST_F(ClientTest, ErrorCodesDecideTheNextWait) {
  struct Case {
    std::string message;
    std::string detail;
    util::Duration wait;
  };
  // The first two codes go straight to the longest wait of 15 s, while "busy" and errors without a
  // code get the normal first wait of 1 s. A missing code and an empty one are both reported as
  // "refused".
  const std::vector<Case> cases = {
      {R"({"t":"error","error":"bad-access-key"})", "bad-access-key", 15s},
      {R"({"t":"error","error":"account-suspended"})", "account-suspended", 15s},
      {R"({"t":"error","error":"busy"})", "busy", 1s},
      {R"({"t":"error"})", "refused", 1s},
      {R"({"t":"error","error":""})", "refused", 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    // Each case has its own server, so connection numbers start again at zero and no earlier
    // attempt is counted.
    testing::ScriptedServer server;
    client_ = std::make_unique<Client>(identity_, util::Logf(), clock_);
    std::vector<std::pair<State, std::string>> states;
    std::mutex mutex;
    client_->OnState([&](State state, std::string detail) {
      std::lock_guard lock(mutex);
      states.emplace_back(state, std::move(detail));
    });
    client_->Start(*ValidateServer(server.url()), "", "pc");
    ASSERT_TRUE(server.WaitForUpgraded(1));
    server.Send(0, c.message);
    server.Send(0, c.message);  // a second error changes nothing the host sees
    server.Drop(0);
    ASSERT_TRUE(server.Ended(0));
    ASSERT_TRUE(clock_.WaitForSleeperUntil(clock_.Now() + c.wait));
    {
      std::lock_guard lock(mutex);
      // The whole history is compared: neither the repeated error nor the dropped connection may
      // add a state, so Refused is not replaced by Offline and the user keeps seeing the reason.
      EXPECT_EQ(states, (std::vector<std::pair<State, std::string>>{{State::Connecting, ""},
                                                                    {State::Refused, c.detail}}));
    }
    clock_.Advance(c.wait);
    ASSERT_TRUE(server.WaitForConnections(2));
    // The state handler refers to this iteration's states and mutex, so the client has to be gone
    // before they are.
    client_.reset();
  }
}

TEST_F(ClientTest, NotSignedInEndsTheConnectLoop) {
  StartClient();
  ASSERT_TRUE(server_.WaitForUpgraded(1));
  server_.Send(0, R"({"t":"error","error":"not-signed-in"})");
  ASSERT_TRUE(WaitForState(State::Refused, "not-signed-in"));
  server_.Drop(0);
  ASSERT_TRUE(server_.Ended(0));
  // Once the keep-alive task has gone, nothing sleeps towards a next attempt.
  auto deadline = std::chrono::steady_clock::now() + kWait;
  // Polls in real time, because the fake clock gives no signal when the last sleeper leaves.
  while (clock_.Sleepers() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  // Success here means the wait runs out: for 300 ms of real time no task goes to sleep again.
  EXPECT_FALSE(clock_.WaitForSleepers(1, 300ms));
  // Ten minutes is far beyond the longest back-off of 15 s, so a loop that was still alive would
  // dial now.
  clock_.Advance(10min);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server_.Connections(), 1);
  EXPECT_EQ(States().back(), std::make_pair(State::Refused, std::string("not-signed-in")));
}

TEST_F(ClientTest, FailedDialsBackOffAndARegisteredConnectionResetsIt) {
  server_.SetRefuse(true);
  StartClient();
  ASSERT_TRUE(server_.WaitForConnections(1));
  int attempts = 1;
  // The wait doubles from one second and is capped: 1, 2, 4, 8, then 15 instead of 16, and it
  // stays there.
  for (auto wait : {1s, 2s, 4s, 8s, 15s, 15s}) {
    SCOPED_TRACE(wait.count());
    ExpectNextAttemptAfter(wait, ++attempts);
  }
  // The next attempt gets through and registers; after it drops, the wait is one second.
  server_.SetRefuse(false);
  // This is attempt 8. The server counts refused dials as connections but numbers only upgraded
  // ones for Send and WaitFor, so it is still connection 0 in the next line.
  ExpectNextAttemptAfter(15s, ++attempts);
  Register(0);
  // Refusal is switched on before the drop, so the redial after one second fails and the following
  // wait shows the doubling starting again from 1 s.
  server_.SetRefuse(true);
  server_.Drop(0);
  ASSERT_TRUE(WaitForState(State::Offline));
  ExpectNextAttemptAfter(1s, ++attempts);
  ExpectNextAttemptAfter(2s, ++attempts);
}

TEST_F(ClientTest, StopEndsTheLoopAndReportsOffline) {
  StartClient();
  Register(0);
  client_->Stop();
  ASSERT_TRUE(WaitForState(State::Offline));
  auto closed = server_.WaitForClosed(0);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1001);
  // Sending after Stop must neither fail nor bring the connection back; the count below stays at
  // one even after a minute.
  client_->Send(viewer_.ID(), {{"t", "x"}});
  clock_.Advance(1min);
  EXPECT_EQ(server_.Connections(), 1);
  // A new Start connects again at once.
  client_->Start(*ValidateServer(server_.url()), "", "renamed");
  ASSERT_TRUE(server_.WaitForUpgraded(2));
  EXPECT_EQ(Register(1)["name"], "renamed");
}

TEST_F(ClientTest, ServerDateCorrectsTheClock) {
  struct Case {
    int offset;
    bool logged;
  };
  int n = 0;
  // The log line appears only beyond 30 s in either direction: 31 is logged, 30 and -30 are not.
  // The correction itself applies to every case, as the ts check shows.
  for (Case c : {Case{31, true}, Case{30, false}, Case{-30, false}, Case{-3605, true}}) {
    SCOPED_TRACE(c.offset);
    auto wall =
        std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch());
    server_.SetDate(util::FormatHttpDate(wall.count() + c.offset));
    {
      // Without this, the line logged for 31 s would still be there when the 30 s case expects an
      // empty log.
      std::lock_guard lock(mutex_);
      log_.clear();
      states_.clear();
    }
    StartClient();
    Register(n);
    // The caller's ts of 1 must be overwritten with the corrected time.
    client_->Send(viewer_.ID(), {{"t", "offer"}, {"ts", 1}});
    auto sent = server_.WaitFor(n, "to");
    ASSERT_TRUE(sent);
    auto body = util::ParseJsonObject((*sent)["data"]["body"].get<std::string>());
    ASSERT_TRUE(body);
    EXPECT_DOUBLE_EQ((*body)["ts"].get<double>(), static_cast<double>(wall.count() + c.offset));
    std::string line = "signaling: this computer's clock is off by " +
                       util::FormatDuration(std::chrono::seconds(c.offset)) + "; allowing for it";
    if (c.logged) {
      EXPECT_THAT(Log(), Contains(line));
    } else {
      EXPECT_TRUE(Log().empty());
    }
    client_.reset();
    ++n;
  }
  // The expected lines above are built with FormatDuration itself, so one result is also checked
  // against fixed text.
  EXPECT_EQ(util::FormatDuration(std::chrono::seconds(31)), "31s");
}

// A wall clock that is set while connected makes the client measure the server's clock again at
// once, so that viewers' envelopes keep passing; a small step changes nothing.
TEST_F(ClientTest, WallClockThatMovesIsMeasuredAgainAtOnce) {
  struct Case {
    std::string name;
    util::Duration jump;
    bool reconnects;
  };
  const std::vector<Case> cases = {
      {"an hour ahead", 1h, true},
      {"an hour back", -1h, true},
      {"a few seconds", 3s, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex_);
      log_.clear();
      states_.clear();
      delivered_.clear();
    }
    // Valid only after SetWall has applied the jump. For example, with the wall at 12:00 and a
    // jump of one hour, the wall reads 13:00 and this gives 12:00.
    auto serverNow = [&] {
      // The server keeps the time this computer had before the jump.
      return std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch() -
                                                              c.jump)
          .count();
    };
    // Before the jump the server agrees with this computer, so the client starts with no
    // correction to make.
    server_.SetDate(util::FormatHttpDate(
        std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch())
            .count()));
    StartClient();
    Register(n);
    clock_.SetWall(clock_.WallNow() + c.jump);
    // The reconnecting client must find the server's unchanged time here; with the old header
    // value it would learn the wrong offset only if time had passed, but the date has to match
    // what serverNow is compared with below.
    server_.SetDate(util::FormatHttpDate(serverNow()));
    // The next check of the clock; the keep-alive tick is far off.
    ASSERT_TRUE(clock_.WaitForSleeperUntil(clock_.Now() + 1500ms));
    clock_.Advance(1500ms);
    if (c.reconnects) {
      auto closed = server_.WaitForClosed(n);
      ASSERT_TRUE(closed);
      EXPECT_EQ(closed->reason, "clock moved");
      // No back-off: the next connection comes without any time passing.
      Register(n + 1);
      EXPECT_THAT(Log(),
                  Contains("signaling: this computer's clock moved by " +
                           util::FormatDuration(c.jump) + "; measuring the server's clock again"));
      // The reconnect used up an extra connection number, so n moves to the live connection for
      // the checks below.
      ++n;
    } else {
      // Sleeping towards the next check proves that the last one has finished and chose not to
      // reconnect.
      ASSERT_TRUE(clock_.WaitForSleeperUntil(clock_.Now() + 1500ms));
      EXPECT_EQ(server_.Connections(), n + 1);
    }
    // A viewer's connect stamped with the server's time passes, and ours carry that time too.
    server_.Send(n, Relayed(viewer_, BodyAt(static_cast<double>(serverNow()))));
    ASSERT_TRUE(WaitForDelivered(1));
    EXPECT_THAT(Log(), Not(Contains(kClockLine)));
    client_->Send(viewer_.ID(), {{"t", "offer"}});
    auto sent = server_.WaitFor(n, "to");
    ASSERT_TRUE(sent);
    auto body = util::ParseJsonObject((*sent)["data"]["body"].get<std::string>());
    ASSERT_TRUE(body);
    // The tolerance leaves room for the 3 s case, where the client keeps its first measurement and
    // so stamps about 3 s ahead of the server.
    EXPECT_NEAR((*body)["ts"].get<double>(), static_cast<double>(serverNow()), 5);
    client_.reset();
    ++n;
  }
}

TEST_F(ClientTest, AcceptsSignedFreshEnvelopesAndDropsTheRest) {
  StartClient();
  Register(0);
  double now = WallSeconds();
  Identity other = *NewIdentity();

  std::string body = BodyAt(now);
  Json wrongKey = Json::parse(Relayed(other, body));
  wrongKey["from"] = viewer_.ID();  // valid signature by a key that is not the sender's

  Json badSignature = Json::parse(Relayed(viewer_, body));
  // The new body is well formed and fresh, so the only thing wrong is that the signature belongs
  // to the old one.
  badSignature["data"]["body"] = BodyAt(now + 1);

  struct Case {
    std::string name;
    std::string message;
    std::string line;  // empty: delivered
  };
  // The time window is open at 120 s: a difference of 119 s passes and 120 s is dropped, both
  // ways. The fake clock stands still, so these differences remain exact for the whole loop.
  const std::vector<Case> cases = {
      {"wrong key", util::DumpJson(wrongKey), kVerifyLine},
      {"bad signature", util::DumpJson(badSignature), kVerifyLine},
      {"120 s old", Relayed(viewer_, BodyAt(now - 120)), kClockLine},
      {"120 s ahead", Relayed(viewer_, BodyAt(now + 120)), kClockLine},
      {"ts as text", Relayed(viewer_, R"({"t":"connect","ts":"1800000000"})"), kClockLine},
      {"no ts", Relayed(viewer_, R"({"t":"connect"})"), kClockLine},
      {"body not JSON", Relayed(viewer_, "{nope"), ""},
      {"119 s old", Relayed(viewer_, BodyAt(now - 119, "late")), ""},
      {"119 s ahead", Relayed(viewer_, BodyAt(now + 119, "early")), ""},
  };
  std::size_t expectedDeliveries = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex_);
      log_.clear();
    }
    server_.Send(0, c.message);
    // When this arrives, the case before it has been handled, so its log line, if any, is already
    // recorded.
    server_.Send(0, Relayed(viewer_, BodyAt(now, "marker")));
    // A signed body that is not JSON is the exception to the rule for an empty line: it is neither
    // delivered nor logged.
    bool deliveredCase = c.line.empty() && c.name != "body not JSON";
    // A delivered case counts together with its marker, a dropped one leaves just the marker.
    expectedDeliveries += deliveredCase ? 2 : 1;
    ASSERT_TRUE(WaitForDelivered(expectedDeliveries));
    if (c.line.empty()) {
      EXPECT_TRUE(Log().empty());
    } else {
      EXPECT_EQ(Log(), std::vector<std::string>{c.line});
    }
  }
  std::vector<std::string> types;
  for (const auto& body : Delivered()) types.push_back(body["t"]);
  EXPECT_THAT(types, Contains("late"));
  EXPECT_THAT(types, Contains("early"));
  // WaitForDelivered accepts a larger count, so this catches a message that got through by
  // mistake: the dropped cases with a readable body all have the type "connect".
  EXPECT_THAT(types, Not(Contains("connect")));
}

TEST_F(ClientTest, SentEnvelopeOpensAtTheReceiver) {
  StartClient();
  Register(0);
  client_->Send(viewer_.ID(), {{"t", "challenge"}, {"nonce", "abc"}});
  auto sent = server_.WaitFor(0, "to");
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["to"], viewer_.ID());
  // Rebuilds what the server would relay to the viewer: the body and signature exactly as the
  // client sent them, plus the sender's ID and public key.
  ServerMessage relayed;
  relayed.type = ServerMessageType::From;
  relayed.from = identity_.ID();
  relayed.pub = util::Base64Encode(identity_.Pub());
  relayed.body = (*sent)["data"]["body"];
  relayed.sig = (*sent)["data"]["sig"];
  OpenedEnvelope opened = OpenEnvelope(relayed, viewer_.ID(), WallSeconds());
  ASSERT_EQ(opened.fault, EnvelopeFault::None);
  EXPECT_EQ(opened.body["nonce"], "abc");
}

TEST_F(ClientTest, WritersOnManyThreadsSendWholeMessages) {
  StartClient();
  Register(0);
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each n is unique, from 0 to 399. The padding runs from 2000 characters on thread 0 to
        // 4100 on thread 7, so mixed-up writes would give broken JSON or a failed signature.
        client_->Send(
            viewer_.ID(),
            {{"t", "ice"}, {"n", t * kEach + i}, {"pad", std::string(2000 + t * 300, 'x')}});
      }
    });
  }
  for (auto& writer : writers) writer.join();
  std::set<int> seen;
  for (int i = 0; i < kThreads * kEach; ++i) {
    auto sent = server_.WaitFor(0, "to");
    ASSERT_TRUE(sent) << "message " << i;
    ServerMessage relayed;
    relayed.type = ServerMessageType::From;
    relayed.from = identity_.ID();
    relayed.pub = util::Base64Encode(identity_.Pub());
    relayed.body = (*sent)["data"]["body"];
    relayed.sig = (*sent)["data"]["sig"];
    OpenedEnvelope opened = OpenEnvelope(relayed, viewer_.ID(), WallSeconds());
    ASSERT_EQ(opened.fault, EnvelopeFault::None);
    seen.insert(opened.body["n"].get<int>());
  }
  // With 400 messages read and 400 different numbers, none was lost or doubled. Order between
  // threads is not checked.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(ClientTest, OversizeMessageEndsTheConnection) {
  StartClient();
  Register(0);
  // Exactly at the limit is still read.
  std::string prefix = R"({"t":"pong","pad":")";
  // The 2 is for the closing quote and brace, so the whole message, not just its padding, has
  // exactly 524288 bytes.
  std::string atLimit = prefix + std::string(524288 - prefix.size() - 2, 'a') + "\"}";
  ASSERT_EQ(atLimit.size(), 524288u);
  server_.Send(0, atLimit);
  server_.Send(0, Relayed(viewer_, BodyAt(WallSeconds(), "marker")));
  ASSERT_TRUE(WaitForDelivered(1));

  // One byte more than the accepted message, in the same form, so size is the only difference.
  std::string over = prefix + std::string(524289 - prefix.size() - 2, 'a') + "\"}";
  server_.Send(0, over);
  ASSERT_TRUE(server_.Ended(0));
  ASSERT_TRUE(WaitForState(State::Offline));
  ExpectNextAttemptAfter(1s, 2);
}

TEST_F(ClientTest, HostileMessagesDoNotHurt) {
  StartClient();
  Register(0);
  // Covers JSON that is cut short, valid JSON that is not an object, members of the wrong type,
  // deep nesting and a very long error code. The longest stays below the 524288-byte limit, so
  // size alone does not end the connection.
  const std::vector<std::string> hostile = {
      "",
      "{",
      R"({"t":"registered","ice":)",
      R"({"t":"from","from":)",
      "null",
      "[]",
      "\"text\"",
      R"({"t":["hello"]})",
      R"({"t":"hello","nonce":{"a":1}})",
      R"({"t":"registered","account":[],"ice":"stun:x"})",
      R"({"t":"ice","ice":[1,"a",null,{"urls":{}}]})",
      R"({"t":"from","from":"x","pub":"!!!","data":{"body":5,"sig":[]}})",
      R"({"t":"from","data":{"body":"{\"ts\":1}"}})",
      std::string(5000, '[') + std::string(5000, ']'),
      R"({"t":"error","error":")" + std::string(400000, 'x') + R"("})",
  };
  for (const auto& text : hostile) server_.Send(0, text);
  for (const auto& text : hostile) server_.Send(0, text, /*binary=*/true);
  // Text frames must be UTF-8 (the WebSocket layer ends a connection over that); binary frames
  // carry any bytes and are parsed the same way.
  server_.Send(0, "\xff\xfe{\"t\":\"pong\"}", /*binary=*/true);
  // A burst of pongs that no ping asked for must not disturb the connection either.
  for (int i = 0; i < 2000; ++i) server_.Send(0, R"({"t":"pong"})");
  // Binary frames are read like text ones.
  server_.Send(0, Relayed(viewer_, BodyAt(WallSeconds(), "marker")), /*binary=*/true);
  ASSERT_TRUE(WaitForDelivered(1));
  // A count of one shows that the marker came over the first connection and not after a reconnect.
  EXPECT_EQ(server_.Connections(), 1);
}

}  // namespace
}  // namespace wayfern::proto
