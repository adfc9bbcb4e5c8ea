// The peer's own logic, without the WebRTC stack: link-state texts and the silence rule, the
// path's words, message reassembly, ICE server URIs, the callback gate, and the video track's send
// path.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "host/rate_control.h"
#include "session/callback_gate.h"
#include "session/ice_servers.h"
#include "session/link_watch.h"
#include "session/message_assembler.h"
#include "session/path_text.h"
#include "session/video_track.h"
#include "util/clock.h"

namespace wayfern::host {
namespace {

using namespace std::chrono_literals;

TEST(LinkStateTextTest, MapsEveryIceState) {
  const std::pair<const char*, const char*> cases[] = {
      {"new", "connecting"},      {"checking", "connecting"},       {"connected", "connected"},
      {"completed", "connected"}, {"disconnected", "disconnected"}, {"failed", "failed"},
      {"closed", "closed"},       {"something else", "connecting"}, {"", "connecting"},
  };
  for (const auto& [ice, text] : cases) EXPECT_EQ(LinkStateText(ice), text) << ice;
}

TEST(PathTextTest, ClassifiesBySelectedPair) {
  const char* same = "direct (same network)";
  const char* internet = "direct (across the internet)";
  const char* relayed = "relayed through the orvane relay";
  // Candidate types: 'h' host, 'p' peer-reflexive, 'r' relay.
  struct Case {
    char localType, remoteType;
    const char* localAddress;
    const char* remoteAddress;
    const char* path;
  };
  const auto end = [](char type, const char* address) {
    return PathEnd{type == 'r', type == 'h', address};
  };
  const Case cases[] = {
      // A browser on the same computer or network: its mDNS host candidate was dropped, so the
      // pair is host to peer-reflexive.
      {'h', 'p', "127.0.0.1", "127.0.0.1", same},
      {'h', 'p', "192.168.1.20", "192.168.1.31", same},
      {'h', 'p', "10.0.0.2", "172.16.5.4", same},
      {'h', 'p', "172.31.255.1", "10.1.1.1", same},
      {'h', 'p', "169.254.3.3", "169.254.9.9", same},
      {'h', 'p', "::1", "::1", same},
      {'h', 'p', "fd00::1", "fc12::2", same},
      {'h', 'p', "fe80::1", "fe80::2", same},
      {'h', 'p', "::ffff:192.168.0.2", "192.168.0.3", same},
      {'h', 'h', "203.0.113.5", "198.51.100.7", same},
      // The same computer on a public address.
      {'h', 'p', "192.0.2.2", "192.0.2.2", same},
      {'p', 'p', "2001:db8::5", "2001:db8::5", same},
      // One public end, or a near miss of the private ranges.
      {'h', 'p', "192.168.1.20", "203.0.113.9", internet},
      {'p', 'p', "198.51.100.7", "203.0.113.9", internet},
      {'h', 'p', "172.32.0.1", "10.0.0.1", internet},
      {'h', 'p', "172.15.0.1", "10.0.0.1", internet},
      {'h', 'p', "100.64.0.1", "10.0.0.1", internet},
      {'h', 'p', "2001:db8::1", "fd00::1", internet},
      {'h', 'p', "::ffff:8.8.8.8", "10.0.0.1", internet},
      {'h', 'p', "", "10.0.0.1", internet},
      {'h', 'p', "not an address", "10.0.0.1", internet},
      // A relay on either end, whatever the addresses.
      {'r', 'p', "10.0.0.1", "10.0.0.2", relayed},
      {'h', 'r', "127.0.0.1", "127.0.0.1", relayed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathText(end(c.localType, c.localAddress), end(c.remoteType, c.remoteAddress)),
              c.path)
        << c.localType << " " << c.localAddress << " - " << c.remoteType << " " << c.remoteAddress;
  }
}

TEST(LinkWatchTest, SilenceWhileConnectedReadsAsDisconnectedUntilTrafficResumes) {
  util::MonoTime t0{std::chrono::hours(1)};
  LinkWatch watch(3500ms);
  EXPECT_EQ(watch.OnIce("connecting", t0), std::nullopt);        // already the first text
  EXPECT_EQ(watch.OnTick(t0 + 10s), std::nullopt);               // silence before the link is up
  EXPECT_EQ(watch.OnDtls("connected", t0 + 10s), std::nullopt);  // not before ICE
  EXPECT_EQ(watch.OnIce("connected", t0 + 10s), "connected");
  EXPECT_EQ(watch.OnIce("connected", t0 + 10s), std::nullopt);  // "completed" maps the same
  EXPECT_EQ(watch.OnTick(t0 + 13500ms), std::nullopt);          // exactly the silence: not yet
  EXPECT_EQ(watch.OnTraffic(t0 + 13s), std::nullopt);
  EXPECT_EQ(watch.OnTick(t0 + 16s), std::nullopt);
  EXPECT_EQ(watch.OnTick(t0 + 16501ms), "disconnected");
  EXPECT_EQ(watch.OnTick(t0 + 30s), std::nullopt);  // said once
  EXPECT_EQ(watch.OnTraffic(t0 + 31s), "connected");
  EXPECT_EQ(watch.OnIce("disconnected", t0 + 32s), "disconnected");
  EXPECT_EQ(watch.OnTick(t0 + 60s), std::nullopt);  // only a connected link can fall silent
  // A link that comes back gets the full silence again from that moment.
  EXPECT_EQ(watch.OnIce("connected", t0 + 100s), "connected");
  EXPECT_EQ(watch.OnTick(t0 + 103s), std::nullopt);
  EXPECT_EQ(watch.OnTick(t0 + 104s), "disconnected");
}

// Media is protected with the keys DTLS makes: before its handshake ends nothing may be sent,
// and the silence starts only once both are up.
TEST(LinkWatchTest, ConnectedOnlyOnceDtlsHasFinished) {
  util::MonoTime t0{std::chrono::hours(1)};
  LinkWatch watch(3500ms);
  EXPECT_EQ(watch.OnIce("connected", t0), std::nullopt);
  EXPECT_EQ(watch.OnDtls("connecting", t0), std::nullopt);
  EXPECT_EQ(watch.OnTick(t0 + 5s), std::nullopt);  // a slow handshake is not silence
  EXPECT_EQ(watch.OnDtls("connected", t0 + 5s), "connected");
  EXPECT_EQ(watch.OnTick(t0 + 8s), std::nullopt);
  EXPECT_EQ(watch.OnTick(t0 + 8600ms), "disconnected");
}

TEST(LinkWatchTest, DtlsFailuresAndStackErrorsFailForGood) {
  util::MonoTime t0{std::chrono::hours(1)};
  struct Case {
    const char* name;
    std::function<std::optional<std::string>(LinkWatch&)> brk;
  };
  const Case cases[] = {
      {"handshake failed", [&](LinkWatch& w) { return w.OnDtls("failed", t0 + 1s); }},
      {"viewer closed DTLS", [&](LinkWatch& w) { return w.OnDtls("closed", t0 + 1s); }},
      {"pipeline error", [](LinkWatch& w) { return w.OnStackError(); }},
  };
  for (const Case& c : cases) {
    LinkWatch watch(3500ms);
    watch.OnIce("connected", t0);
    EXPECT_EQ(watch.OnDtls("connected", t0), "connected") << c.name;
    EXPECT_EQ(c.brk(watch), "failed") << c.name;
    EXPECT_EQ(watch.OnTraffic(t0 + 2s), std::nullopt) << c.name;
    EXPECT_EQ(watch.OnIce("connected", t0 + 3s), std::nullopt) << c.name;
    EXPECT_EQ(watch.OnDtls("connected", t0 + 3s), std::nullopt) << c.name;
  }
  // A transport that was never up and reads "closed" is only not there yet.
  LinkWatch fresh(3500ms);
  EXPECT_EQ(fresh.OnDtls("closed", t0), std::nullopt);
  EXPECT_EQ(fresh.OnIce("connected", t0), std::nullopt);
}

std::optional<util::Json> AddText(MessageAssembler& assembler, std::string_view text) {
  return assembler.Add(util::AsBytes(text));
}

TEST(MessageAssemblerTest, JoinsPiecesAsBytesAndPassesWholeMessagesThrough) {
  MessageAssembler assembler(262144);
  auto whole = AddText(assembler, R"({"t":"ping","n":1})");
  ASSERT_TRUE(whole);
  EXPECT_EQ((*whole)["n"], 1);

  // A large text in three pieces, the second cut inside the three bytes of "€".
  std::string text =
      R"({"t":"clip","text":")" + std::string(70000, 'a') + "€" + std::string(70000, 'b') + R"("})";
  std::size_t euro = text.find("€");
  EXPECT_FALSE(AddText(assembler, text.substr(0, 65536)));
  EXPECT_FALSE(AddText(assembler, text.substr(65536, euro + 1 - 65536)));
  auto joined = AddText(assembler, text.substr(euro + 1));
  ASSERT_TRUE(joined);
  EXPECT_EQ((*joined)["text"].get<std::string>().size(), 140003u);

  auto after = AddText(assembler, R"({"t":"ping","n":2})");
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["n"], 2);
}

TEST(MessageAssemblerTest, DropsWhatCanNeverBecomeAnObject) {
  MessageAssembler assembler(1000);
  const char* hopeless[] = {
      "[1,2]", "null", "\"text\"", "42", "{\"a\":1}}", "{\"a\" 1}", "\xff\xfe", "{\"a\":\"\xff\"}",
  };
  for (const char* text : hopeless) {
    EXPECT_FALSE(AddText(assembler, text)) << text;
    // Nothing is left behind that would spoil the next message.
    EXPECT_TRUE(AddText(assembler, R"({"t":"ping"})")) << text;
  }
  // Too long, whole or in pieces.
  EXPECT_FALSE(AddText(assembler, "{\"a\":\"" + std::string(1000, 'x') + "\"}"));
  EXPECT_TRUE(AddText(assembler, R"({"t":"ping"})"));
  EXPECT_FALSE(AddText(assembler, "{\"a\":\"" + std::string(600, 'x')));
  EXPECT_FALSE(AddText(assembler, std::string(600, 'x') + "\"}"));
  EXPECT_TRUE(AddText(assembler, R"({"t":"ping"})"));
}

TEST(MessageAssemblerTest, HostileNestingIsRefusedWithoutRecursion) {
  MessageAssembler assembler(262144);
  std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(AddText(assembler, deep));
  EXPECT_FALSE(AddText(assembler, "{\"a\":" + std::string(200000, '[')));  // too deep at once
  EXPECT_FALSE(AddText(assembler, "x"));                                   // not an object
  EXPECT_TRUE(AddText(assembler, R"({"t":"ping"})"));
}

// Strings that hold braces, brackets, escaped quotes and back slashes, and characters of two to
// four bytes: the places where a scan that keeps its state between pieces could lose its way.
const std::string kTrickyMessage =
    " {\"t\":\"clip\",\"s\":\"}]{[ \\\"q\\\" \\\\\",\"e\":\"\\\\\",\"u\":\"\\u00e9\\\"\","
    "\"x\":\"aé€😀\",\"n\":[1,[2,{\"k\":[]}],{}],\"o\":{\"p\":{\"q\":\"]\"}}}";

TEST(MessageAssemblerTest, EveryWayOfCuttingAMessageGivesTheSameObject) {
  std::optional<util::Json> expected = util::ParseJsonObject(kTrickyMessage);
  ASSERT_TRUE(expected);
  ASSERT_EQ((*expected)["s"], "}]{[ \"q\" \\");
  ASSERT_EQ((*expected)["e"], "\\");
  MessageAssembler assembler(262144);
  // Pieces of one size.
  for (std::size_t size : {1, 2, 3, 4, 5, 7, 13, 64}) {
    SCOPED_TRACE(size);
    std::optional<util::Json> joined;
    for (std::size_t at = 0; at < kTrickyMessage.size(); at += size) {
      ASSERT_FALSE(joined) << "complete before the last piece, at " << at;
      joined = AddText(assembler, std::string_view(kTrickyMessage).substr(at, size));
    }
    EXPECT_EQ(joined, expected);
  }
  // Two pieces, cut at every byte.
  for (std::size_t cut = 1; cut < kTrickyMessage.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::string_view text(kTrickyMessage);
    EXPECT_FALSE(AddText(assembler, text.substr(0, cut)));
    EXPECT_EQ(AddText(assembler, text.substr(cut)), expected);
    ASSERT_TRUE(AddText(assembler, R"({"t":"ping"})"));
  }
}

TEST(MessageAssemblerTest, HostileTextsAreDroppedAsSoonAsTheyShowAndSpoilNothing) {
  const std::string deepest = std::string(63, '[') + std::string(63, ']');
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool object;  // the last piece gives an object
  };
  const Case cases[] = {
      {"64 levels are accepted", {"{\"a\":" + deepest, "}"}, true},
      {"a 65th level, before the rest arrives", {"{\"a\":[" + std::string(63, '[')}, false},
      {"a 65th object", {"{\"a\":" + std::string(63, '[') + "{"}, false},
      {"bracket closes a brace", {"{\"a\":{\"b\":1", "]"}, false},
      {"brace closes a bracket", {"{\"a\":[1", "}"}, false},
      {"the message closed by a bracket", {"{\"a\":1]"}, false},
      {"more closed than opened", {"{\"a\":1}}"}, false},
      {"text after the end", {"{\"a\":1} x"}, false},
      {"a second object after the end", {"{\"a\":1}{\"b\":2}"}, false},
      {"an array", {"  [", "1]"}, false},
      {"a bare text", {"\"{}\""}, false},
      {"a bad literal inside", {"{\"a\":tru", "e1}"}, false},
      {"a missing colon", {"{\"a\" 1}"}, false},
      {"invalid UTF-8 in a text", {"{\"a\":\"\xc3", "\x28\"}"}, false},
      {"a raw line feed in a text", {"{\"a\":\"x\ny\"}"}, false},
      {"a quote escaped across pieces", {"{\"a\":\"x\\", "\"}\"}"}, true},
      {"blanks around the object", {" \t\r\n", "{\"a\":1} \n"}, true},
  };
  MessageAssembler assembler(1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t i = 0; i + 1 < c.pieces.size(); ++i)
      EXPECT_FALSE(AddText(assembler, c.pieces[i]));
    EXPECT_EQ(AddText(assembler, c.pieces.back()).has_value(), c.object);
    // Whatever happened, the next message arrives whole and parses.
    EXPECT_TRUE(AddText(assembler, R"({"t":"ping"})"));
  }
}

