/*
 * Checks how the host decides whether a remote viewer may start a session. A viewer sends
 * "connect", gets a challenge with a nonce, and then sends "auth", either with a password proof
 * that is judged at once or without one, which puts a question to the person at the computer. The
 * fixture runs the host on its own loop against a fake signalling client, a fake desktop and a
 * test clock, and swaps real sessions for ones that write to a shared log. Messages are handled
 * before Deliver returns, but a prompt's answer comes from another thread, so those tests poll in
 * real time. Proofs need the salt and host key that SetPassword and StartHost copy into the
 * fixture.
 */
#include <cctype>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake/wf_fake.h"
#include "host/host.h"
#include "proto/identity.h"
#include "support/host_fixture.h"
#include "tests/host_admission/viewer_proof.h"
#include "util/encoding.h"

namespace wayfern::host {
namespace {

namespace fake = wayfern::fake;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// SetPassword stores this on the host and ProofAuth uses it by default, so a proof built without
// naming a password is the right one.
constexpr const char* kPassword = "correct horse";

// What the sessions the host started were asked to do; it outlives the sessions themselves.
struct SessionLog {
  // Copied from the Pending record the host hands to the session factory, so the name and
  // capabilities appear here after the host has cut and filtered them.
  struct Started {
    std::string sid;
    std::string viewerID;
    std::string viewerName;
    std::set<std::string> caps;
  };
  // Gets an entry when the factory succeeds and keeps it after the session ends, so its size
  // counts sessions ever started in the test, not those running.
  std::vector<Started> started;
  // Each stop() adds its sid, so matching the exact list also shows that a session was not stopped
  // twice.
  std::vector<std::string> stopped;  // sids
  std::vector<util::Json> candidates;
  std::vector<std::string> answers;
};

// Stands in for a real session: it captures no screen and sends nothing, and leaves a trace of the
// host's calls in the log it shares with the fixture.
class RecordingSession final : public Session {
 public:
  RecordingSession(std::shared_ptr<SessionLog> log, std::string sid, std::string viewerID,
                   std::string viewerName)
      : log_(std::move(log)),
        sid_(std::move(sid)),
        viewerID_(std::move(viewerID)),
        viewerName_(std::move(viewerName)) {}

  const std::string& Sid() const override { return sid_; }
  const std::string& ViewerID() const override { return viewerID_; }
  const std::string& ViewerName() const override { return viewerName_; }
  std::string Path() const override { return ""; }
  std::string Video() const override { return ""; }
  void stop() override { log_->stopped.push_back(sid_); }
  void tick(Host&) override {}
  void AddCandidate(const util::Json& message) override { log_->candidates.push_back(message); }
  // The text "garbage" plays the unusable answer. The answer is logged before that check, so
  // refused answers appear in the log too.
  util::Status AcceptAnswer(const std::string& sdp) override {
    log_->answers.push_back(sdp);
    if (sdp == "garbage") return util::MakeError("the answer has no media section");
    return util::Ok();
  }
  void SetCmdIsWin(bool) override {}

 private:
  std::shared_ptr<SessionLog> log_;
  std::string sid_;
  std::string viewerID_;
  std::string viewerName_;
};

// A second device with an identity of its own.
struct Viewer {
  proto::Identity identity;
  // Held apart from the identity so that a test can give one device's id to another key pair, as
  // the rekeyed viewer does.
  std::string id;
  util::Bytes pub;

  static Viewer Make() {
    auto made = proto::NewIdentity();
    EXPECT_TRUE(made.ok());
    Viewer viewer{*made, made->ID(), made->Pub()};
    return viewer;
  }
};

class AdmissionTest : public testing::HostFixture {
 protected:
  // The order matters: the fakes are cleared before the host can touch them, and the settings are
  // in place before it starts. A test that changes the settings file later restarts the host for
  // the same reason.
  void SetUp() override {
    fake::Reset();
    WriteSettings(R"({"deviceName":"Office PC","allowControl":true})");
    StartHost();
  }

  // Hides the base fixture's version to add the recording session factory. It may be called again
  // after StopHost; the session log carries on across the restart, and the host key is read anew.
  void StartHost() {
    Options options;
    options.startSession = [this](
                               Host&, const Pending& pending,
                               const std::string& sid) -> util::Result<std::unique_ptr<Session>> {
      // Fails before anything is logged, so a session that could not start leaves the started list
      // as it was.
      if (failSessions_) return util::MakeError("no monitor found");
      sessions_->started.push_back({sid, pending.viewerID, pending.name, pending.caps});
      return std::unique_ptr<Session>(
          std::make_unique<RecordingSession>(sessions_, sid, pending.viewerID, pending.name));
    };
    // A fatal failure inside a helper returns from that helper alone. This wrapper ends StartHost
    // too, before the next line uses a host that may not be there.
    ASSERT_NO_FATAL_FAILURE(HostFixture::StartHost(std::move(options)));
    // Read on the loop, where the host lives. Call returns after its task has run, which is why
    // the lambdas here can capture locals by reference.
    host_->Call([&] { hostPub_ = host_->Identity().Pub(); });
  }

  // Delivers one verified message the way the signalling client does, and waits until the loop
  // has handled it.
  void Deliver(const Viewer& viewer, util::Json body) {
    DeliverAs(viewer.id, viewer.pub, std::move(body));
  }
  // Takes the sender's id and key separately, so a test can pair a known id with a foreign key.
  void DeliverAs(const std::string& from, const util::Bytes& pub, util::Json body) {
    // A body that is not an object, such as the array and the bare text among the malformed
    // messages, has no members to add to and goes out unchanged.
    if (body.is_object()) body["ts"] = "2026-12-22T13:00:00Z";
    signal_->Deliver(from, pub, body);
    Sync();
  }
  // Queues an empty task behind the work already waiting on the loop; once it has run, the earlier
  // message has been handled and its replies can be read.
  void Sync() {
    host_->Call([] {});
  }

  // Picks messages by the recipient's id and keeps the sending order, so back() is the latest
  // reply to that device.
  std::vector<util::Json> SentTo(const Viewer& viewer) const {
    std::vector<util::Json> messages;
    for (const auto& sent : signal_->sent()) {
      if (sent.to == viewer.id) messages.push_back(sent.message);
    }
    return messages;
  }

  // The challenge for a fresh "connect"; an empty object when none came.
  util::Json Connect(const Viewer& viewer, const std::string& sid,
                     util::Json extra = util::Json::object()) {
    // The count taken beforehand separates a fresh reply from an old one. Without it, an ignored
    // connect would return the previous challenge. The reply may also be a reject, as when control
    // is off.
    std::size_t before = SentTo(viewer).size();
    util::Json body = {{"t", "connect"}, {"sid", sid}};
    body.update(extra);
    Deliver(viewer, body);
    auto after = SentTo(viewer);
    if (after.size() == before) return util::Json::object();
    return after.back();
  }

