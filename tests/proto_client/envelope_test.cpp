/*
 * Checks the client's message layer: reading server text into ServerMessage, sealing and opening
 * signed envelopes, and building the register message. MakeIdentity supplies fresh keys, and
 * Relayed stands in for the server by signing whatever body it is handed, so OpenEnvelope can be
 * given bodies that are properly signed and still wrong. Time is passed in as a fixed number
 * instead of being read from a clock, which keeps the freshness limits exact. The last test sends
 * damaged text through the parser and on to the opener.
 */
#include "proto/envelope.h"

#include <random>

#include <gtest/gtest.h>

#include "proto/labels.h"
#include "util/encoding.h"

namespace wayfern::proto {
namespace {

using util::Json;

// The quarter second is exact in binary and in the six decimals std::to_string prints. kNow - 120
// therefore reaches the parser as 1799999880.250000, and the boundary cases below are not blurred
// by rounding.
constexpr double kNow = 1'800'000'000.25;

// Uses EXPECT because a gtest ASSERT returns without a value and cannot stand in a function that
// returns an Identity.
Identity MakeIdentity() {
  auto identity = NewIdentity();
  EXPECT_TRUE(identity.ok());
  return *identity;
}

// A "from" message as the server relays it, from the body text as given.
ServerMessage Relayed(const Identity& sender, std::string_view to, const std::string& body) {
  ServerMessage message;
  message.type = ServerMessageType::From;
  message.from = sender.ID();
  message.pub = util::Base64Encode(sender.Pub());
  message.body = body;
  // The signed text binds sender, receiver and body together, but the receiver's id is not stored
  // in the message. The opener has to supply its own id, so a message signed for another device
  // fails there.
  message.sig = util::Base64Encode(sender.Sign(util::AsBytes(EnvelopeText(sender.ID(), to, body))));
  return message;
}

TEST(ServerMessageTest, ReadsKnownTypesAndIgnoresTheRest) {
  EXPECT_FALSE(ParseServerMessage(""));
  EXPECT_FALSE(ParseServerMessage("[1,2]"));
  EXPECT_FALSE(ParseServerMessage(R"({"t":"hello","nonce":"n")"));  // truncated
  EXPECT_FALSE(ParseServerMessage(R"({"t":7})"));
  EXPECT_FALSE(ParseServerMessage(R"({"nonce":"n"})"));
  // Type names are matched with their case.
  EXPECT_FALSE(ParseServerMessage(R"({"t":"HELLO"})"));
  EXPECT_FALSE(ParseServerMessage(std::string(100, '[') + std::string(100, ']')));

  auto hello = ParseServerMessage(R"({"t":"hello","nonce":"abc"})");
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->type, ServerMessageType::Hello);
  EXPECT_EQ(hello->nonce, "abc");
  // A field of the wrong type does not reject the message; it reads as empty text.
  EXPECT_EQ(ParseServerMessage(R"({"t":"hello","nonce":5})")->nonce, "");

  auto registered = ParseServerMessage(R"({"t":"registered","account":"Ann's office"})");
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->account, "Ann's office");
  EXPECT_TRUE(registered->ice.empty());
  // The account is the exception to that: with a wrong type it stays unset instead of becoming
  // empty text.
  EXPECT_FALSE(ParseServerMessage(R"({"t":"registered","account":3})")->account);

  EXPECT_EQ(ParseServerMessage(R"({"t":"error","error":"bad-access-key"})")->error,
            "bad-access-key");
  // A missing, empty or non-text reason becomes "refused", so these errors still carry something
  // to show.
  EXPECT_EQ(ParseServerMessage(R"({"t":"error"})")->error, "refused");
  EXPECT_EQ(ParseServerMessage(R"({"t":"error","error":""})")->error, "refused");
  EXPECT_EQ(ParseServerMessage(R"({"t":"error","error":{"x":1}})")->error, "refused");

