// Session set-up and teardown, the link state, and the video and sound threads, on the fake
// native backend with a recording peer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/video.h"
#include "session/session.h"
#include "tests/session_logic/session_fixture.h"

namespace wayfern::host {
namespace {

namespace fake = wayfern::fake;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::Monitor;
using testing::PeerScript;
using testing::WaitFor;

class SessionTest : public testing::SessionFixture {};

// The software-encoder latch lasts for the process; ctest runs every test in a process of its
// own, a whole-binary run skips what the latch of an earlier test would change.
#define NEEDS_NO_LATCH() \
  if (SoftwareEncoderLatched()) GTEST_SKIP() << "the software-encoder latch is already set"

// A picture of the fake encoder: an IDR slice with its parameter sets.
util::Bytes Picture(std::uint8_t tag) {
  return {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 0, 1, 0x65, tag};
}

TEST_F(SessionTest, ShowsOneDisplayUnlessTheViewerAsksForUpToThree) {
  struct Case {
    std::set<std::string> caps;
    int monitors;
    std::vector<std::string> tracks;
  };
  const std::vector<Case> cases = {
      {{}, 3, {"screen"}},
      {{"displays"}, 1, {"screen"}},
      {{"displays", "audio"}, 2, {"screen", "screen1"}},
      {{"displays"}, 4, {"screen", "screen1", "screen2"}},
  };
  StartSessions();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.monitors);
    fake::Reset();
    signal_->ClearSent();
    // The primary is in the middle: it comes first, then the others from the left.
    std::vector<wf_display> monitors;
    for (int i = 0; i < c.monitors; ++i) monitors.push_back(Monitor(1920 * i, 1920, 1080, i == 1));
    fake::SetDisplays(monitors);
    Admit(c.caps);
    ASSERT_TRUE(WaitOffer());
    EXPECT_THAT(peerLog_->tracks, ElementsAreArray(c.tracks));
    EXPECT_EQ(peerLog_->audioChannel, c.caps.contains("audio"));
    auto offer = SentToViewer("offer");
    ASSERT_EQ(offer.size(), 1u);
    EXPECT_EQ(offer[0]["sid"], "s1");
    EXPECT_EQ(offer[0]["sdp"], "v=0 fake offer");
    std::set<int> opened;
    for (const auto& video : fake::Videos()) opened.insert(video.display.x);
    std::set<int> expected;
    std::vector<int> order = {1920, 0, 3840, 5760};
    for (std::size_t i = 0; i < c.tracks.size(); ++i)
      expected.insert(c.monitors == 1 ? 0 : order[i]);
    EXPECT_EQ(opened, expected);
    EndSession();
  }
}

TEST_F(SessionTest, AFailedLaterDisplayStaysInTheOfferWithoutVideo) {
  fake::SetDisplays({Monitor(0, 1920, 1080, true), Monitor(1920, 1280, 1024)});
  fake::ScriptVideo({.x = 1920, .openError = "the monitor went dark"});
  fake::ScriptVideo({.x = 1920, .openError = "the monitor went dark"});
  Begin({"displays"});
  ASSERT_TRUE(WaitOffer());
  EXPECT_THAT(peerLog_->tracks, ElementsAre("screen", "screen1"));
  EXPECT_TRUE(Logged("host: capture of display 2 failed: the monitor went dark"));
  EXPECT_TRUE(Logged("host: display 1 is 1920x1080, fake H.264 encoder"));
  EXPECT_TRUE(Logged("host: showing 1 display(s)"));
  EXPECT_TRUE(HasSession());

  // "info" counts only the display that opened.
  OpenControl();
  auto info = peerLog_->Sent("info");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0]["displays"], 1);
  EXPECT_EQ(info[0]["w"], 1920);
  EXPECT_EQ(info[0]["h"], 1080);
  EXPECT_EQ(info[0]["name"], "test-pc");
  EXPECT_EQ(info[0]["canControl"], true);
  EXPECT_EQ(info[0]["os"], "linux");  // what the platform is; the Windows build says "windows"
}