  // A missing or undecodable nonce gives empty bytes, so a test fails on its comparison and does
  // not break off here.
  util::Bytes NonceOf(const util::Json& challenge) {
    return util::Base64Decode(util::JsonString(challenge, "nonce")).value_or(util::Bytes{});
  }

  // Builds the "auth" a viewer would send: the key comes from password and salt, and the proof
  // binds it to this challenge's nonce and to both public keys. A proof therefore belongs to one
  // attempt. When the challenge carries no salt, the one saved by SetPassword is used, so a
  // correct proof can still be sent to a host that should refuse it.
  util::Json ProofAuth(const Viewer& viewer, const std::string& sid, const util::Json& challenge,
                       std::string_view password = kPassword) {
    auto salt = util::Base64Decode(util::JsonString(challenge, "salt")).value_or(unattendedSalt_);
    util::Bytes proof =
        testing::ViewerProof(KeyFor(password, salt), NonceOf(challenge), viewer.pub, hostPub_);
    return {{"t", "auth"}, {"sid", sid}, {"proof", util::Base64Encode(proof)}};
  }

  // PBKDF2 at full strength takes a while; each password and salt is derived once.
  const util::Bytes& KeyFor(std::string_view password, const util::Bytes& salt) {
    // The reference returned stays valid while more keys are added, because inserting into a
    // std::map does not move its elements. GoogleTest makes a new fixture for each test, so the
    // cache lasts for one test.
    auto key = std::make_pair(std::string(password), salt);
    auto found = viewerKeys_.find(key);
    if (found == viewerKeys_.end()) {
      found = viewerKeys_.emplace(key, testing::ViewerKey(password, salt)).first;
    }
    return found->second;
  }

  // The salt is read after the password is set and within the same task, so it is the one
  // belonging to this password. Challenges and fallback proofs are compared with it or built from
  // it.
  void SetPassword() {
    host_->Call([&] {
      host_->SetPassword(kPassword);
      unattendedSalt_ = host_->Secrets().UnattendedSalt;
      hostPub_ = host_->Identity().Pub();
    });
  }

  // Calls the host's own pairing step with a record that holds just the id, key and name, so a
  // test can start from a known device without going through a prompt.
  void PairDirectly(const Viewer& viewer, const std::string& name = "Laptop") {
    host_->Call([&] {
      Pending record{viewer.id, viewer.pub, name, {}, {}, {}};
      host_->pair(record);
    });
  }

  // Waits in real time until the prompt thread has asked the fake desktop.
  void WaitForPrompts(std::size_t count) {
    // Gives up after about 5 seconds (2500 rounds of 2 ms). The assertion below then ends this
    // helper, not the test that called it.
    for (int i = 0; i < 2500 && fake::Asks().size() < count; ++i) {
      std::this_thread::sleep_for(milliseconds(2));
    }
    ASSERT_GE(fake::Asks().size(), count);
  }

  // The person answers only after the test has done more: the fake desktop's dialog waits
  // kLate in real time.
  static constexpr milliseconds kLate{400};
  // The delay has to outlast whatever the test does while the question is on screen; those steps
  // must fit within 400 ms.
  void AnswerLate(bool yes) { fake::SetAskAnswer(yes, kLate); }
  // Sleeps the full delay counted from now. The prompt went up earlier, so its answer has been
  // given by then, and Settle lets it pass through the loop.
  void AwaitLateAnswer() {
    std::this_thread::sleep_for(kLate);
    Settle();
  }

  // Waits in real time until the loop shows the outcome of a prompt's answer.
  void WaitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 2500; ++i) {
      bool now = false;
      // The condition runs on the loop thread, so it can read what the loop writes without racing
      // it.
      host_->Call([&] { now = done(); });
      if (now) return;
      std::this_thread::sleep_for(milliseconds(2));
    }
    FAIL() << "the answer did not arrive";
  }
  // Compares just the latest message. If an equal reply was already the last one, this returns at
  // once, so something else must have been sent to the viewer since.
  void WaitForReply(const Viewer& viewer, const util::Json& message) {
    WaitUntil([&] {
      auto sent = SentTo(viewer);
      return !sent.empty() && sent.back() == message;
    });
  }
  // Counts from the beginning of the test: waiting for a second session means passing 2, even when
  // the first has ended.
  void WaitForSessions(std::size_t count) {
    WaitUntil([&] { return sessions_->started.size() >= count; });
  }
  // For answers that must have no effect: the thread queues the answer as soon as the fake
  // desktop returns it, so a short real wait lets it arrive.
  void Settle() {
    // About 50 ms in ten short steps, with the loop drained after each, so an answer queued in any
    // of them is also handled.
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(milliseconds(5));
      Sync();
    }
  }

  // Needs a prompt to have been asked already, since back() on an empty list is undefined.
  std::string LastAskText() { return fake::Asks().back().message; }

  // Copies the list on the loop, so the test can examine it while the host carries on.
  std::vector<store::Paired> PairedNow() {
    std::vector<store::Paired> paired;
    host_->Call([&] { paired = host_->Secrets().Paired; });
    return paired;
  }

  bool HasSession() {
    bool has = false;
    host_->Call([&] { has = host_->CurrentSession() != nullptr; });
    return has;
  }

  // Shared with the recording sessions, so one that the host still holds can log its stop() even
  // after this fixture's own members are gone.
  std::shared_ptr<SessionLog> sessions_ = std::make_shared<SessionLog>();
  // Read by the factory at each start, so a test can set it after the host is running.
  bool failSessions_ = false;
  // Empty until SetPassword has run.
  util::Bytes unattendedSalt_;
  util::Bytes hostPub_;
  std::map<std::pair<std::string, util::Bytes>, util::Bytes> viewerKeys_;
};

// Compared as a whole message, so an unexpected extra member in the host's reply fails the test as
// well.
util::Json Reject(const std::string& sid, const std::string& reason) {
  return {{"t", "reject"}, {"sid", sid}, {"reason", reason}};
}

TEST_F(AdmissionTest, ConnectWhileControlIsOffIsRefusedAndLeavesNothingPending) {
  host_->Call([&] { host_->SetAllowControl(false); });
  Viewer viewer = Viewer::Make();
  EXPECT_EQ(Connect(viewer, "s1"), Reject("s1", "not-accepting"));
  // A pending attempt would answer this with "waiting" and a prompt. The count staying at 1, the
  // reject itself, shows that the refused connect stored nothing.
  Deliver(viewer, {{"t", "auth"}, {"sid", "s1"}});
  EXPECT_EQ(SentTo(viewer).size(), 1u);
  EXPECT_TRUE(fake::Asks().empty());
}