TEST(IceServersTest, ConvertsTheServersEntriesAndLeavesOutBadOnes) {
  std::vector<proto::IceServer> servers = {
      {{"stun:stun.example.org", "stun:second.example.org:3479"}, "", ""},
      {{"turn:relay.example.org:3478?transport=udp", "turns:relay.example.org",
        "turn:[2001:db8::1]:3478?transport=tcp"},
       "user:name@x",
       "p/ss word"},
      {{"http://evil.example", "stun:", "stun:host:0", "stun:host:65536", "stun:host:12ab",
        "turn:host:3478?transport=sctp", "turn:ho st", "turn:host@evil:1", "stun:[zz::1]",
        "stun:host?transport=udp", "turn:[::1", "stun:host:", "noscheme", ""},
       "",
       ""},
  };
  StackIceServers out = ToStackIceServers(servers);
  EXPECT_EQ(out.stun, "stun://stun.example.org:3478");
  std::vector<std::string> turn = {
      "turn://user%3Aname%40x:p%2Fss%20word@relay.example.org:3478?transport=udp",
      "turns://user%3Aname%40x:p%2Fss%20word@relay.example.org:5349",
      "turn://user%3Aname%40x:p%2Fss%20word@[2001:db8::1]:3478?transport=tcp",
  };
  EXPECT_EQ(out.turn, turn);
  EXPECT_TRUE(ToStackIceServers({}).stun.empty());
}