TEST_F(SessionTest, AFirstDisplayThatCannotBeCapturedOrAnOfferThatFailsRejectsTheViewer) {
  struct Case {
    bool captureFails;
    std::string reason;
    std::string ended;
  };
  for (const Case& c : {Case{true, "capture-failed", "screen capture failed"},
                        Case{false, "host-error", "could not start the link"}}) {
    SCOPED_TRACE(c.reason);
    fake::Reset();
    if (c.captureFails) {
      fake::ScriptVideo({.openError = "no H.264 encoder could be started"});
      fake::ScriptVideo({.openError = "no H.264 encoder could be started"});
    }
    PeerScript script;
    if (!c.captureFails) script.offerError = "no codecs";
    StartSessions(script);
    Admit({"audio"});
    ASSERT_TRUE(WaitOffer());
    EXPECT_TRUE(SentToViewer("offer").empty());
    auto reject = SentToViewer("reject");
    ASSERT_EQ(reject.size(), 1u);
    EXPECT_EQ(reject[0]["reason"], c.reason);
    EXPECT_EQ(reject[0]["sid"], "s1");
    EXPECT_TRUE(Logged("host: session ended (" + c.ended + ")"));
    EXPECT_FALSE(HasSession());
    if (!c.captureFails) {
      EXPECT_TRUE(Logged("host: could not make the offer: no codecs"));
    }
    StopHost();
    signal_ = nullptr;
  }
}

TEST_F(SessionTest, TrackOrSoundChannelFailures) {
  // A track that cannot be added fails the start: "host-error", and the peer is closed.
  StartSessions({.failTrack = 0});
  Admit();
  EXPECT_FALSE(HasSession());
  EXPECT_EQ(SentToViewer("reject").at(0)["reason"], "host-error");
  EXPECT_TRUE(Logged("host: could not start the session: no more tracks"));
  EXPECT_EQ(peerLog_->closes, 1);
  StopHost();

  // Without a sound channel the session goes on, without sound.
  StartSessions({.audioError = "no channel"});
  Admit({"audio"});
  ASSERT_TRUE(WaitOffer());
  EXPECT_TRUE(HasSession());
  EXPECT_TRUE(Logged("host: no sound channel: no channel"));
  EXPECT_TRUE(Logged("host: showing 1 display(s)"));
}

TEST_F(SessionTest, CandidatesRelayBothWaysAndTheAnswerReachesThePeer) {
  Begin();
  ASSERT_TRUE(WaitOffer());
  peer_->OnLocalCandidate(
      {{"candidate", "candidate:1 1 udp 1 127.0.0.1 5000 typ host"}, {"mid", "0"}, {"line", 0}});
  Sync();
  auto ice = SentToViewer("ice");
  ASSERT_EQ(ice.size(), 1u);
  EXPECT_EQ(ice[0]["sid"], "s1");
  EXPECT_EQ(ice[0]["mid"], "0");

  // Through the host's routing, which checks the sender and the session id.
  auto pub = util::Bytes{};
  signal_->Deliver(kViewer, pub, {{"t", "ice"}, {"sid", "s1"}, {"candidate", "candidate:2"}});
  signal_->Deliver("feedfeedfeedfeed", pub, {{"t", "ice"}, {"sid", "s1"}, {"candidate", "x"}});
  signal_->Deliver(kViewer, pub, {{"t", "ice"}, {"sid", "s2"}, {"candidate", "y"}});
  signal_->Deliver(kViewer, pub, {{"t", "answer"}, {"sid", "s1"}, {"sdp", 7}});
  signal_->Deliver(kViewer, pub, {{"t", "answer"}, {"sid", "s1"}, {"sdp", "v=0 answer"}});
  Sync();
  ASSERT_EQ(peerLog_->candidates.size(), 1u);
  EXPECT_EQ(peerLog_->candidates[0]["candidate"], "candidate:2");
  EXPECT_THAT(peerLog_->answers, ElementsAre("v=0 answer"));
}

TEST_F(SessionTest, LinkStates) {
  Begin();
  ASSERT_TRUE(WaitOffer());
  Connect();
  EXPECT_TRUE(Logged("host: link connected"));

  // "disconnected" arms the drop timer; "connected" within 20 seconds clears it.
  Report("disconnected");
  clock_.Advance(seconds(19));
  Tick();
  Report("connected");
  clock_.Advance(seconds(5));
  Tick();
  EXPECT_TRUE(HasSession());

  // Without the reconnection the session ends at the first tick after the 20 seconds.
  Report("disconnected");
  clock_.Advance(seconds(20));
  Tick();
  EXPECT_TRUE(HasSession());
  clock_.Advance(milliseconds(1));
  Tick();
  EXPECT_FALSE(HasSession());
  EXPECT_TRUE(Logged("host: session ended (connection lost)"));
  EXPECT_EQ(SentToViewer("bye").size(), 1u);

  for (std::string state : {"failed", "closed"}) {
    SCOPED_TRACE(state);
    Admit();
    ASSERT_TRUE(HasSession());
    Report(state);
    EXPECT_FALSE(HasSession());
  }
}