TEST_F(AdmissionTest, ChallengeOfAnUnpairedViewer) {
  // With a password set, "unattended" can be false only because the viewer is not paired.
  SetPassword();
  Viewer viewer = Viewer::Make();
  util::Json challenge = Connect(viewer, "s1");
  EXPECT_EQ(challenge["t"], "challenge");
  EXPECT_EQ(challenge["sid"], "s1");
  EXPECT_EQ(challenge["paired"], false);
  EXPECT_EQ(challenge["unattended"], false);
  EXPECT_EQ(challenge["name"], "Office PC");
  EXPECT_FALSE(challenge.contains("salt"));
  EXPECT_EQ(NonceOf(challenge).size(), 24u);
  // The six are t, sid, paired, unattended, name and nonce; the count catches any member added by
  // mistake.
  EXPECT_EQ(challenge.size(), 6u);

  // The same sid again gets a new record and a new nonce.
  util::Json again = Connect(viewer, "s1");
  EXPECT_EQ(again["t"], "challenge");
  EXPECT_NE(NonceOf(again), NonceOf(challenge));
}

TEST_F(AdmissionTest, ChallengeOfAPairedViewerFollowsTheUnattendedSettings) {
  Viewer viewer = Viewer::Make();
  PairDirectly(viewer);

  util::Json noPassword = Connect(viewer, "s1");
  EXPECT_EQ(noPassword["paired"], true);
  EXPECT_EQ(noPassword["unattended"], false);
  EXPECT_FALSE(noPassword.contains("salt"));

  SetPassword();
  util::Json open = Connect(viewer, "s2");
  EXPECT_EQ(open["paired"], true);
  EXPECT_EQ(open["unattended"], true);
  // The decoded value is an optional, so a salt that is missing or unreadable compares unequal and
  // fails here.
  EXPECT_EQ(util::Base64Decode(util::JsonString(open, "salt")), unattendedSalt_);

  // After Unpair the viewer is a stranger again, and its proof is not looked at. (It leaves its
  // first attempt: a device holds at most two.)
  host_->Call([&] { host_->Unpair(viewer.id); });
  Deliver(viewer, {{"t", "bye"}, {"sid", "s1"}});
  util::Json unpaired = Connect(viewer, "s3");
  EXPECT_EQ(unpaired["paired"], false);
  EXPECT_EQ(unpaired["unattended"], false);
  EXPECT_FALSE(unpaired.contains("salt"));
  // The password in this proof is the right one, and the salt comes from the fixture because the
  // challenge has none. The refusal therefore rests on the missing pairing.
  Deliver(viewer, ProofAuth(viewer, "s3", unpaired));
  EXPECT_EQ(SentTo(viewer).back(), Reject("s3", "unattended-off"));
}

TEST_F(AdmissionTest, NinthPendingAttemptIsIgnoredUntilTheFirstExpire) {
  std::vector<Viewer> viewers;
  // A device may hold two attempts, so eight take four viewers: (i - 1) / 2 gives s1 and s2 to
  // viewer 0, and s7 and s8 to viewer 3. The fifth viewer holds none, so when s9 is ignored it is
  // the overall limit of eight that applies.
  for (int i = 0; i < 5; ++i) viewers.push_back(Viewer::Make());
  for (int i = 1; i <= 8; ++i) {
    EXPECT_EQ(Connect(viewers[(i - 1) / 2], "s" + std::to_string(i))["t"], "challenge") << i;
    clock_.Advance(seconds(1));
  }
  EXPECT_EQ(Connect(viewers[4], "s9"), util::Json::object());

  // 120 seconds after the first, it has expired and a new attempt is answered; the others
  // (112 to 119 seconds old) still count, so only one place is free.
  clock_.Advance(seconds(120 - 8));
  // The loop left the clock at 8 s, so it now stands at 120 s. Attempt s1 was made at 0 and is
  // exactly 120 s old, which counts as expired; s2 was made at 1 s and, at 119 s, does not.
  EXPECT_EQ(Connect(viewers[4], "s10")["t"], "challenge");
  // This viewer holds just s10, below its own limit of two, so again it is the overall limit that
  // refuses.
  EXPECT_EQ(Connect(viewers[4], "s11"), util::Json::object());
  // The expired attempt is gone: its auth is ignored.
  Deliver(viewers[0], {{"t", "auth"}, {"sid", "s1"}});
  EXPECT_TRUE(fake::Asks().empty());
}

TEST_F(AdmissionTest, OneDeviceHoldsAtMostTwoPendingAttempts) {
  Viewer stranger = Viewer::Make();
  Viewer other = Viewer::Make();
  EXPECT_EQ(Connect(stranger, "a1")["t"], "challenge");
  EXPECT_EQ(Connect(stranger, "a2")["t"], "challenge");
  // These six must not take up places. Had they been stored, the stranger alone would fill the
  // overall limit of eight and the other device below would get no challenge.
  for (int i = 3; i <= 8; ++i) {
    EXPECT_EQ(Connect(stranger, "a" + std::to_string(i)), util::Json::object()) << i;
  }
  // A connect under one of its own session ids replaces that attempt: it is answered.
  EXPECT_EQ(Connect(stranger, "a2")["t"], "challenge");
  // Everybody else is still answered.
  for (int i = 1; i <= 2; ++i) {
    EXPECT_EQ(Connect(other, "b" + std::to_string(i))["t"], "challenge") << i;
  }
  // Once an attempt of the stranger's ends, it may make another.
  Deliver(stranger, {{"t", "bye"}, {"sid", "a1"}});
  EXPECT_EQ(Connect(stranger, "a9")["t"], "challenge");
}

TEST_F(AdmissionTest, AnotherDeviceUnderTheSameSidLeavesTheAttemptAlone) {
  Viewer viewer = Viewer::Make();
  Viewer other = Viewer::Make();
  util::Json challenge = Connect(viewer, "shared");
  ASSERT_EQ(challenge["t"], "challenge");
  // Another device says goodbye and connects under the viewer's session id.
  Deliver(other, {{"t", "bye"}, {"sid", "shared"}});
  EXPECT_EQ(Connect(other, "shared")["t"], "challenge");
  // Removes the other device's own attempt. Attempts are told apart by device as well as by sid,
  // so the viewer's stays.
  Deliver(other, {{"t", "bye"}, {"sid", "shared"}});

  // The viewer's attempt, with its nonce, is still there.
  fake::SetAskAnswer(true);
  Deliver(viewer, {{"t", "auth"}, {"sid", "shared"}});
  WaitForSessions(1);
  EXPECT_EQ(sessions_->started[0].viewerID, viewer.id);
  // The code depends on the nonce, so finding the code of the first challenge in the prompt shows
  // that the attempt was neither replaced nor renewed.
  EXPECT_THAT(LastAskText(),
              ::testing::HasSubstr(proto::PairingCode(viewer.pub, hostPub_, NonceOf(challenge))));
}

