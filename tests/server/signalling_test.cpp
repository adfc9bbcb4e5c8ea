// The signalling protocol in-process, on fake connections and a fake clock: registration and its
// refusals, the messages of a registered device, relaying, and hostile input.
#include "signalling.h"

#include <gtest/gtest.h>

#include <memory>

#include "credentials.h"
#include "ice.h"
#include "storage.h"
#include "support/temp_dir.h"
#include "test_client.h"
#include "util/encoding.h"

namespace wayfern::server {
namespace {

using testing::TestDevice;
using util::Json;

// Stands in for the network side of a session. Send and Close only record what the server did, so
// a test reads the outcome from the fields straight after a call, with no threads or waiting.
class FakeConnection : public Connection {
 public:
  void Send(std::string text) override {
    // Text sent after Close is dropped, so the last entry in sent is the final message that went
    // out before the connection ended, such as the error that explains a refusal.
    if (!closed) sent.push_back(std::move(text));
  }
  void Close(CloseCode code, std::string_view why) override {
    // Only the first Close counts. A later one cannot overwrite the code and reason that a test is
    // about to check.
    if (closed) return;
    closed = code;
    reason = why;
  }
  // Runs the work at once on the caller's stack instead of queueing it, so its effects are visible
  // when the call returns. The session pointer must be set by then; Link does that in its
  // constructor.
  void Dispatch(std::function<void(SignalSession&)> work) override { work(*session); }
  // Gives a null Json when nothing was sent, so a comparison with an expected message fails
  // instead of reading past an empty vector.
  Json Last() const { return sent.empty() ? Json() : Json::parse(sent.back()); }

  SignalSession* session = nullptr;
  std::vector<std::string> sent;
  std::optional<CloseCode> closed;
  std::string reason;
};

// One device on one connection.
struct Link {
  // Passing an identity lets two links act as the same device; without one, each link gets a new
  // identity and so a device id of its own.
  explicit Link(Signalling& hub, std::optional<proto::Identity> identity = std::nullopt)
      : session(hub, connection, "192.0.2.7"), device(identity.value_or(*proto::NewIdentity())) {
    // Connection and session refer to each other. The session takes the connection by reference,
    // and the pointer back can only be set once the session exists. A Link must therefore stay at
    // one address, which is why the tests hold it by unique_ptr.
    connection.session = &session;
  }
  // Declared before the session so that it is built first and destroyed last: the session can
  // still reach its connection while it is being destroyed.
  FakeConnection connection;
  SignalSession session;
  TestDevice device;
  // The nonce from this connection's hello, filled in by Open(). RegisterMessage needs it, so a
  // link that is built by hand must set it before Register is called.
  std::string nonce;
};

// Holds one hub over a real database in a temporary directory, with a clock that moves only when a
// test advances it. The links are local to each test, so they are gone before the hub and storage
// are torn down.
class SignallingTest : public ::testing::Test {
 protected:
  SignallingTest() {
    auto opened = Storage::Open(dir.File("server.db"));
    EXPECT_TRUE(opened.ok());
    storage = std::move(*opened);
    // Two kinds of ICE entry: the first has no secret and is handed out as bare urls, the second
    // has a shared secret from which a username and credential are made for each device, valid for
    // 600 seconds.
    config.ice = {IceEntry{{"stun:stun.example.org:3478"}, "", "", "", 86400},
                  IceEntry{{"turn:turn.example.org:3478"}, "", "", "coturn-secret", 600}};
    // The hub is built here, before the test body runs, yet some tests change config.limits
    // afterwards. They rely on the hub working from this very config object.
    hub = std::make_unique<Signalling>(
        *storage, config, clock,
        util::Logf([this](std::string_view line) { log.push_back(std::string(line)); }));
  }

  // Opens a connection as a new device and takes it through the hello, but does not register it.
  // The hello must be the one message sent so far, since its nonce is read from Last().
  std::unique_ptr<Link> Open() {
    auto link = std::make_unique<Link>(*hub);
    link->session.Open();
    EXPECT_EQ(link->connection.sent.size(), 1u);
    Json hello = link->connection.Last();
    EXPECT_EQ(hello["t"], "hello");
    link->nonce = hello["nonce"].get<std::string>();
    return link;
  }