TEST(CallbackGateTest, CloseWaitsForCallsInsideAndLetsNoneInAfterwards) {
  CallbackGate gate;
  std::atomic<bool> entered{false}, release{false}, finished{false};
  std::thread caller([&] {
    gate.Run([&] {
      entered = true;
      while (!release) std::this_thread::yield();
      finished = true;
    });
  });
  while (!entered) std::this_thread::yield();
  std::thread closer([&] {
    gate.Close();
    EXPECT_TRUE(finished.load());
  });
  std::this_thread::sleep_for(20ms);
  release = true;
  closer.join();
  caller.join();
  EXPECT_FALSE(gate.Run([] { ADD_FAILURE() << "ran after Close"; }));

  CallbackGate own;  // a call that closes its own gate does not wait for itself
  EXPECT_TRUE(own.Run([&] { own.Close(); }));
  EXPECT_FALSE(own.Run([] {}));
}

// The fields of a packet the track wrote.
struct Sent {
  int payloadType;
  bool marker;
  std::uint16_t sequence;
  std::uint32_t timestamp, ssrc;
  std::size_t extensionBytes;
  int absID = 0;
  util::Bytes raw;
};

Sent Read(const util::Bytes& packet) {
  auto be16 = [&](std::size_t at) { return packet[at] << 8 | packet[at + 1]; };
  auto be32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(be16(at)) << 16 | static_cast<std::uint32_t>(be16(at + 2));
  };
  Sent sent{packet[1] & 0x7f,
            (packet[1] & 0x80) != 0,
            static_cast<std::uint16_t>(be16(2)),
            be32(4),
            be32(8),
            0,
            0,
            packet};
  if (packet[0] & 0x10) {
    EXPECT_EQ(be16(12), 0xBEDE);
    sent.extensionBytes = 4 + 4 * static_cast<std::size_t>(be16(14));
    sent.absID = packet[16] >> 4;
  }
  return sent;
}