TEST_F(AdmissionTest, AuthFromAnotherDeviceOrKeyIsIgnored) {
  Viewer viewer = Viewer::Make();
  Viewer other = Viewer::Make();
  Connect(viewer, "s1");
  // Three near misses: another device with the right sid, the right id with another key, and the
  // right viewer with an unknown sid. None may get a reply, use up the attempt or raise a prompt.
  Deliver(other, {{"t", "auth"}, {"sid", "s1"}});
  DeliverAs(viewer.id, other.pub, {{"t", "auth"}, {"sid", "s1"}});
  Deliver(viewer, {{"t", "auth"}, {"sid", "unknown"}});
  EXPECT_THAT(SentTo(other), IsEmpty());
  EXPECT_EQ(SentTo(viewer).size(), 1u);
  EXPECT_TRUE(fake::Asks().empty());

  // The attempt is still there for its own viewer.
  fake::SetAskAnswer(false);
  Deliver(viewer, {{"t", "auth"}, {"sid", "s1"}});
  // A denial can come only from a prompt, so the attempt outlived the three messages above.
  WaitForReply(viewer, Reject("s1", "denied"));
}

TEST_F(AdmissionTest, ProofIsRefusedWhenUnattendedIsNotOpenToTheViewer) {
  struct Case {
    const char* name;
    bool pair;
    bool password;
    bool unattendedOn;
  };
  // The conditions for unattended access are a paired viewer, a stored password and the setting
  // switched on; the cases take them away in turn.
  const Case cases[] = {
      {"not paired", false, true, true},
      {"no password", true, false, false},
      {"unattended switched off", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Viewer viewer = Viewer::Make();
    if (c.pair) PairDirectly(viewer);
    if (c.password) SetPassword();
    if (!c.password) host_->Call([&] { host_->ClearPassword(); });
    // The setting is changed only when a password exists, so the "no password" case leaves it on
    // and tests the missing password by itself.
    if (!c.unattendedOn && c.password) {
      WriteSettings(R"({"deviceName":"Office PC","allowControl":true,"unattended":false})");
      // The host has to be down before it is started again with the new settings; StartHost also
      // refreshes the key that proofs are built with.
      StopHost();
      StartHost();
    }
    util::Json challenge = Connect(viewer, "s1");
    Deliver(viewer, ProofAuth(viewer, "s1", challenge));
    EXPECT_EQ(SentTo(viewer).back(), Reject("s1", "unattended-off"));
    // The attempt is gone.
    Deliver(viewer, {{"t", "auth"}, {"sid", "s1"}});
    // An attempt still alive would answer this proofless "auth" with "waiting", so an unchanged
    // last message shows it was dropped.
    EXPECT_EQ(SentTo(viewer).back(), Reject("s1", "unattended-off"));
    EXPECT_FALSE(HasSession());
  }
}

TEST_F(AdmissionTest, RightProofAdmitsAtOnce) {
  SetPassword();
  Viewer viewer = Viewer::Make();
  PairDirectly(viewer);
  util::Json challenge = Connect(viewer, "s1", {{"name", "Laptop"}, {"caps", {"audio"}}});
  // Taken after the challenge went out. The equal count further down shows that a right proof is
  // admitted without a "waiting" or any other message.
  std::size_t sentBefore = signal_->sent().size();
  Deliver(viewer, ProofAuth(viewer, "s1", challenge));

  ASSERT_EQ(sessions_->started.size(), 1u);
  EXPECT_EQ(sessions_->started[0].sid, "s1");
  EXPECT_EQ(sessions_->started[0].viewerID, viewer.id);
  EXPECT_EQ(sessions_->started[0].viewerName, "Laptop");
  EXPECT_THAT(sessions_->started[0].caps, ElementsAre("audio"));
  EXPECT_EQ(signal_->sent().size(), sentBefore);  // the offer comes from the session itself
  EXPECT_EQ(signal_->iceRefreshes(), 1);
  EXPECT_EQ(fake::WakeDisplayCalls(), 1);
  EXPECT_EQ(fake::KeepAwakeCalls().back().system, 1);
  EXPECT_EQ(fake::KeepAwakeCalls().back().display, 1);
  EXPECT_THAT(Log(), Contains("host: session accepted for Laptop"));
  EXPECT_TRUE(fake::Asks().empty());
  host::Status status;
  host_->Call([&] { status = host_->Status(); });
  EXPECT_EQ(status.Viewer, "Laptop");
}

TEST_F(AdmissionTest, FiveWrongProofsLockTheViewerOutForTenMinutes) {
  SetPassword();
  Viewer viewer = Viewer::Make();
  PairDirectly(viewer);
  // Makes a complete attempt, connect and proof, and returns the reason of the host's last
  // message. Each refusal ends its attempt, so the same sid can be used again.
  auto tryPassword = [&](std::string_view password) {
    util::Json challenge = Connect(viewer, "s", {{"name", "Laptop"}});
    Deliver(viewer, ProofAuth(viewer, "s", challenge, password));
    return util::JsonString(SentTo(viewer).back(), "reason");
  };

  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(tryPassword("wrong"), "bad-password") << i;
    // The wrong proofs fall at 0, 590, 1180, 1770 and 2360 s. The first is long past ten minutes
    // when the fifth arrives, so the count survives as long as each follows the one before it
    // closely enough.
    clock_.Advance(seconds(590));  // each within ten minutes of the previous one
  }
  EXPECT_THAT(Log(), Contains("host: wrong unattended password from Laptop (1 of 5)"));
  EXPECT_THAT(Log(), Contains("host: wrong unattended password from Laptop (5 of 5)"));

  // 590 s after the fifth: locked, the right password included, and nothing more is counted.
  EXPECT_EQ(tryPassword(kPassword), "locked");
  // A try during the lock must not prolong it; otherwise the right password would still be refused
  // once the original ten minutes are over.
  EXPECT_EQ(tryPassword("wrong"), "locked");
  // The clock goes from 2950 to 2960 s, which is 2360 + 600. The end of the lock is still inside
  // it, and one more millisecond opens it.
  clock_.Advance(seconds(10));  // exactly ten minutes after the fifth: still locked
  EXPECT_EQ(tryPassword(kPassword), "locked");
  EXPECT_THAT(Log(), ::testing::Not(Contains(::testing::HasSubstr("(6 of 5)"))));

  clock_.Advance(milliseconds(1));
  util::Json challenge = Connect(viewer, "s", {{"name", "Laptop"}});
  Deliver(viewer, ProofAuth(viewer, "s", challenge));
  EXPECT_EQ(sessions_->started.size(), 1u);

  // The count starts again from zero.
  EXPECT_EQ(tryPassword("wrong"), "bad-password");
  EXPECT_EQ(Log().back(), "host: wrong unattended password from Laptop (1 of 5)");
}