  // Sends the signed registration and returns whatever the server answered last: "registered" with
  // its details, or an error. An empty accessKey is how a device that relies on its enrolment
  // registers.
  Json Register(Link& link, const std::string& accessKey, bool host = false) {
    link.session.OnText(
        util::DumpJson(link.device.RegisterMessage(link.nonce, accessKey, host, "Office PC")));
    return link.connection.Last();
  }

  // Makes an account directly in storage. The password only fills the required hash; the tests
  // here reach the account through access keys or enrolment.
  std::int64_t Account(const std::string& email, const std::string& name) {
    auto hash = HashPassword("unused password", 1000);
    auto id = storage->CreateAccount(email, name, *hash);
    EXPECT_TRUE(id.ok());
    return *id;
  }

  // Creates a key and returns its text, which is what a device registers with. With nullopt the
  // key belongs to no account, and devices using it form a group of their own.
  std::string AccessKeyFor(std::optional<std::int64_t> account) {
    auto key = NewAccessKey();
    EXPECT_TRUE(storage->CreateAccessKey(*key, account).ok());
    return *key;
  }

  // Opens and registers in one step, for tests whose subject begins after registration. The device
  // is not a host.
  std::unique_ptr<Link> Registered(const std::string& accessKey) {
    auto link = Open();
    EXPECT_EQ(Register(*link, accessKey)["t"], "registered");
    return link;
  }

  // The order of these members matters, as they are destroyed from last to first: the hub goes
  // before the log, clock, config and storage that it was given, and the directory goes after the
  // database inside it.
  testing::TempDir dir;
  std::unique_ptr<Storage> storage;
  Config config;
  util::FakeClock clock;
  std::vector<std::string> log;
  std::unique_ptr<Signalling> hub;
};

TEST_F(SignallingTest, HelloCarriesAFreshNonceEachTime) {
  auto first = Open();
  auto second = Open();
  EXPECT_EQ(first->nonce.size(), 64u);
  EXPECT_NE(first->nonce, second->nonce);
}

TEST_F(SignallingTest, AccessKeyRegistersWithIceListAndAccountOfTheKey) {
  auto account = Account("ann@example.com", "Ann's office");
  auto unbound = AccessKeyFor(std::nullopt);
  auto bound = AccessKeyFor(account);

  auto plain = Open();
  Json answer = Register(*plain, unbound, true);
  EXPECT_EQ(answer["t"], "registered");
  EXPECT_EQ(answer["id"], plain->device.id());
  EXPECT_FALSE(answer.contains("account"));
  ASSERT_EQ(answer["ice"].size(), 2u);
  // An entry without a secret carries its urls and nothing else, so the whole object is compared
  // to catch a stray username or credential.
  EXPECT_EQ(answer["ice"][0], Json({{"urls", {"stun:stun.example.org:3478"}}}));
  std::int64_t now = 1'800'000'000;
  // The username is the expiry time and the device id: the fake clock starts at 1800000000 and the
  // entry lasts 600 seconds, which gives "1800000600:" followed by the id. The credential is then
  // derived from that exact text and the secret.
  std::string username = std::to_string(now + 600) + ":" + plain->device.id();
  EXPECT_EQ(answer["ice"][1]["username"], username);
  EXPECT_EQ(answer["ice"][1]["credential"], TurnPassword("coturn-secret", username));
  EXPECT_FALSE(plain->connection.closed);
  // Device records reach storage through the hub's pending writes, so they are flushed before
  // storage is read.
  hub->FlushWrites();
  auto saved = storage->FindDevice(plain->device.id());
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->host);
  EXPECT_EQ(saved->name, "Office PC");
  EXPECT_EQ(saved->pub, plain->device.identity().Pub());

  auto inAccount = Open();
  EXPECT_EQ(Register(*inAccount, bound)["account"], "Ann's office");
  // The first device registered with the unbound key and this one with the account's key; both are
  // still connected and both count.
  EXPECT_EQ(hub->OnlineCount(), 2u);