// An IDR access unit with its parameter sets; `idrBytes` decides the packet count.
util::Bytes KeyFrame(std::size_t idrBytes) {
  util::Bytes unit = {0, 0,    0,    1,    0x67, 0x42, 0xe0, 0x34, 0, 0,   0,
                      1, 0x68, 0xce, 0x3c, 0x80, 0,    0,    0,    1, 0x65};
  for (std::size_t i = 1; i < idrBytes; ++i) unit.push_back(static_cast<std::uint8_t>(i | 1));
  return unit;
}

struct TrackFixture {
  TrackFixture() {
    RtpVideoTrack::Options options;
    options.id = "screen";
    options.ssrc = 0x11223344;
    options.rate = rate.get();
    options.clock = &clock;
    options.connected = &connected;
    options.sink = [this](util::ByteView packet) {
      std::lock_guard lock(mutex);
      sent.push_back(Read(util::Bytes(packet.begin(), packet.end())));
      return accept.load();
    };
    track = std::make_unique<RtpVideoTrack>(std::move(options));
  }

  std::vector<Sent> Take() {
    std::lock_guard lock(mutex);
    return std::exchange(sent, {});
  }

  util::FakeClock clock;
  std::shared_ptr<RateControl> rate = NewRateControl(1, clock);
  std::atomic<bool> connected{true};
  std::atomic<bool> accept{true};
  std::mutex mutex;
  std::vector<Sent> sent;
  std::unique_ptr<RtpVideoTrack> track;
};