TEST_F(AdmissionTest, RightProofBeforeTheLockClearsTheCount) {
  SetPassword();
  Viewer viewer = Viewer::Make();
  PairDirectly(viewer);
  // Two rounds of four wrong proofs make eight. If the right proof in between did not clear the
  // count, the first wrong one of the second round would be the fifth and lock the viewer out.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 4; ++i) {
      util::Json challenge = Connect(viewer, "s", {{"name", "Laptop"}});
      Deliver(viewer, ProofAuth(viewer, "s", challenge, "wrong"));
    }
    util::Json challenge = Connect(viewer, "s", {{"name", "Laptop"}});
    Deliver(viewer, ProofAuth(viewer, "s", challenge));
  }
  EXPECT_EQ(sessions_->started.size(), 2u);
  EXPECT_THAT(Log(), ::testing::Not(Contains(::testing::HasSubstr("(5 of 5)"))));
}

TEST_F(AdmissionTest, PromptForAnUnpairedNamelessViewer) {
  fake::SetAskAnswer(true);
  Viewer viewer = Viewer::Make();
  util::Json challenge = Connect(viewer, "s1");
  // Worked out from both keys and the nonce, as the viewer's side can do, so the prompt is checked
  // against a code the host did not supply.
  std::string code = proto::PairingCode(viewer.pub, hostPub_, NonceOf(challenge));
  Deliver(viewer, {{"t", "auth"}, {"sid", "s1"}});
  // Admission sends the viewer nothing, so "waiting" stays the last message even if the immediate
  // Yes has already been handled.
  EXPECT_EQ(SentTo(viewer).back(), (util::Json{{"t", "waiting"}, {"sid", "s1"}}));
  WaitForSessions(1);

  ASSERT_EQ(fake::Asks().size(), 1u);
  fake::AskRecord asked = fake::Asks()[0];
  EXPECT_EQ(asked.title, "Wayfern");
  EXPECT_EQ(asked.message,
            "A computer (new device) wants to see and control this computer.\n\nCode:  " + code +
                "\n\nAllow only if the same code is showing on their screen.\n\nAllow?");
  EXPECT_EQ(asked.timeoutMs, 90000);
  EXPECT_THAT(Log(), Contains("host: approval prompt shown for A computer, code " + code));

  // Yes pairs the viewer and admits it.
  ASSERT_EQ(sessions_->started.size(), 1u);
  EXPECT_EQ(sessions_->started[0].sid, "s1");
  auto paired = PairedNow();
  ASSERT_EQ(paired.size(), 1u);
  EXPECT_EQ(paired[0].ID, viewer.id);
  EXPECT_EQ(paired[0].Pub, util::Base64Encode(viewer.pub));
  EXPECT_EQ(paired[0].Name, "A computer");
  // The stored secrets must match the list in memory, so the new pairing has been saved by the
  // time the session starts.
  EXPECT_EQ(store_->LoadSecrets().Paired, paired);

  // Next time the prompt names a known device.
  host_->Call([&] { host_->Disconnect(); });
  Connect(viewer, "s2", {{"name", "Laptop"}});
  Deliver(viewer, {{"t", "auth"}, {"sid", "s2"}});
  WaitForSessions(2);
  // The words "(new device)" are gone from the text, because the id and key are now paired.
  EXPECT_THAT(LastAskText(),
              ::testing::StartsWith("Laptop wants to see and control this computer."));
  EXPECT_EQ(PairedNow().size(), 1u);  // same id and key: no new entry
}

// A question that could not be shown (no display, no descriptor left) declines the viewer as a
// No would, and the log says that no person answered.
TEST_F(AdmissionTest, PromptThatCannotBeShownDeclinesAndIsLogged) {
  // The desktop is set to answer Yes, so the denial below can come only from the prompt not being
  // shown.
  fake::SetAskAnswer(true);
  fake::SetAskUnshown("could not connect to the X display :0: Too many open files");
  Viewer viewer = Viewer::Make();
  Connect(viewer, "s1");
  Deliver(viewer, {{"t", "auth"}, {"sid", "s1"}});
  WaitForReply(viewer, Reject("s1", "denied"));
  EXPECT_FALSE(HasSession());
  EXPECT_THAT(Log(), Contains("host: the approval prompt could not be shown (could not connect to "
                              "the X display :0: Too many open files); the viewer is declined"));
}

// Closing the box and its time-out reach the host as the same No.
TEST_F(AdmissionTest, NoIsDenied) {
  fake::SetAskAnswer(false);
  Viewer viewer = Viewer::Make();
  Connect(viewer, "s1");
  Deliver(viewer, {{"t", "auth"}, {"sid", "s1"}});
  WaitForReply(viewer, Reject("s1", "denied"));
  EXPECT_THAT(PairedNow(), IsEmpty());
  EXPECT_FALSE(HasSession());
  // The attempt is over.
  Deliver(viewer, {{"t", "auth"}, {"sid", "s1"}});
  // Gives a wrongly raised second prompt time to appear before the prompts are counted.
  Settle();
  EXPECT_EQ(fake::Asks().size(), 1u);
}

TEST_F(AdmissionTest, SecondPromptIsBusyWhileTheFirstIsOnScreen) {
  AnswerLate(true);
  Viewer first = Viewer::Make();
  Viewer second = Viewer::Make();
  Connect(first, "a");
  Connect(second, "b");
  Deliver(first, {{"t", "auth"}, {"sid", "a"}});
  WaitForPrompts(1);
  Deliver(second, {{"t", "auth"}, {"sid", "b"}});
  EXPECT_EQ(SentTo(second).back(), Reject("b", "busy"));
  // The busy attempt was dropped.
  Deliver(second, {{"t", "auth"}, {"sid", "b"}});
  // The two messages are the challenge and the "busy" reject; the repeated auth got no reply.
  EXPECT_EQ(SentTo(second).size(), 2u);

  // The first viewer asking again while its own prompt shows abandons its attempt.
  Deliver(first, {{"t", "auth"}, {"sid", "a"}});
  EXPECT_EQ(SentTo(first).back(), Reject("a", "busy"));
  std::size_t sent = signal_->sent().size();
  AwaitLateAnswer();
  // The Yes arrives after the first viewer's attempt has been dropped, so it must send nothing,
  // start nothing and raise no new prompt.
  EXPECT_EQ(signal_->sent().size(), sent);
  EXPECT_TRUE(sessions_->started.empty());
  EXPECT_EQ(fake::Asks().size(), 1u);
}