  // A huge device name is kept short, cut between characters.
  std::string name = "a";
  // Each "é" takes two bytes in UTF-8, so after the leading "a" characters end at odd byte counts.
  // The expected 255 bytes are "a" and 127 whole characters (1 + 2 * 127); a cut at 256 would
  // split the 128th.
  for (int i = 0; i < 150000; ++i) name += "é";
  auto longName = Open();
  longName->session.OnText(
      util::DumpJson(longName->device.RegisterMessage(longName->nonce, unbound, false, name)));
  EXPECT_EQ(longName->connection.Last()["t"], "registered");
  hub->FlushWrites();
  EXPECT_EQ(storage->FindDevice(longName->device.id())->name, name.substr(0, 255));
}

TEST_F(SignallingTest, EnrolledDeviceRegistersWithoutAccessKey) {
  auto account = Account("ann@example.com", "Ann's office");
  auto link = Open();
  // The device must be known before it can be enrolled. The values are id, public key, name,
  // account, host flag and time last seen; the account is left empty because SetEnrolment sets it.
  ASSERT_TRUE(
      storage->SaveDevice({link->device.id(), link->device.identity().Pub(), "", {}, false, 0})
          .ok());
  ASSERT_TRUE(storage->SetEnrolment(link->device.id(), account).ok());
  Json answer = Register(*link, "");
  EXPECT_EQ(answer["t"], "registered");
  EXPECT_EQ(answer["account"], "Ann's office");
  // Registering again keeps the enrolment.
  hub->FlushWrites();
  // Registering saves the device record again. Flushing first means the check sees that write,
  // which must leave the account in place and not clear it.
  EXPECT_EQ(storage->FindDevice(link->device.id())->account, account);
}

TEST_F(SignallingTest, RefusalsEndTheConnectionWithTheirCode) {
  auto suspended = Account("sue@example.com", "Suspended");
  ASSERT_TRUE(storage->SetSuspension("sue@example.com", Suspension::Suspended).ok());
  std::string suspendedKey = AccessKeyFor(suspended);
  std::string revokedKey = AccessKeyFor(std::nullopt);
  // The revoked key is picked as the last in the list, so it has to be the one created most
  // recently. Creating another key between these two lines would revoke the wrong one.
  ASSERT_TRUE(storage->RevokeAccessKey(storage->AccessKeys().back().id).ok());

  struct Case {
    std::string name;
    // A function and not a fixed text, because the message has to be signed for the nonce of the
    // link that the loop opens for that case.
    std::function<std::string(Link&)> message;
    std::string code;
  };
  // Each case gets a new connection, since a refusal ends it. Apart from the code itself, the
  // cases fix which code wins when several could apply, and the deep nesting case checks that
  // 100000 nested lists are refused without exhausting the stack.
  std::vector<Case> cases = {
      {"no access key and not enrolled",
       [](Link& l) { return util::DumpJson(l.device.RegisterMessage(l.nonce, "", false, "x")); },
       "not-signed-in"},
      {"unknown access key",
       [](Link& l) {
         return util::DumpJson(
             l.device.RegisterMessage(l.nonce, "wfk_not-a-key-of-ours", false, "x"));
       },
       "bad-access-key"},
      {"revoked access key",
       [&](Link& l) {
         return util::DumpJson(l.device.RegisterMessage(l.nonce, revokedKey, false, "x"));
       },
       "bad-access-key"},
      {"access key of a suspended account",
       [&](Link& l) {
         return util::DumpJson(l.device.RegisterMessage(l.nonce, suspendedKey, false, "x"));
       },
       "account-suspended"},
      {"signature of another nonce",
       [](Link& l) {
         // The message has no access key either, so "bad-signature" and not "not-signed-in" shows
         // that the signature is judged before the right to register.
         return util::DumpJson(l.device.RegisterMessage(l.nonce + "0", "", false, "x"));
       },
       "bad-signature"},
      {"access proof that is not hexadecimal",
       [](Link& l) {
         Json m = l.device.RegisterMessage(l.nonce, "", false, "x");
         // A proof that cannot be decoded gets the same code as a key that is unknown or revoked,
         // not "bad-request".
         m["access"] = std::string(64, 'z');
         return util::DumpJson(m);
       },
       "bad-access-key"},
      {"access proof of the wrong type",
       [](Link& l) {
         Json m = l.device.RegisterMessage(l.nonce, "", false, "x");
         // Unlike a "pub" or "sig" of the wrong type, which make the request malformed, a wrong
         // "access" counts as a bad key.
         m["access"] = 12;
         return util::DumpJson(m);
       },
       "bad-access-key"},
      {"public key of 31 bytes",
       [](Link& l) {
         Json m = l.device.RegisterMessage(l.nonce, "", false, "x");
         // The text is valid base64, so it is the length of the decoded key that causes the
         // refusal.
         m["pub"] = util::Base64Encode(util::Bytes(31, 1));
         return util::DumpJson(m);
       },
       "bad-request"},
      {"signature as a number",
       [](Link& l) {
         Json m = l.device.RegisterMessage(l.nonce, "", false, "x");
         m["sig"] = 5;
         return util::DumpJson(m);
       },
       "bad-request"},
      {"truncated JSON",
       [](Link& l) {
         std::string text = util::DumpJson(l.device.RegisterMessage(l.nonce, "", false, "x"));
         return text.substr(0, text.size() / 2);
       },
       "bad-request"},
      {"a JSON list", [](Link&) { return std::string("[1,2,3]"); }, "bad-request"},
      {"deep nesting", [](Link&) { return std::string(100000, '[') + std::string(100000, ']'); },
       "bad-request"},
      {"a relay before registering",
       [](Link& l) {
         // The envelope itself is well formed; it is refused because the first message on a
         // connection has to be a registration.
         return util::DumpJson(l.device.Envelope("0123456789abcdef", {{"t", "x"}}));
       },
       "bad-request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto link = Open();
    link->session.OnText(c.message(*link));
    // Comparing the whole object also checks that the refusal carries no details beyond its code.
    EXPECT_EQ(link->connection.Last(), Json({{"t", "error"}, {"error", c.code}}));
    EXPECT_EQ(link->connection.closed, CloseCode::Policy);
    // Nothing more is answered on a refused connection.
    std::size_t sent = link->connection.sent.size();
    link->session.OnText(R"({"t":"ping"})");
    EXPECT_EQ(link->connection.sent.size(), sent);
  }
  EXPECT_EQ(hub->OnlineCount(), 0u);
}

TEST_F(SignallingTest, BinaryFrameBeforeRegisteringIsRefused) {
  auto link = Open();
  // Before registering, a binary frame ends the connection. A registered device that sends one is
  // only told "text-only" and stays connected.
  link->session.OnBinary(100);
  EXPECT_EQ(link->connection.Last()["error"], "bad-request");
  EXPECT_EQ(link->connection.closed, CloseCode::Policy);
}

TEST_F(SignallingTest, RegistrationTimeLimitClosesOnlyUnregisteredConnections) {
  auto key = AccessKeyFor(std::nullopt);
  auto waiting = Open();
  auto registered = Registered(key);
  waiting->session.OnRegisterTimeout();
  // The time limit may run out after a device has registered, so the call must do nothing then;
  // otherwise working connections would be cut off.
  registered->session.OnRegisterTimeout();
  EXPECT_EQ(waiting->connection.closed, CloseCode::Policy);
  EXPECT_FALSE(registered->connection.closed);
}

TEST_F(SignallingTest, PingSetAndIceOfARegisteredDevice) {
  auto link = Registered(AccessKeyFor(std::nullopt));
  link->session.OnText(R"({"t":"ping"})");
  EXPECT_EQ(link->connection.Last(), Json({{"t", "pong"}}));

  link->session.OnText(R"({"t":"set","host":true})");
  hub->FlushWrites();
  EXPECT_TRUE(storage->FindDevice(link->device.id())->host);
  link->session.OnText(R"({"t":"set","host":false})");
  hub->FlushWrites();
  EXPECT_FALSE(storage->FindDevice(link->device.id())->host);
  // Only a boolean is accepted for "host". The text "yes" is rejected, not taken as true.
  link->session.OnText(R"({"t":"set","host":"yes"})");
  EXPECT_EQ(link->connection.Last()["t"], "rejected");

  // Moving the clock shows that credentials are made anew for each request: the expiry is now
  // 1800000100 + 600 = 1800000700, not the 1800000600 that was given at registration.
  clock.Advance(std::chrono::seconds(100));
  link->session.OnText(R"({"t":"ice"})");
  Json ice = link->connection.Last();
  EXPECT_EQ(ice["t"], "ice");
  EXPECT_EQ(ice["ice"][1]["username"],
            std::to_string(1'800'000'100 + 600) + ":" + link->device.id());
}

TEST_F(SignallingTest, RelaysEnvelopesBothWaysWithDataUnchanged) {
  auto key = AccessKeyFor(std::nullopt);
  auto agent = Registered(key);
  auto viewer = Registered(key);

  Json toAgent = viewer->device.Envelope(agent->device.id(), {{"t", "connect"}, {"ts", 1.5}});
  viewer->session.OnText(util::DumpJson(toAgent));
  // The server turns "to" into "from" and adds the sender's id and public key from the registered
  // session, so the receiver does not depend on what the sender says about itself.
  Json relayed = agent->connection.Last();
  EXPECT_EQ(relayed["t"], "from");
  EXPECT_EQ(relayed["from"], viewer->device.id());
  EXPECT_EQ(relayed["pub"], viewer->device.pubText());
  EXPECT_EQ(relayed["data"], toAgent["data"]);

  Json toViewer = agent->device.Envelope(viewer->device.id(), {{"t", "challenge"}, {"x", "é\"\\"}});
  // Added after the device built its envelope, so "data" holds a member that the server has no
  // knowledge of. It must be passed on as it is, along with the quote, backslash and accented
  // letter in the message above.
  toViewer["data"]["extra"] = {{"nested", {1, 2, 3}}};
  agent->session.OnText(util::DumpJson(toViewer));
  Json back = viewer->connection.Last();
  EXPECT_EQ(back["from"], agent->device.id());
  EXPECT_EQ(back["data"], toViewer["data"]);
  EXPECT_EQ(back["data"]["body"].get<std::string>(), toViewer["data"]["body"].get<std::string>());
}

// Relaying stays inside an account, or inside the devices of one access key bound to none.
TEST_F(SignallingTest, RelayStaysWithinTheAccountOrTheUnboundKey) {
  auto ann = Account("ann@example.com", "Ann");
  auto bob = Account("bob@example.com", "Bob");
  auto annKey = AccessKeyFor(ann);
  auto bobKey = AccessKeyFor(bob);
  auto looseKey = AccessKeyFor(std::nullopt);
  auto otherLooseKey = AccessKeyFor(std::nullopt);
  auto annByKey = Registered(annKey);
  auto annEnrolled = Open();
  // This device registers with an empty key, so its account comes from the enrolment in storage.
  // That gives Ann's account two members that got there in different ways.
  ASSERT_TRUE(
      storage
          ->SaveDevice(
              {annEnrolled->device.id(), annEnrolled->device.identity().Pub(), "", {}, false, 0})
          .ok());
  ASSERT_TRUE(storage->SetEnrolment(annEnrolled->device.id(), ann).ok());
  ASSERT_EQ(Register(*annEnrolled, "")["t"], "registered");
  auto bobByKey = Registered(bobKey);
  auto loose = Registered(looseKey);
  auto looseToo = Registered(looseKey);
  auto otherLoose = Registered(otherLooseKey);

  struct Case {
    std::string name;
    // The cases refer to the links above and do not own them. Messages pile up on a link from case
    // to case, which is why the loop compares counts taken before each send.
    Link& from;
    Link& to;
    bool relayed;
  };
  std::vector<Case> cases = {
      {"account key to enrolled device of the account", *annByKey, *annEnrolled, true},
      {"enrolled device to account key", *annEnrolled, *annByKey, true},
      {"unbound key to the same key", *loose, *looseToo, true},
      {"unbound key to an account", *loose, *annByKey, false},
      {"account to an unbound key", *annEnrolled, *loose, false},
      {"one account to another", *bobByKey, *annEnrolled, false},
      {"unbound key to another unbound key", *otherLoose, *loose, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = c.to.connection.sent.size();
    c.from.session.OnText(util::DumpJson(c.from.device.Envelope(c.to.device.id(), {{"t", "x"}})));
    if (c.relayed) {
      EXPECT_EQ(c.to.connection.Last()["from"], c.from.device.id());
    } else {
      // A refused relay leaves no trace at the receiver. The sender is told which receiver was
      // meant and keeps its connection, as this is a rejection and not an error.
      EXPECT_EQ(c.to.connection.sent.size(), before);
      EXPECT_EQ(c.from.connection.Last(),
                Json({{"t", "rejected"}, {"reason", "not-permitted"}, {"to", c.to.device.id()}}));
      EXPECT_FALSE(c.from.connection.closed);
    }
  }
}

TEST_F(SignallingTest, HostListShowsTheGroupsComputersOnly) {
  auto ann = Account("ann@example.com", "Ann");
  auto bob = Account("bob@example.com", "Bob");
  auto annKey = AccessKeyFor(ann);
  auto looseKey = AccessKeyFor(std::nullopt);
  // An enrolled host of Ann's that is not on line, and an enrolled non-host.
  auto offline = *proto::NewIdentity();
  ASSERT_TRUE(
      storage
          ->SaveDevice(
              {proto::DeviceID(offline.Pub()), offline.Pub(), "Attic", {}, true, 1767225600})
          .ok());
  ASSERT_TRUE(storage->SetEnrolment(proto::DeviceID(offline.Pub()), ann).ok());
  auto hostOf = [&](const std::string& key) {
    auto link = Open();
    EXPECT_EQ(Register(*link, key, /*host=*/true)["t"], "registered");
    return link;
  };
  auto annHost = hostOf(annKey);
  auto bobHost = hostOf(AccessKeyFor(bob));
  auto looseHost = hostOf(looseKey);
  // The viewers register without the host flag, so they belong to their groups but must not appear
  // in the lists.
  auto annViewer = Registered(annKey);
  auto looseViewer = Registered(looseKey);

  auto hosts = [](Link& link) {
    link.session.OnText(R"({"t":"hosts"})");
    return link.connection.Last();
  };
  Json annList = hosts(*annViewer);
  // The order counts in this comparison: the host on line comes first although "Attic" would sort
  // before "Office PC" by name. Only the host that is off line carries "lastSeen".
  EXPECT_EQ(annList,
            Json({{"t", "hosts"},
                  {"hosts",
                   {{{"id", annHost->device.id()}, {"name", "Office PC"}, {"online", true}},
                    {{"id", proto::DeviceID(offline.Pub())},
                     {"name", "Attic"},
                     {"online", false},
                     {"lastSeen", 1767225600}}}}}));
  // Json::array makes it certain that the single object is read as a list of one, which plain
  // nested braces would leave open.
  EXPECT_EQ(
      hosts(*looseViewer)["hosts"],
      Json::array({{{"id", looseHost->device.id()}, {"name", "Office PC"}, {"online", true}}}));
  // A host that stops accepting viewers leaves the list; the asker never lists itself.
  annHost->session.OnText(R"({"t":"set","host":false})");
  // The one left is the offline "Attic". The change of the host flag shows at once, with no call
  // to FlushWrites in between.
  EXPECT_EQ(hosts(*annViewer)["hosts"].size(), 1u);
  // Bob's account has no other host, so the answer is an empty list and not a missing member or a
  // rejection.
  EXPECT_EQ(hosts(*bobHost)["hosts"], Json::array());
  // Before registering, the question is refused like any other.
  auto early = Open();
  early->session.OnText(R"({"t":"hosts"})");
  EXPECT_TRUE(early->connection.closed.has_value());
}

TEST_F(SignallingTest, RefusedMessagesOfARegisteredDeviceAreRejectedNotErrors) {
  auto key = AccessKeyFor(std::nullopt);
  auto link = Registered(key);
  auto other = Registered(key);
  struct Case {
    std::string name;
    std::string text;
    std::string reason;
  };
  // Built with an id that is on line, as this message is meant to get through; it is sent after
  // the cases below.
  std::string huge = R"({"t":"to","to":")" + other->device.id() + R"(","data":{"body":")" +
                     std::string(400000, 'a') + R"("}})";
  // All cases run on one connection, so each also shows that the rejection before it did no
  // lasting harm. The id "0123456789abcdef" is well formed but belongs to nobody, so with proper
  // data it gets as far as "offline"; the same digits in capitals already fail as "bad-request".
  std::vector<Case> cases = {
      {"truncated JSON", R"({"t":"to","to":"01234)", "bad-json"},
      {"unknown type", R"({"t":"shout"})", "unknown-type"},
      {"type as a number", R"({"t":7})", "unknown-type"},
      {"register again", R"({"t":"register"})", "registered-already"},
      {"receiver id too short", R"({"t":"to","to":"abc","data":{}})", "bad-request"},
      {"receiver id in capitals", R"({"t":"to","to":"0123456789ABCDEF","data":{}})", "bad-request"},
      {"data as text", R"({"t":"to","to":"0123456789abcdef","data":"x"})", "bad-request"},
      {"no data", R"({"t":"to","to":"0123456789abcdef"})", "bad-request"},
      {"receiver not on line", R"({"t":"to","to":"0123456789abcdef","data":{}})", "offline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    link->session.OnText(c.text);
    EXPECT_EQ(link->connection.Last()["t"], "rejected");
    EXPECT_EQ(link->connection.Last()["reason"], c.reason);
  }
  link->session.OnBinary(10);
  EXPECT_EQ(link->connection.Last()["reason"], "text-only");
  EXPECT_FALSE(link->connection.closed);

  // A large member within the message limit is relayed whole.
  link->session.OnText(huge);
  EXPECT_EQ(other->connection.Last()["data"]["body"].get<std::string>().size(), 400000u);

  // One that fits the limit as received but not once "from" and "pub" are added is refused to
  // the sender, so the receiver never gets a message above its limit.
  std::size_t sentToOther = other->connection.sent.size();
  std::string head = R"({"t":"to","to":")" + other->device.id() + R"(","data":{"body":")";
  // The 3 is the length of the closing quote and two braces, so head, filler and ending add up to
  // exactly messageBytes. The ASSERT below guards this sum in case the text is changed.
  std::string atLimit =
      head + std::string(config.limits.messageBytes - head.size() - 3, 'a') + R"("}})";
  ASSERT_EQ(atLimit.size(), config.limits.messageBytes);
  link->session.OnText(atLimit);
  EXPECT_EQ(link->connection.Last()["reason"], "too-large");
  EXPECT_EQ(other->connection.sent.size(), sentToOther);
}