  // "body" and "sig" sit inside "data" on the wire but land directly in ServerMessage. The body
  // stays as text, because the signature covers its exact characters and re-encoding parsed JSON
  // could change them.
  auto from = ParseServerMessage(
      R"({"t":"from","from":"abc","pub":"cHVi","data":{"body":"{}","sig":"c2ln"}})");
  ASSERT_TRUE(from);
  EXPECT_EQ(from->from, "abc");
  EXPECT_EQ(from->pub, "cHVi");
  EXPECT_EQ(from->body, "{}");
  EXPECT_EQ(from->sig, "c2ln");
  // Parsing still succeeds here with empty fields. Turning such a message down is left to
  // OpenEnvelope, as the "no sender" case below shows.
  auto wrongTypes = ParseServerMessage(R"({"t":"from","from":1,"pub":[],"data":"x"})");
  ASSERT_TRUE(wrongTypes);
  EXPECT_EQ(wrongTypes->from, "");
  EXPECT_EQ(wrongTypes->body, "");
}

TEST(ServerMessageTest, IceServersKeepTextUrlsOnly) {
  // Of the eight entries only the first, second and last have a "urls" list with some text in it,
  // so three servers are expected.
  Json list = Json::parse(R"([
    {"urls":["stun:a:3478"]},
    {"urls":["turn:b:3478", 5, null, "turns:b:5349"], "username":"1700:dev", "credential":"pw"},
    {"urls":[1, 2]},
    {"urls":"stun:not-a-list"},
    {"username":"x"},
    "stun:c",
    7,
    {"urls":["stun:d"], "username":5, "credential":{}}
  ])");
  auto servers = ParseIceServers(list);
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[0], (IceServer{{"stun:a:3478"}, "", ""}));
  // The 5 and the null are dropped from the list, and the remaining URLs keep their order.
  EXPECT_EQ(servers[1], (IceServer{{"turn:b:3478", "turns:b:5349"}, "1700:dev", "pw"}));
  // A username or credential of the wrong type is emptied without losing the server.
  EXPECT_EQ(servers[2], (IceServer{{"stun:d"}, "", ""}));
  EXPECT_TRUE(ParseIceServers(Json("x")).empty());
  // An object where the list should be gives no servers, yet the message itself still parses.
  EXPECT_TRUE(ParseServerMessage(R"({"t":"ice","ice":{"urls":["stun:a"]}})")->ice.empty());
}

TEST(EnvelopeTest, SealedEnvelopeOpensAtTheReceiver) {
  Identity viewer = MakeIdentity();
  Identity host = MakeIdentity();
  // The "ts" here is a decoy: sealing must put its own time in its place, which the opened body
  // confirms further down.
  Json original = {{"t", "connect"}, {"sid", "s1"}, {"ts", "replaced"}};

  Json sealed = SealEnvelope(viewer, host.ID(), original, kNow);
  EXPECT_EQ(sealed["t"], "to");
  EXPECT_EQ(sealed["to"], host.ID());
  EXPECT_EQ(original["ts"], "replaced");  // the caller's message is left alone

  ServerMessage relayed;
  relayed.type = ServerMessageType::From;
  relayed.from = viewer.ID();
  relayed.pub = util::Base64Encode(viewer.Pub());
  relayed.body = sealed["data"]["body"];
  relayed.sig = sealed["data"]["sig"];
  // An Ed25519 signature is 64 bytes, and Base64 writes each started group of three as four
  // characters: 22 groups, 88 characters.
  EXPECT_EQ(relayed.sig.size(), 88u);

  // Opened one second after sealing, so that the "ts" check below can tell the sealing time from
  // the opening time.
  OpenedEnvelope opened = OpenEnvelope(relayed, host.ID(), kNow + 1);
  ASSERT_EQ(opened.fault, EnvelopeFault::None);
  EXPECT_EQ(opened.from, viewer.ID());
  EXPECT_EQ(opened.pub, viewer.Pub());
  EXPECT_EQ(opened.body["sid"], "s1");
  EXPECT_DOUBLE_EQ(opened.body["ts"].get<double>(), kNow);

  // Addressed to someone else: the signature does not cover this receiver.
  EXPECT_EQ(OpenEnvelope(relayed, viewer.ID(), kNow).fault, EnvelopeFault::Verification);
}