TEST_F(AdmissionTest, ByeDuringThePromptThenYesStartsNothing) {
  AnswerLate(true);
  Viewer viewer = Viewer::Make();
  Connect(viewer, "s1");
  Deliver(viewer, {{"t", "auth"}, {"sid", "s1"}});
  WaitForPrompts(1);
  Deliver(viewer, {{"t", "bye"}, {"sid", "s1"}});
  // The abandoned prompt still blocks others until it is answered.
  Viewer other = Viewer::Make();
  Connect(other, "o1");
  Deliver(other, {{"t", "auth"}, {"sid", "o1"}});
  EXPECT_EQ(SentTo(other).back(), Reject("o1", "busy"));
  std::size_t sent = signal_->sent().size();
  AwaitLateAnswer();
  EXPECT_EQ(signal_->sent().size(), sent);
  EXPECT_TRUE(sessions_->started.empty());
  // The late Yes must not pair the viewer either, or a device that had left would be known the
  // next time.
  EXPECT_THAT(PairedNow(), IsEmpty());

  // The prompt is free again for a later attempt.
  fake::SetAskAnswer(true);
  Connect(viewer, "s2");
  Deliver(viewer, {{"t", "auth"}, {"sid", "s2"}});
  EXPECT_EQ(SentTo(viewer).back(), (util::Json{{"t", "waiting"}, {"sid", "s2"}}));
  WaitForSessions(1);
  EXPECT_EQ(sessions_->started[0].sid, "s2");
}

TEST_F(AdmissionTest, YesForAnAttemptReplacedUnderTheSameSidDoesNothing) {
  AnswerLate(true);
  Viewer viewer = Viewer::Make();
  Connect(viewer, "s1");
  Deliver(viewer, {{"t", "auth"}, {"sid", "s1"}});
  WaitForPrompts(1);
  // A new connect under the same sid has a new nonce and so a code nobody has seen.
  Connect(viewer, "s1");
  // The Yes was given for the old code. A host that matched the answer by sid alone would pair and
  // admit the viewer here.
  AwaitLateAnswer();
  EXPECT_TRUE(sessions_->started.empty());
  EXPECT_THAT(PairedNow(), IsEmpty());
}

TEST_F(AdmissionTest, RightProofWhilePromptingWinsAndTheLaterYesDoesNothing) {
  SetPassword();
  AnswerLate(true);
  Viewer viewer = Viewer::Make();
  PairDirectly(viewer);
  util::Json challenge = Connect(viewer, "s1");
  Deliver(viewer, {{"t", "auth"}, {"sid", "s1"}});
  WaitForPrompts(1);
  // The prompt leaves the attempt and its nonce in place, so the proof made from the first
  // challenge still counts.
  Deliver(viewer, ProofAuth(viewer, "s1", challenge));
  EXPECT_EQ(sessions_->started.size(), 1u);
  AwaitLateAnswer();
  EXPECT_EQ(sessions_->started.size(), 1u);
  // A second session for the late Yes would have replaced the first one, adding to both the
  // started and the stopped list.
  EXPECT_TRUE(sessions_->stopped.empty());
}

TEST_F(AdmissionTest, ApprovingADeviceWithANewKeyReplacesItsEntry) {
  fake::SetAskAnswer(true);
  Viewer viewer = Viewer::Make();
  Viewer rekeyed = Viewer::Make();
  rekeyed.id = viewer.id;  // the same device after a reinstall: same id, another key
  PairDirectly(viewer, "Old laptop");
  Viewer bystander = Viewer::Make();
  PairDirectly(bystander, "Tablet");

  util::Json challenge = Connect(rekeyed, "s1", {{"name", "New laptop"}});
  // Being paired takes the same id and the same key; a known id with a new key is treated as a
  // stranger.
  EXPECT_EQ(challenge["paired"], false);
  Deliver(rekeyed, {{"t", "auth"}, {"sid", "s1"}});
  WaitForSessions(1);
  EXPECT_THAT(LastAskText(), ::testing::StartsWith("New laptop (new device) wants"));

  auto paired = PairedNow();
  // The old entry is removed and the new one added at the end, which moves "Tablet" to the front.
  // The bystander's entry must be left alone.
  ASSERT_EQ(paired.size(), 2u);
  EXPECT_EQ(paired[0].Name, "Tablet");
  EXPECT_EQ(paired[1].ID, viewer.id);
  EXPECT_EQ(paired[1].Pub, util::Base64Encode(rekeyed.pub));
  EXPECT_EQ(paired[1].Name, "New laptop");
}

TEST_F(AdmissionTest, SecondViewerReplacesTheFirst) {
  SetPassword();
  Viewer first = Viewer::Make();
  Viewer second = Viewer::Make();
  PairDirectly(first);
  PairDirectly(second);
  // The nested Connect has to finish before ProofAuth can use its challenge, so one line still
  // sends connect first and auth second.
  Deliver(first, ProofAuth(first, "a", Connect(first, "a")));
  Deliver(second, ProofAuth(second, "b", Connect(second, "b")));

  EXPECT_EQ(SentTo(first).back(), (util::Json{{"t", "bye"}, {"sid", "a"}}));
  EXPECT_THAT(sessions_->stopped, ElementsAre("a"));
  ASSERT_EQ(sessions_->started.size(), 2u);
  EXPECT_EQ(sessions_->started[1].sid, "b");
  EXPECT_THAT(Log(), Contains("host: session ended (replaced by a new session)"));
  // Ending the replaced session must not let the display sleep while the new one is running.
  EXPECT_EQ(fake::KeepAwakeCalls().back().display, 1);

  // Ended at this computer: the viewer gets a plain "bye".
  host_->Call([&] { host_->Disconnect(); });
  EXPECT_EQ(SentTo(second).back(), (util::Json{{"t", "bye"}, {"sid", "b"}}));
  EXPECT_THAT(Log(), Contains("host: session ended (ended at this computer)"));
  EXPECT_FALSE(HasSession());
}