TEST(VideoTrackTest, WritesNegotiatedPacketsWithTimestampsFromTheStart) {
  TrackFixture f;
  f.track->Negotiated(104, 3, 0);
  f.clock.Advance(1s);
  ASSERT_TRUE(f.track->Write(KeyFrame(3000)).ok());
  auto packets = f.Take();
  ASSERT_EQ(packets.size(), 4u);  // STAP-A and three FU-A fragments
  std::int64_t bytes = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].payloadType, 104);
    EXPECT_EQ(packets[i].ssrc, 0x11223344u);
    EXPECT_EQ(packets[i].timestamp, 90000u);
    EXPECT_EQ(packets[i].marker, i + 1 == packets.size());
    EXPECT_EQ(packets[i].sequence, static_cast<std::uint16_t>(packets[0].sequence + i));
    EXPECT_EQ(packets[i].absID, 3);
    bytes += static_cast<std::int64_t>(packets[i].raw.size());
  }
  EXPECT_LE(packets[0].sequence, 32766 + 0);
  EXPECT_EQ(f.track->Frames.load(), 1);
  EXPECT_EQ(f.track->Bytes.load(), bytes);
  EXPECT_EQ(f.rate->SendRate(), bytes * 8 / 2);

  // Without the extension negotiated the packets carry no header extension at all.
  f.track->Negotiated(102, 0, 0);
  f.clock.Advance(500ms);
  ASSERT_TRUE(f.track->Write(KeyFrame(100)).ok());
  packets = f.Take();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].extensionBytes, 0u);
  EXPECT_EQ(packets[0].payloadType, 102);
  EXPECT_EQ(packets[0].timestamp, 135000u);
}