TEST(EnvelopeTest, RefusesWhatDoesNotVerifyOrIsStale) {
  Identity viewer = MakeIdentity();
  Identity other = MakeIdentity();
  Identity host = MakeIdentity();
  // Takes the time as raw JSON text, which lets a case pass a quoted string or 1e308 as well as a
  // plain number.
  auto body = [](const std::string& ts) { return R"({"t":"connect","ts":)" + ts + "}"; };
  auto at = [&](double offset) { return body(std::to_string(kNow + offset)); };

  struct Case {
    std::string name;
    ServerMessage message;
    EnvelopeFault fault;
  };
  // The cases up to "body truncated" all carry a valid signature, so the fault they report comes
  // from the body or its time alone.
  std::vector<Case> cases;
  cases.push_back({"fresh", Relayed(viewer, host.ID(), at(0)), EnvelopeFault::None});
  cases.push_back({"119 s late", Relayed(viewer, host.ID(), at(-119)), EnvelopeFault::None});
  cases.push_back({"119 s early", Relayed(viewer, host.ID(), at(119)), EnvelopeFault::None});
  // The limit is exclusive and the same both ways: 119 seconds off is accepted, exactly 120 is
  // refused.
  cases.push_back({"120 s late", Relayed(viewer, host.ID(), at(-120)), EnvelopeFault::TimeStamp});
  cases.push_back({"120 s early", Relayed(viewer, host.ID(), at(120)), EnvelopeFault::TimeStamp});
  cases.push_back(
      {"ts as text", Relayed(viewer, host.ID(), body("\"1800000000\"")), EnvelopeFault::TimeStamp});
  cases.push_back(
      {"no ts", Relayed(viewer, host.ID(), R"({"t":"connect"})"), EnvelopeFault::TimeStamp});
  // 1e308 is a valid finite double, so it passes as a number and must be refused by the comparison
  // with the current time.
  cases.push_back({"huge ts", Relayed(viewer, host.ID(), body("1e308")), EnvelopeFault::TimeStamp});
  cases.push_back({"body not an object", Relayed(viewer, host.ID(), "[1]"), EnvelopeFault::Body});
  cases.push_back({"body truncated", Relayed(viewer, host.ID(), "{\"ts\":"), EnvelopeFault::Body});

  // The key signs correctly but does not hash to the claimed sender id.
  ServerMessage wrongKey = Relayed(other, host.ID(), at(0));
  // The signed text contains the sender id, so the message is signed again after the id is
  // swapped. Without that the signature would fail first and the match between key and id would go
  // untested.
  wrongKey.from = viewer.ID();
  wrongKey.sig =
      util::Base64Encode(other.Sign(util::AsBytes(EnvelopeText(viewer.ID(), host.ID(), at(0)))));
  cases.push_back({"key of another device", wrongKey, EnvelopeFault::Verification});

  ServerMessage badSignature = Relayed(viewer, host.ID(), at(0));
  // The new body is valid JSON and only one second off, which leaves the signature as the only
  // thing wrong.
  badSignature.body = at(1);  // changed after signing
  cases.push_back({"changed body", badSignature, EnvelopeFault::Verification});

  ServerMessage noFrom = Relayed(viewer, host.ID(), at(0));
  noFrom.from.clear();
  cases.push_back({"no sender", noFrom, EnvelopeFault::Verification});

  ServerMessage badBase64 = Relayed(viewer, host.ID(), at(0));
  // Leaves 87 characters, which is not a multiple of four and so not complete Base64.
  badBase64.sig.pop_back();
  cases.push_back({"signature not Base64", badBase64, EnvelopeFault::Verification});

  ServerMessage shortKey = Relayed(viewer, host.ID(), at(0));
  shortKey.pub = util::Base64Encode(util::ToBytes("short"));
  shortKey.from = DeviceID(util::ToBytes("short"));
  cases.push_back({"31-byte key", shortKey, EnvelopeFault::Verification});

  for (const auto& c : cases) {
    EXPECT_EQ(OpenEnvelope(c.message, host.ID(), kNow).fault, c.fault) << c.name;
  }
}