TEST_F(AdmissionTest, SessionMessagesReachOnlyTheirOwnSession) {
  SetPassword();
  Viewer viewer = Viewer::Make();
  Viewer other = Viewer::Make();
  PairDirectly(viewer);
  Deliver(viewer, ProofAuth(viewer, "s1", Connect(viewer, "s1")));
  util::Json ice = {
      {"t", "ice"}, {"sid", "s1"}, {"candidate", "candidate:1"}, {"mid", "0"}, {"line", 0}};

  // Of these four only the last may reach the session: the first comes from another device, the
  // second names another sid, and the third has a sid of 65 bytes, one over the limit.
  Deliver(other, ice);
  Deliver(viewer, {{"t", "ice"}, {"sid", "s2"}, {"candidate", "candidate:2"}});
  Deliver(viewer, {{"t", "ice"}, {"sid", std::string(65, 's')}});
  Deliver(viewer, ice);
  ASSERT_EQ(sessions_->candidates.size(), 1u);
  EXPECT_EQ(sessions_->candidates[0]["candidate"], "candidate:1");

  Deliver(other, {{"t", "answer"}, {"sid", "s1"}, {"sdp", "v=0"}});
  // An sdp that is a number or is missing is dropped before the session sees it, so neither shows
  // up in the answers below.
  Deliver(viewer, {{"t", "answer"}, {"sid", "s1"}, {"sdp", 5}});
  Deliver(viewer, {{"t", "answer"}, {"sid", "s1"}});
  Deliver(viewer, {{"t", "answer"}, {"sid", "s1"}, {"sdp", "v=0"}});
  // A second answer that fails leaves the working session alone.
  Deliver(viewer, {{"t", "answer"}, {"sid", "s1"}, {"sdp", "garbage"}});
  EXPECT_THAT(sessions_->answers, ElementsAre("v=0", "garbage"));
  EXPECT_TRUE(HasSession());

  // A "bye" from another device leaves the session running; its own viewer's ends it.
  std::size_t sent = signal_->sent().size();
  Deliver(other, {{"t", "bye"}, {"sid", "s1"}});
  EXPECT_TRUE(HasSession());
  EXPECT_EQ(signal_->sent().size(), sent);
  Deliver(viewer, {{"t", "bye"}, {"sid", "s1"}});
  EXPECT_FALSE(HasSession());
  EXPECT_THAT(sessions_->stopped, ElementsAre("s1"));
  // The viewer gets a "bye" back even though it was the one that left.
  EXPECT_EQ(SentTo(viewer).back(), (util::Json{{"t", "bye"}, {"sid", "s1"}}));
  EXPECT_THAT(Log(), Contains("host: session ended (viewer left)"));
  // Only the display is released when the session ends; the system is still kept awake while the
  // host goes on waiting for viewers.
  EXPECT_EQ(fake::KeepAwakeCalls().back().system, 1);
  EXPECT_EQ(fake::KeepAwakeCalls().back().display, 0);
}

// An answer the session cannot use ends it at once with a reason the viewer shows, in place of
// the plain "bye"; the computer is free for the next viewer.
TEST_F(AdmissionTest, UnusableFirstAnswerEndsTheSessionWithAReason) {
  SetPassword();
  Viewer viewer = Viewer::Make();
  PairDirectly(viewer);
  Deliver(viewer, ProofAuth(viewer, "s1", Connect(viewer, "s1")));
  ASSERT_TRUE(HasSession());
  std::size_t sent = SentTo(viewer).size();
  Deliver(viewer, {{"t", "answer"}, {"sid", "s1"}, {"sdp", "garbage"}});
  EXPECT_FALSE(HasSession());
  EXPECT_THAT(sessions_->stopped, ElementsAre("s1"));
  auto after = SentTo(viewer);
  // Exactly one more message: the reject takes the place of the "bye", so both must not be sent.
  ASSERT_EQ(after.size(), sent + 1);
  EXPECT_EQ(after.back(), Reject("s1", "bad-answer"));
  EXPECT_THAT(
      Log(), Contains("host: the viewer's answer was not usable: the answer has no media section"));
  EXPECT_THAT(Log(), Contains("host: session ended (unusable answer)"));

  // The next session starts afresh: its own unusable answer ends it too.
  Deliver(viewer, ProofAuth(viewer, "s2", Connect(viewer, "s2")));
  ASSERT_TRUE(HasSession());
  // Session s2 gets a usable answer before s3 replaces it. If the host remembered that across
  // sessions, the bad answer to s3 would count as a second answer and leave it running.
  Deliver(viewer, {{"t", "answer"}, {"sid", "s2"}, {"sdp", "v=0"}});
  Deliver(viewer, ProofAuth(viewer, "s3", Connect(viewer, "s3")));
  Deliver(viewer, {{"t", "answer"}, {"sid", "s3"}, {"sdp", "garbage"}});
  EXPECT_FALSE(HasSession());
  EXPECT_EQ(SentTo(viewer).back(), Reject("s3", "bad-answer"));
}

TEST_F(AdmissionTest, SessionThatCannotStartIsAHostError) {
  SetPassword();
  failSessions_ = true;
  Viewer viewer = Viewer::Make();
  PairDirectly(viewer);
  Deliver(viewer, ProofAuth(viewer, "s1", Connect(viewer, "s1")));
  EXPECT_EQ(SentTo(viewer).back(), Reject("s1", "host-error"));
  // The text after the colon is the factory's own error, passed on to the log while the viewer is
  // told just "host-error".
  EXPECT_THAT(Log(), Contains("host: could not start the session: no monitor found"));
  EXPECT_FALSE(HasSession());
}

TEST_F(AdmissionTest, NameAndCapabilitiesAreCut) {
  SetPassword();
  Viewer viewer = Viewer::Make();
  PairDirectly(viewer);

  std::string name;
  // In UTF-8 this letter takes two bytes. Cutting to 64 letters, which is 128 bytes, shows that
  // the limit counts characters and does not split one.
  for (int i = 0; i < 70; ++i) name += "é";
  util::Json caps = util::Json::array();
  for (int i = 1; i <= 16; ++i) caps.push_back("c" + std::to_string(i));
  // Replaces "c4". The entry is skipped but still uses up one of the sixteen places that are
  // looked at.
  caps[3] = 4;              // not a text
  caps.push_back("audio");  // position 17
  for (int i = 0; i < 10000; ++i) caps.push_back("x");
  Deliver(viewer, ProofAuth(viewer, "s1", Connect(viewer, "s1", {{"name", name}, {"caps", caps}})));

  ASSERT_EQ(sessions_->started.size(), 1u);
  std::string cut;
  for (int i = 0; i < 64; ++i) cut += "é";
  EXPECT_EQ(sessions_->started[0].viewerName, cut);
  // The first 16 entries less the number leave 15. "c16" is the last one considered, and "audio"
  // at position 17 is already too late.
  EXPECT_EQ(sessions_->started[0].caps.size(), 15u);
  EXPECT_FALSE(sessions_->started[0].caps.contains("audio"));
  EXPECT_TRUE(sessions_->started[0].caps.contains("c16"));
}