TEST_F(SignallingTest, FloodClosesTheConnectionAndTheRateRecovers) {
  // Limits are set before the link is opened. With the clock standing still no allowance comes
  // back, so the counts below are exact.
  config.limits.messagesPerSecond = 10;
  config.limits.messageBurst = 20;
  auto link = Registered(AccessKeyFor(std::nullopt));
  // Registering used one message of the burst of 20, and these 19 use up the rest without going
  // over.
  for (int i = 0; i < 19; ++i) link->session.OnText(R"({"t":"ping"})");
  EXPECT_FALSE(link->connection.closed);
  // One second gives back 10 messages, not the full burst of 20. The next 10 pings spend them all,
  // so the first ping after that already closes the connection.
  clock.Advance(std::chrono::seconds(1));
  for (int i = 0; i < 10; ++i) link->session.OnText(R"({"t":"ping"})");
  EXPECT_FALSE(link->connection.closed) << "the bucket refills at the sustained rate";
  for (int i = 0; i < 5; ++i) link->session.OnText(R"({"t":"ping"})");
  EXPECT_EQ(link->connection.closed, CloseCode::Policy);
  EXPECT_EQ(link->connection.reason, "too many messages");

  // WebSocket ping frames count as messages, before registering too.
  auto framer = Open();
  // Nothing was sent before on this connection, so all 20 of the burst go to control frames and
  // the 21st closes it.
  for (int i = 0; i < 20; ++i) framer->session.OnControlFrame(0);
  EXPECT_FALSE(framer->connection.closed);
  framer->session.OnControlFrame(0);
  EXPECT_EQ(framer->connection.closed, CloseCode::Policy);
}