TEST(RegisterTest, SignsTheNonceAndProvesTheAccessKey) {
  Identity identity = MakeIdentity();
  Json message = RegisterMessage(identity, "nonce-1", "Office PC", true, "0123456789abcdef");
  std::string pub = message["pub"];
  EXPECT_EQ(message["t"], "register");
  EXPECT_EQ(pub, util::Base64Encode(identity.Pub()));
  // 32 key bytes make 11 Base64 groups, 44 characters with padding.
  EXPECT_EQ(pub.size(), 44u);
  EXPECT_EQ(message["name"], "Office PC");
  EXPECT_EQ(message["host"], true);
  auto sig = util::Base64Decode(message["sig"].get<std::string>());
  ASSERT_TRUE(sig);
  // The signature covers the bare nonce with no label in front, which is why SignableNonce limits
  // what a nonce may look like.
  EXPECT_TRUE(Verify(identity.Pub(), util::AsBytes("nonce-1"), *sig));
  // The access key is used as its text bytes, not decoded from hexadecimal, and the second part is
  // the Base64 text of the public key, not its raw bytes. The receiving side must build the same
  // input.
  EXPECT_EQ(message["access"],
            util::HexEncode(HMAC(util::AsBytes("0123456789abcdef"),
                                 {util::AsBytes("nonce-1"), util::AsBytes(pub)})));

  // With no access key the field is left out altogether, not sent empty.
  EXPECT_FALSE(RegisterMessage(identity, "n", "pc", false, "").contains("access"));
}

TEST(RegisterTest, SignsOnlyNoncesThatNoLabelledTextCanBe) {
  // Registering signs the nonce as it arrives, so a nonce equal to a labelled text would yield a
  // signature that also holds for that text. The accepted rows have 16 to 128 characters from the
  // Base64 alphabets; the labelled ones contain "|", which is outside them. The last row gives its
  // length, 17, so that the trailing zero byte stays in the string.
  const std::pair<std::string, bool> cases[] = {
      {std::string(32, 'a'), true},  // our server: 16 random bytes in hexadecimal
      {"9f86d081884c7d659a2feaa0c55ad015", true},
      {"Zm9vYmFyYmF6cXV4cXV1eA==", true},  // Base64
      {"abc-DEF_ghi+JKL/", true},          // 16, URL-safe and standard Base64 letters
      {std::string(128, '0'), true},
      {std::string(15, 'a'), false},
      {std::string(129, 'a'), false},
      {"", false},
      {std::string(kEnvelopeLabel) + "|0123456789abcdef|fedcba9876543210|{\"t\":\"connect\"}",
       false},
      {std::string(kEnrolLabel) + "|a@b.c|1766350000", false},
      {std::string(kUnenrolLabel) + "|1766350000", false},
      {"0123456789abcdef 0123", false},
      {"0123456789abcdef\n0123", false},
      {"0123456789abcdef\xc3\xa9", false},
      {std::string("0123456789abcdef\0", 17), false},
  };
  for (const auto& [nonce, signable] : cases) {
    EXPECT_EQ(SignableNonce(nonce), signable) << nonce;
  }
}

// Random and mutated input must never crash the parsers; the sanitizer build checks the rest.
TEST(ServerMessageTest, SurvivesRandomAndMutatedInput) {
  Identity viewer = MakeIdentity();
  Identity host = MakeIdentity();
  // Starts from a message that would open without a fault, so lightly edited copies can get past
  // the parser and reach OpenEnvelope.
  std::string valid =
      util::DumpJson({{"t", "from"},
                      {"from", viewer.ID()},
                      {"pub", util::Base64Encode(viewer.Pub())},
                      {"data", SealEnvelope(viewer, host.ID(), {{"t", "x"}}, kNow)["data"]}});
  // The fixed seed repeats the same sequence on each run, so a failure can be reproduced.
  std::mt19937 random(7);
  for (int round = 0; round < 3000; ++round) {
    std::string text = valid;
    int edits = 1 + static_cast<int>(random() % 8);
    // Erasing can empty the text, and the check then stops the loop before random() % text.size()
    // divides by zero.
    for (int i = 0; i < edits && !text.empty(); ++i) {
      std::size_t at = random() % text.size();
      switch (random() % 3) {
        case 0:
          text[at] = static_cast<char>(random());
          break;
        case 1:
          text.erase(at, 1 + random() % 16);
          break;
        default:
          // Inserts one of 11 characters that matter to JSON. The "\\0" in the literal is a
          // backslash followed by the digit zero, not a null byte.
          text.insert(at, 1, "{}[]\":,\\0e-"[random() % 11]);
      }
    }
    if (auto message = ParseServerMessage(text)) {
      (void)OpenEnvelope(*message, host.ID(), kNow);
    }
  }
}

}  // namespace
}  // namespace wayfern::proto