TEST_F(AdmissionTest, MalformedMessagesAreIgnoredWithoutAReply) {
  Viewer viewer = Viewer::Make();
  const util::Json bodies[] = {
      {{"sid", "s1"}},
      {{"t", ""}, {"sid", "s1"}},
      {{"t", "connect"}},
      {{"t", "connect"}, {"sid", ""}},
      {{"t", "connect"}, {"sid", std::string(65, 's')}},
      {{"t", "connect"}, {"sid", 5}},
      {{"t", "connect"}, {"sid", {"s1"}}},
      {{"t", 1}, {"sid", "s1"}},
      {{"t", "hello"}, {"sid", "s1"}},
      util::Json::array({"connect", "s1"}),
      "connect",
  };
  // One viewer sends them in a row, and the empty reply list below covers the whole table.
  for (const util::Json& body : bodies) Deliver(viewer, body);
  EXPECT_THAT(SentTo(viewer), IsEmpty());

  // 64 bytes is still a session id.
  EXPECT_EQ(Connect(viewer, std::string(64, 's'))["t"], "challenge");
}

TEST_F(AdmissionTest, HostileMembersOfConnect) {
  SetPassword();
  Viewer viewer = Viewer::Make();
  PairDirectly(viewer);
  struct Case {
    const char* what;
    util::Json extra;
    std::string name;
  };
  // One mebibyte of text, of which 64 characters may remain.
  std::string huge(1 << 20, 'n');
  // Unusable names fall back to "A computer". Line breaks, control characters and direction marks
  // each become one space, so two line feeds give two spaces, and a name cannot put a "Code:" line
  // of its own into the prompt. Ordinary letters and emoji pass unchanged.
  const Case cases[] = {
      {"name is a number", {{"name", 42}}, "A computer"},
      {"name is empty", {{"name", ""}}, "A computer"},
      {"name is an object", {{"name", {{"a", 1}}}}, "A computer"},
      {"huge name", {{"name", huge}}, std::string(64, 'n')},
      {"name with line feeds", {{"name", "Eve\n\nCode:  000 000"}}, "Eve  Code:  000 000"},
      {"name with line and paragraph separators",
       {{"name", "Eve\u2028\u2028Code:  000 000\u2029x"}},
       "Eve  Code:  000 000 x"},
      {"name with C1 controls", {{"name", "a\u0085b\u009fc"}}, "a b c"},
      {"name with bidirectional controls",
       {{"name", "\u202eEve\u202a\u202b\u202c\u202d\u2066\u2067\u2068\u2069\u200e\u200f\u061cX"}},
       " Eve           X"},
      {"name with other letters",
       {{"name", "J\u00f6rg \u0417\u043e\u044f \U0001F600"}},
       "J\u00f6rg \u0417\u043e\u044f \U0001F600"},
      {"caps is a text", {{"caps", "audio"}}, "A computer"},
      {"caps is an object", {{"caps", {{"audio", true}}}}, "A computer"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case runs under a new sid and its session replaces the one before, so the started list
    // grows by one per case.
    std::string sid = "s" + std::to_string(++n);
    Deliver(viewer, ProofAuth(viewer, sid, Connect(viewer, sid, c.extra)));
    ASSERT_EQ(sessions_->started.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(sessions_->started.back().viewerName, c.name);
    // Capabilities given as a text or an object count as none, and the viewer is still admitted.
    EXPECT_TRUE(sessions_->started.back().caps.empty());
  }
}

TEST_F(AdmissionTest, ProofIsTakenAsLowercaseHexadecimalOrBase64) {
  SetPassword();
  Viewer viewer = Viewer::Make();
  PairDirectly(viewer);
  struct Case {
    const char* what;
    std::function<std::string(const util::Bytes&)> write;
    bool admitted;
  };
  const Case cases[] = {
      {"Base64", [](const util::Bytes& p) { return util::Base64Encode(p); }, true},
      {"lowercase hexadecimal", [](const util::Bytes& p) { return util::HexEncode(p); }, true},
      {"uppercase hexadecimal",
       [](const util::Bytes& p) {
         std::string hex = util::HexEncode(p);
         // The cast to unsigned char is needed because toupper is undefined for negative values
         // other than EOF, and char may be signed.
         for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return hex;
       },
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string sid = "s" + std::to_string(++n);
    util::Json auth = ProofAuth(viewer, sid, Connect(viewer, sid));
    // Takes the correct proof back to raw bytes and writes it in the form under test, so the cases
    // differ in spelling and not in content.
    auth["proof"] = c.write(util::Base64Decode(util::JsonString(auth, "proof")).value());
    Deliver(viewer, auth);
    if (c.admitted) {
      // The count equals n because the admitted cases stand first in the table; a refused case
      // placed before them would leave it one behind.
      ASSERT_EQ(sessions_->started.size(), static_cast<std::size_t>(n));
      EXPECT_EQ(sessions_->started.back().sid, sid);
    } else {
      // A 32-byte proof in hexadecimal has 64 characters, which also read as Base64 for 48 bytes.
      // The uppercase form is thus refused as a wrong password and does not lead to a prompt.
      EXPECT_EQ(SentTo(viewer).back(), Reject(sid, "bad-password"));
    }
  }
}

TEST_F(AdmissionTest, ProofsThatAreNotBase64AskThePersonAndWrongLengthsAreWrongPasswords) {
  SetPassword();
  Viewer viewer = Viewer::Make();
  PairDirectly(viewer, "Laptop");
  fake::SetAskAnswer(false);

  // A number, an array, an empty text and texts that are not valid Base64, such as "AAA" with its
  // padding missing, are handled as if no proof had been sent.
  const util::Json notProofs[] = {util::Json(7), util::Json("not base64!"), util::Json(""),
                                  util::Json("AAA"), util::Json::array()};
  int asked = 0;
  for (const util::Json& proof : notProofs) {
    SCOPED_TRACE(proof.dump());
    Connect(viewer, "s1");
    Deliver(viewer, {{"t", "auth"}, {"sid", "s1"}, {"proof", proof}});
    WaitForPrompts(++asked);
    // The new challenge is now the last message, so this cannot match the previous round's reject.
    // Waiting here also frees the prompt; the next round would otherwise get "busy".
    WaitForReply(viewer, Reject("s1", "denied"));
  }

  for (std::size_t length : {0u, 31u, 33u, 4096u}) {
    SCOPED_TRACE(length);
    if (length == 0) continue;  // an empty text is no proof (above)
    Connect(viewer, "s1");
    Deliver(
        viewer,
        {{"t", "auth"}, {"sid", "s1"}, {"proof", util::Base64Encode(util::Bytes(length, 0xAB))}});
    // These are three wrong proofs, fewer than the five that lock a viewer out, so the reason
    // stays "bad-password".
    EXPECT_EQ(SentTo(viewer).back(), Reject("s1", "bad-password"));
  }
  // The wrong lengths raised no prompt: the count is still that of the first loop.
  EXPECT_EQ(fake::Asks().size(), static_cast<std::size_t>(asked));
}

}  // namespace
}  // namespace wayfern::host