TEST_F(SessionTest, CallbacksOfAnEndedSessionDoNothing) {
  Begin();
  ASSERT_TRUE(WaitOffer());
  // The first peer's callbacks as the stack holds them; the peer itself is gone with its session.
  auto lateState = peer_->OnState;
  auto lateCandidate = peer_->OnLocalCandidate;
  auto lateControl = peer_->OnControl;
  Admit({}, "s2");  // replaces the first session
  ASSERT_TRUE(WaitOffer());
  EXPECT_TRUE(Logged("host: session ended (replaced by a new session)"));
  signal_->ClearSent();
  lateState("failed");
  lateCandidate({{"candidate", "candidate:9"}, {"mid", ""}, {"line", 0}});
  lateControl({{"t", "ping"}});
  Sync();
  EXPECT_TRUE(HasSession());
  EXPECT_TRUE(SentToViewer("ice").empty());
}

TEST_F(SessionTest, StopEndsEveryThreadAndIsSafeTwice) {
  Begin({"audio"});
  ASSERT_TRUE(WaitOffer());
  Connect();
  host_->Call([&] {
    Session* session = host_->CurrentSession();
    session->stop();
    session->stop();
  });
  auto videos = fake::Videos();
  ASSERT_EQ(videos.size(), 1u);
  EXPECT_EQ(videos[0].closes, 1);
  EXPECT_EQ(peerLog_->closes, 1);
  for (const auto& audio : fake::Audios()) EXPECT_EQ(audio.closes, 1);
}