TEST(VideoTrackTest, RefusesWhileDisconnectedAndReportsARefusedPacket) {
  TrackFixture f;
  f.connected = false;
  auto status = f.track->Write(KeyFrame(100));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text, "not connected");
  EXPECT_TRUE(f.Take().empty());

  f.connected = true;
  f.accept = false;
  EXPECT_FALSE(f.track->Write(KeyFrame(3000)).ok());
  EXPECT_EQ(f.Take().size(), 1u);  // the rest of the frame is not tried
  EXPECT_EQ(f.track->Frames.load(), 0);
  EXPECT_EQ(f.track->Bytes.load(), 0);
  // A unit with nothing to send counts nothing.
  f.accept = true;
  EXPECT_TRUE(f.track->Write(util::Bytes{0, 0, 0, 1, 0x09, 0xf0}).ok());
  EXPECT_EQ(f.track->Frames.load(), 0);
}

// The stack encrypts a packet a second time only when it is byte for byte the one it encrypted
// first (the same key stream over other bytes would give the plain text away).
TEST(VideoTrackTest, NacksAreAnsweredWithTheBytesFirstSent) {
  TrackFixture f;
  f.track->Negotiated(104, 3, 0);
  ASSERT_TRUE(f.track->Write(KeyFrame(11000)).ok());  // STAP-A + 10 fragments
  f.clock.Advance(20ms);
  ASSERT_TRUE(f.track->Write(KeyFrame(3000)).ok());  // a later frame, a later send time
  auto sent = f.Take();
  ASSERT_EQ(sent.size(), 15u);
  std::uint16_t first = sent[0].sequence;
  for (std::size_t lost : {4u, 10u, 13u}) {
    f.track->OnFeedback(
        {RtcpEvent::Kind::Nack, 0x11223344, 0, 0, static_cast<std::uint16_t>(first + lost)});
  }
  f.track->OnFeedback({RtcpEvent::Kind::Nack, 0x11223344, 0, 0,
                       static_cast<std::uint16_t>(first + 2000)});  // never sent
  auto resent = f.Take();
  ASSERT_EQ(resent.size(), 3u);
  EXPECT_EQ(resent[0].raw, sent[4].raw);
  EXPECT_EQ(resent[1].raw, sent[10].raw);
  EXPECT_EQ(resent[2].raw, sent[13].raw);
}

// On a full link every resend the queue drops is asked for again: the answers stay within half
// the target, and what the budget held back goes out once it has refilled.
TEST(VideoTrackTest, ResendsStayWithinHalfTheTarget) {
  TrackFixture f;
  f.track->Negotiated(104, 0, 0);
  f.rate->OnLoss(1.0);  // 6 Mbit/s halved
  for (int i = 0; i < 6; ++i) f.rate->OnLoss(1.0);
  ASSERT_EQ(f.rate->Target(), f.rate->Min());  // 400 kbit/s: 25000 bytes of resends a second
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(f.track->Write(KeyFrame(11000)).ok());
    f.clock.Advance(std::chrono::milliseconds(1));
  }
  auto sent = f.Take();
  ASSERT_EQ(sent.size(), 220u);
  auto nackAll = [&] {
    for (const auto& packet : sent) {
      f.track->OnFeedback({RtcpEvent::Kind::Nack, 0x11223344, 0, 0, packet.sequence});
    }
    std::size_t bytes = 0;
    for (const auto& packet : f.Take()) bytes += packet.raw.size();
    return bytes;
  };
  // The budget starts with what 200 ms of the share allow, at least eight packets' worth.
  std::size_t first = nackAll();
  EXPECT_GT(first, 8000u);
  EXPECT_LE(first, 8 * 1200u + 1500);
  f.clock.Advance(std::chrono::seconds(1));
  std::size_t second = nackAll();
  EXPECT_GT(second, 8000u);
  EXPECT_LE(second, 8 * 1200u + 1500);  // refilled, but never above the budget's size
  EXPECT_EQ(nackAll(), 0u);             // nothing left, and each was just resent
}