TEST_F(SignallingTest, ByteFloodClosesTheConnection) {
  config.limits.bytesPerSecond = 1000;
  config.limits.byteBurst = 600000;
  auto link = Registered(AccessKeyFor(std::nullopt));
  // Each message is a little over 250000 bytes. Two stay within the burst of 600000 together with
  // the registration, and the third would bring the total above 750000. The unknown type is merely
  // rejected, so the closing comes from the bytes alone, and rejected messages count too.
  std::string big = R"({"t":"shout","x":")" + std::string(250000, 'a') + R"("})";
  link->session.OnText(big);
  link->session.OnText(big);
  EXPECT_FALSE(link->connection.closed);
  link->session.OnText(big);
  EXPECT_EQ(link->connection.closed, CloseCode::Policy);
}

TEST_F(SignallingTest, NewerConnectionOfTheSameDeviceReplacesTheOlder) {
  auto key = AccessKeyFor(std::nullopt);
  auto sender = Registered(key);
  auto older = Registered(key);
  // Built by hand because Open() would make a new identity. The same identity means the same
  // device id, which is what makes the two connections compete.
  auto newer = std::make_unique<Link>(*hub, older->device.identity());
  newer->session.Open();
  newer->nonce = newer->connection.Last()["nonce"];
  EXPECT_EQ(Register(*newer, key)["t"], "registered");
  // Being replaced is not an offence, so the older connection is closed with Normal and not with
  // Policy.
  EXPECT_EQ(older->connection.closed, CloseCode::Normal);

  older.reset();  // the old connection ends after the new one registered
  // Sender and newer remain. The end of the older session must not remove the entry that now
  // belongs to the newer one, or the device would be unreachable while connected; the relay below
  // confirms that it is not.
  EXPECT_EQ(hub->OnlineCount(), 2u);
  sender->session.OnText(util::DumpJson(sender->device.Envelope(newer->device.id(), {{"t", "x"}})));
  EXPECT_EQ(newer->connection.Last()["t"], "from");
}