TEST_F(SessionTest, VideoOpeningsFollowTheSettingsAndTheSoftwareLatch) {
  NEEDS_NO_LATCH();
  WriteSettings(R"({"maxLongSide": 1280})");
  fake::SetDisplays({Monitor(0, 1920, 1080, true), Monitor(1920), Monitor(3840)});
  // The first display's hardware encoder fails: it moves to the software encoder, and so does
  // every later opening in this process.
  fake::ScriptVideo({.x = 0, .openError = "no hardware encoder"});
  StartSessions();
  Admit({"displays"});
  ASSERT_TRUE(WaitOffer());
  EXPECT_TRUE(Logged("host: display 1: no hardware encoder; trying the software encoder"));
  EXPECT_TRUE(SoftwareEncoderLatched());
  EndSession();
  // The displays open at the same time: the others may have seen the latch already.
  const std::size_t firstSession = fake::Videos().size();
  EXPECT_GE(firstSession, 4u);
  EXPECT_LE(firstSession, 6u);
  Admit({"displays"});
  ASSERT_TRUE(WaitOffer());

  auto videos = fake::Videos();
  ASSERT_EQ(videos.size(), firstSession + 3);
  int hardware = 0;
  for (std::size_t i = 0; i < videos.size(); ++i) {
    const auto& video = videos[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(video.maxLongSide, 1280);
    EXPECT_EQ(video.bitrate, 6000000);  // 18 Mbit/s over three displays
    EXPECT_EQ(video.fps, video.softwareOnly ? 30 : 60);
    hardware += !video.softwareOnly;
    if (i >= firstSession) {
      EXPECT_EQ(video.softwareOnly, 1);  // the second session
    }
  }
  // The first display's failed one, and the others' when they opened before the latch.
  EXPECT_GE(hardware, 1);
  EXPECT_LE(hardware, 3);
}

TEST_F(SessionTest, FramesFlowOnlyWhileConnectedAndStartWithAKeyFrame) {
  fake::ScriptVideo(
      {.steps = {fake::VideoStep::Picture(Picture(1), true), fake::VideoStep::Nothing(),
                 fake::VideoStep::Picture(Picture(2), false)}});
  Begin();
  ASSERT_TRUE(WaitOffer());
  clock_.Advance(milliseconds(100));
  EXPECT_EQ(fake::Videos()[0].nextCalls, 0);  // nothing pulled before the link is up

  Connect();
  ASSERT_TRUE(WaitFor([&] {
    clock_.Advance(milliseconds(5));
    return peerLog_->Writes(0) == 2;
  }));
  auto video = fake::Videos()[0];
  EXPECT_GE(video.forceKeys, 1);
  EXPECT_EQ(peerLog_->writes[0][0], Picture(1));
}

// Runs the connected session's threads until the condition holds, 5 ms of fake time a turn.
#define RUN_BY(step, condition) \
  ASSERT_TRUE(WaitFor([&] {     \
    clock_.Advance(step);       \
    return (condition);         \
  })) << #condition
#define RUN_UNTIL(condition) RUN_BY(milliseconds(5), condition)

TEST_F(SessionTest, ASourceThatEndsOrResizesEndsTheSession) {
  NEEDS_NO_LATCH();
  struct Case {
    std::string settings;
    fake::VideoStep step;
    std::string ended;
  };
  const std::vector<Case> cases = {
      {"{}", fake::VideoStep::Resized(), "the monitor changed size"},
      {R"({"softwareVideo": true})", fake::VideoStep::Failure("capture lost"),
       "screen capture stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ended);
    fake::Reset();
    WriteSettings(c.settings);
    fake::ScriptVideo({.steps = {c.step}});
    Begin();
    ASSERT_TRUE(WaitOffer());
    Connect();
    RUN_UNTIL(!HasSession());
    EXPECT_TRUE(Logged("host: session ended (" + c.ended + ")"));
    EXPECT_FALSE(SoftwareEncoderLatched());
    EXPECT_EQ(fake::Videos().size(), 1u);  // not reopened
    EXPECT_EQ(fake::Videos()[0].closes, 1);
    StopHost();
  }
  EXPECT_TRUE(Logged("host: display 1: capture lost"));
}

TEST_F(SessionTest, AFailingHardwareEncoderMovesToSoftwareAtTheSameSize) {
  NEEDS_NO_LATCH();
  fake::ScriptVideo({.steps = {fake::VideoStep::Failure("the encoder stalled")}});
  fake::ScriptVideo({.steps = {fake::VideoStep::Picture(Picture(3), true),
                               fake::VideoStep::Failure("capture lost")},
                     .encoder = "x264 (software)"});
  Begin();
  ASSERT_TRUE(WaitOffer());
  Connect();
  RUN_UNTIL(!HasSession());
  EXPECT_TRUE(Logged("host: display 1: the encoder stalled"));
  EXPECT_TRUE(Logged("host: display 1 now on x264 (software)"));
  EXPECT_EQ(peerLog_->Writes(0), 1u);  // the software source went on streaming
  // ...until it failed too: no further fallback.
  EXPECT_TRUE(Logged("host: display 1: capture lost"));
  EXPECT_TRUE(Logged("host: session ended (screen capture stopped)"));
  auto videos = fake::Videos();
  ASSERT_EQ(videos.size(), 2u);
  EXPECT_EQ(videos[1].softwareOnly, 1);
  EXPECT_EQ(videos[1].fps, 30);
  EXPECT_EQ(videos[1].maxLongSide, 1920);
  EXPECT_EQ(videos[0].closes, 1);
  EXPECT_EQ(videos[1].closes, 1);
  // The software source draws the pointer again, as any new source does: nothing to tell it.
  EXPECT_TRUE(videos[1].showCursor.empty());
}

TEST_F(SessionTest, ASoftwareEncoderAtAnotherSizeEndsTheSession) {
  NEEDS_NO_LATCH();
  fake::ScriptVideo({.steps = {fake::VideoStep::Failure("the encoder stalled")}});
  fake::ScriptVideo({.width = 1280, .height = 720});
  Begin();
  ASSERT_TRUE(WaitOffer());
  Connect();
  RUN_UNTIL(!HasSession());
  EXPECT_TRUE(Logged("host: session ended (switching to the software encoder)"));
  EXPECT_EQ(fake::Videos()[1].closes, 1);
}

TEST_F(SessionTest, ViewerKeyRequestsAndReconnectionsForceKeyFrames) {
  Begin();
  ASSERT_TRUE(WaitOffer());
  Connect();
  RUN_UNTIL(fake::Videos()[0].forceKeys == 1);  // every connection starts with a key frame
  // Requests that arrive before the next frame make one key frame.
  peer_->Track(0).OnKeyframeNeeded();
  peer_->Track(0).OnKeyframeNeeded();
  int calls = fake::Videos()[0].nextCalls;
  RUN_UNTIL(fake::Videos()[0].nextCalls > calls + 2);
  EXPECT_EQ(fake::Videos()[0].forceKeys, 2);
  Report("disconnected");
  Connect();
  RUN_UNTIL(fake::Videos()[0].forceKeys == 3);
}

TEST_F(SessionTest, AFrameThatCouldNotBeWrittenIsFollowedByAKeyFrame) {
  fake::ScriptVideo({.steps = {fake::VideoStep::Picture(Picture(1), true),
                               fake::VideoStep::Picture(Picture(2), false)}});
  Begin();
  ASSERT_TRUE(WaitOffer());
  peer_->Track(0).failWrites = 1;
  Connect();
  RUN_UNTIL(peerLog_->Writes(0) == 1);
  EXPECT_EQ(peerLog_->writes[0][0], Picture(2));
  RUN_UNTIL(fake::Videos()[0].forceKeys == 2);  // the connection's and the failed frame's
}

TEST_F(SessionTest, TheEncoderGetsANewBitrateOnlyWhenItMovesByMoreThanFivePercent) {
  fake::SetDisplays({Monitor(0, 1920, 1080, true), Monitor(1920)});
  Begin({"displays"});
  ASSERT_TRUE(WaitOffer());
  auto videos = fake::Videos();
  ASSERT_EQ(videos.size(), 2u);
  EXPECT_EQ(videos[0].bitrate, 6000000);  // 12 Mbit/s over two displays
  Connect();
  RUN_UNTIL(fake::Videos()[0].nextCalls > 2 && fake::Videos()[1].nextCalls > 2);
  EXPECT_TRUE(fake::Videos()[0].bitrates.empty());
}

TEST_F(SessionTest, SoundIsCutInto20msPacketsWithACounterAndSilenceKeepsTheCadence) {
  std::vector<float> tenMs(960, 0.25f);  // 480 stereo frames
  fake::ScriptAudio({.steps = {{tenMs}, {tenMs}}});
  Begin({"audio"});
  ASSERT_TRUE(WaitOffer());
  clock_.Advance(seconds(1));
  EXPECT_TRUE(fake::Audios().empty());  // not opened before the link is up
  Connect();
  RUN_UNTIL(peerLog_->Audio().size() == 1);
  EXPECT_TRUE(Logged("host: sound capture started"));
  auto first = peerLog_->Audio()[0];
  ASSERT_GT(first.size(), 4u);
  EXPECT_EQ(util::Bytes(first.begin(), first.begin() + 4), (util::Bytes{0, 0, 0, 1}));
  EXPECT_LE(first.size(), 4u + 1500u);

  // Nothing plays: after 60 ms without data a silent packet about every 20 ms.
  // The host's ticker, the video thread and the sound thread.
  constexpr std::size_t kSleepers = 3;
  for (int i = 0; i < 50; ++i) {
    clock_.Advance(milliseconds(10));
    ASSERT_TRUE(clock_.WaitForSleepers(kSleepers));
  }
  auto packets = peerLog_->Audio();
  EXPECT_GE(packets.size(), 1u + 21u);
  EXPECT_LE(packets.size(), 1u + 23u);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    std::uint32_t counter =
        packets[i][0] << 24 | packets[i][1] << 16 | packets[i][2] << 8 | packets[i][3];
    EXPECT_EQ(counter, i + 1);
  }
}

TEST_F(SessionTest, AMissingSoundDeviceIsRetriedEveryTwoSecondsAndToldOnce) {
  fake::ScriptAudio({.openError = "this PC has no sound output (no sound server)"});
  fake::ScriptAudio({.openError = "this PC has no sound output (no sound server)"});
  fake::ScriptAudio({.steps = {{std::vector<float>(1920, 0.5f)}, {.error = "device removed"}}});
  Begin({"audio"});
  ASSERT_TRUE(WaitOffer());
  Connect();
  RUN_UNTIL(fake::Audios().size() == 1);
  constexpr std::size_t kSleepers = 3;
  clock_.Advance(milliseconds(1990));
  ASSERT_TRUE(clock_.WaitForSleepers(kSleepers));
  EXPECT_EQ(fake::Audios().size(), 1u);
  RUN_BY(milliseconds(50), fake::Audios().size() == 2);
  RUN_BY(milliseconds(50), fake::Audios().size() == 3);
  RUN_UNTIL(peerLog_->Audio().size() == 1);
  RUN_UNTIL(Logged("host: sound: device removed; reopening"));
  auto log = Log();
  EXPECT_EQ(std::count(log.begin(), log.end(),
                       "host: no sound: this PC has no sound output (no sound server)"),
            1);
  EXPECT_TRUE(Logged("host: sound capture started"));
  RUN_BY(milliseconds(50), fake::Audios().size() == 4);  // a second later
  EXPECT_EQ(fake::Audios()[2].closes, 1);
}

}  // namespace
}  // namespace wayfern::host