// While the link is quiet the track sends padding-only packets that carry on its numbering.
TEST(VideoTrackTest, ProbesArePaddingThatCarriesOnTheNumbers) {
  TrackFixture f;
  f.track->Probe();
  EXPECT_TRUE(f.Take().empty()) << "no probe before the answer";
  f.track->Negotiated(104, 3, 0);
  ASSERT_TRUE(f.track->Write(KeyFrame(100)).ok());
  f.clock.Advance(std::chrono::seconds(1));
  f.track->Probe();
  f.track->Probe();
  auto sent = f.Take();
  ASSERT_EQ(sent.size(), 4u);
  for (std::size_t i = 2; i < 4; ++i) {
    EXPECT_EQ(sent[i].sequence, static_cast<std::uint16_t>(sent[1].sequence + i - 1));
    EXPECT_EQ(sent[i].timestamp, sent[0].timestamp);
    EXPECT_EQ(sent[i].payloadType, 104);
    EXPECT_FALSE(sent[i].marker);
    EXPECT_EQ(sent[i].raw.size(), kRtpHeaderSize + 4);
    EXPECT_EQ(sent[i].raw[0] & 0x20, 0x20) << "the P bit";
    EXPECT_EQ(sent[i].raw.back(), 4);
  }
  // A lost probe can be asked for like any packet.
  f.track->OnFeedback({RtcpEvent::Kind::Nack, 0x11223344, 0, 0, sent[3].sequence});
  EXPECT_EQ(f.Take().size(), 1u);
}

TEST(VideoTrackTest, KeyFrameRequestsPassAtMostOncePer500ms) {
  TrackFixture f;
  int requests = 0;
  f.track->OnKeyframeNeeded = [&] { ++requests; };
  RtcpEvent pli{RtcpEvent::Kind::KeyFrame, 0x11223344};
  f.track->OnFeedback(pli);
  EXPECT_EQ(requests, 1);
  f.clock.Advance(300ms);
  f.track->OnFeedback(pli);
  EXPECT_EQ(requests, 1);
  f.clock.Advance(300ms);  // 600 ms after the one passed on
  f.track->OnFeedback(pli);
  EXPECT_EQ(requests, 2);
}

TEST(VideoTrackTest, LossReportsMoveTheTarget) {
  TrackFixture f;
  std::int64_t before = f.rate->Target();
  f.track->OnFeedback({RtcpEvent::Kind::Loss, 0x11223344, 0.5});
  EXPECT_EQ(f.rate->Target(), before * 3 / 4);
}

TEST(VideoTrackTest, PacesLargeFramesAndSendsShortOnesAtOnce) {
  TrackFixture f;
  f.track->Negotiated(104, 0, 0);
  ASSERT_TRUE(f.track->Write(KeyFrame(10000)).ok());  // 10 packets: no clock needed
  EXPECT_EQ(f.Take().size(), 10u);

  // 60 fragments at the floor of 5 Mbit/s (the target is 6 Mbit/s: 15 Mbit/s pacing).
  std::thread writer([&] { EXPECT_TRUE(f.track->Write(KeyFrame(70000)).ok()); });
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  EXPECT_GE(f.Take().size(), 11u);
  int sleeps = 0;
  while (f.track->Frames.load() < 2) {
    if (f.clock.Sleepers() > 0) {
      ++sleeps;
      f.clock.Advance(1ms);
    } else {
      std::this_thread::yield();
    }
  }
  writer.join();
  EXPECT_GT(sleeps, 10);
}

}  // namespace
}  // namespace wayfern::host