TEST_F(SignallingTest, RecheckRefusesDevicesWhoseGroundsAreGone) {
  auto ann = Account("ann@example.com", "Ann");
  auto bob = Account("bob@example.com", "Bob");
  // This key has to be the first one created, because the test later revokes the front of the key
  // list.
  auto revokedLater = Registered(AccessKeyFor(std::nullopt));
  auto ofAnn = Registered(AccessKeyFor(ann));
  auto untouched = Registered(AccessKeyFor(std::nullopt));
  auto enrolled = Open();
  ASSERT_TRUE(
      storage
          ->SaveDevice({enrolled->device.id(), enrolled->device.identity().Pub(), "", {}, false, 0})
          .ok());
  ASSERT_TRUE(storage->SetEnrolment(enrolled->device.id(), bob).ok());
  ASSERT_EQ(Register(*enrolled, "")["t"], "registered");
  // With nothing changed in storage, a recheck must leave every kind of registration alone:
  // unbound key, account key and enrolment.
  hub->Recheck();
  for (auto* link : {revokedLater.get(), ofAnn.get(), untouched.get(), enrolled.get()}) {
    EXPECT_FALSE(link->connection.closed);
  }

  // Takes away the grounds of three devices, each in its own way: the key is revoked, the account
  // suspended, the enrolment removed. The last device registered without a key, so nothing else
  // entitles it to stay.
  ASSERT_TRUE(storage->RevokeAccessKey(storage->AccessKeys().front().id).ok());
  ASSERT_TRUE(storage->SetSuspension("ann@example.com", Suspension::Suspended).ok());
  ASSERT_TRUE(storage->SetEnrolment(enrolled->device.id(), std::nullopt).ok());
  hub->Recheck();
  // The codes are the same as those for a refused registration, so a device learns the reason in
  // the same form whether it is turned away at once or later.
  EXPECT_EQ(revokedLater->connection.Last(), Json({{"t", "error"}, {"error", "bad-access-key"}}));
  EXPECT_EQ(ofAnn->connection.Last(), Json({{"t", "error"}, {"error", "account-suspended"}}));
  EXPECT_EQ(enrolled->connection.Last(), Json({{"t", "error"}, {"error", "not-signed-in"}}));
  for (auto* link : {revokedLater.get(), ofAnn.get(), enrolled.get()}) {
    EXPECT_EQ(link->connection.closed, CloseCode::Policy);
  }
  EXPECT_FALSE(untouched->connection.closed);
}

TEST_F(SignallingTest, DeviceGoesOffLineWhenItsSessionEnds) {
  auto key = AccessKeyFor(std::nullopt);
  auto sender = Registered(key);
  auto receiver = Registered(key);
  // Copied now, because the device is destroyed together with its link on the next line.
  std::string id = receiver->device.id();
  receiver.reset();
  EXPECT_EQ(hub->OnlineCount(), 1u);
  sender->session.OnText(util::DumpJson(sender->device.Envelope(id, {{"t", "x"}})));
  EXPECT_EQ(sender->connection.Last()["reason"], "offline");
  hub->FlushWrites();
  // The time is that of the fake clock, which was not advanced in this test. It reaches storage
  // only with the flush above.
  EXPECT_EQ(storage->FindDevice(id)->lastSeen, 1'800'000'000);
}

}  // namespace
}  // namespace wayfern::server
