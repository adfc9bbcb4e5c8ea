// The webrtcbin peer against headless Chromium over loopback: the offer, video that decodes,
// both data channels with large messages, loss repaired from the history, key-frame requests,
// a viewer that vanishes, hostile answers and candidates, and Close.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "h264_clip.h"
#include "host/rate_control.h"
#include "session/peer.h"
#include "support/browser_peer.h"
#include "support/process.h"
#include "util/clock.h"

namespace wayfern::host {
namespace {

using namespace std::chrono_literals;
using testing::BrowserPeer;
using testing::EncodedPicture;

// What the peer's callbacks delivered.
struct Recorder {
  std::vector<std::string> States() {
    std::lock_guard lock(mutex);
    return states;
  }
  bool WaitState(const std::string& state, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return !states.empty() && states.back() == state; });
  }
  std::optional<util::Json> WaitControl(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, limit, [&] { return !controls.empty(); })) return std::nullopt;
    util::Json first = controls.front();
    controls.erase(controls.begin());
    return first;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> states;
  std::vector<util::Json> controls;
  std::vector<util::Json> candidates;
  int opens = 0;
  int calls = 0;  // every callback
};

// Writes a clip to a track at 30 pictures per second, looping; jumps to the next key picture
// when the viewer asks for one.
class Streamer {
 public:
  Streamer(VideoTrack* track, const std::vector<EncodedPicture>& clip, bool skipFirstKey = false)
      : track_(track), clip_(clip) {
    track_->OnKeyframeNeeded = [this] {
      ++keyRequests;
      wantKey_ = true;
    };
    thread_ = std::thread([this, skipFirstKey] { run(skipFirstKey); });
  }
  ~Streamer() {
    stop_ = true;
    thread_.join();
  }

  std::atomic<int> keyRequests{0};
  std::atomic<int> written{0};
  std::atomic<bool> keysAllowed{true};

 private:
  void run(bool skipFirstKey) {
    std::size_t next = skipFirstKey ? 1 : 0;
    auto due = std::chrono::steady_clock::now();
    while (!stop_) {
      if (wantKey_.exchange(false) && keysAllowed) {
        while (!clip_[next % clip_.size()].key) ++next;
      }
      const auto& picture = clip_[next % clip_.size()];
      if (picture.key && !keysAllowed) {
        ++next;
        continue;
      }
      if (track_->Write(picture.accessUnit).ok()) ++written;
      ++next;
      due += 33ms;
      std::this_thread::sleep_until(due);
    }
  }

  VideoTrack* track_;
  const std::vector<EncodedPicture>& clip_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> wantKey_{false};
  std::thread thread_;
};

class PeerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (peer_) peer_->Close();
  }

  void StartBrowser() {
    browser_.OnEvent = [this](const util::Json& event) {
      if (util::JsonString(event, "ev") != "candidate") return;
      std::lock_guard lock(peerMu_);
      if (peer_) peer_->AddCandidate(event);
    };
    auto started = browser_.Start();
    ASSERT_TRUE(started.ok()) << started.error().text;
  }

  // Replaces the peer of an earlier call.
  void MakePeer(int tracks, bool audio, int dropEveryNth = 0) {
    std::unique_ptr<Peer> old;
    {
      std::lock_guard lock(peerMu_);
      old = std::move(peer_);
    }
    old.reset();  // outside the lock: its Close waits for callbacks that relay to the page
    tracks_.clear();
    {
      std::lock_guard lock(rec_.mutex);
      rec_.states.clear();
      rec_.candidates.clear();
      answered_ = false;
    }
    rate_ = NewRateControl(tracks, util::SystemClock());
    PeerOptions options;
    options.rate = rate_.get();
    options.dropEveryNth = dropEveryNth;
    options.logf = util::Logf(
        [](std::string_view line) { fprintf(stderr, "%.*s\n", int(line.size()), line.data()); });
    auto made = NewPeer(std::move(options));
    ASSERT_TRUE(made.ok()) << made.error().text;
    Peer& peer = **made;
    peer.OnLocalCandidate = [this](util::Json candidate) {
      {
        std::lock_guard lock(rec_.mutex);
        rec_.candidates.push_back(candidate);
        ++rec_.calls;
        if (!answered_) return;
      }
      EXPECT_TRUE(browser_.AddCandidate(candidate).ok());
    };
    peer.OnState = [this](std::string state) {
      std::lock_guard lock(rec_.mutex);
      rec_.states.push_back(state);
      ++rec_.calls;
      rec_.changed.notify_all();
    };
    peer.OnControl = [this](util::Json message) {
      std::lock_guard lock(rec_.mutex);
      rec_.controls.push_back(std::move(message));
      ++rec_.calls;
      rec_.changed.notify_all();
    };
    peer.OnControlOpen = [this] {
      std::lock_guard lock(rec_.mutex);
      ++rec_.opens;
      ++rec_.calls;
      rec_.changed.notify_all();
    };
    for (int i = 0; i < tracks; ++i) {
      auto track = peer.AddDisplayTrack(i == 0 ? "screen" : "screen" + std::to_string(i));
      ASSERT_TRUE(track.ok()) << track.error().text;
      tracks_.push_back(*track);
    }
    if (audio) {
      ASSERT_TRUE(peer.AddAudioChannel().ok());
    }
    std::lock_guard lock(peerMu_);
    peer_ = std::move(*made);
  }

  // Offer, the page's answer, candidates both ways, until the link is up. The page is given
  // the offer without the lines that `unknown` matches, as a viewer without those features.
  void Connect(const std::string& unknown = {}) {
    auto offer = peer_->MakeOffer();
    ASSERT_TRUE(offer.ok()) << offer.error().text;
    offer_ = unknown.empty() ? *offer : std::regex_replace(*offer, std::regex(unknown), "");
    auto answer = browser_.Answer(offer_);
    ASSERT_TRUE(answer.ok()) << answer.error().text << "\n" << browser_.Log() << offer_;
    answer_ = *answer;
    auto accepted = peer_->AcceptAnswer(answer_);
    ASSERT_TRUE(accepted.ok()) << accepted.error().text << "\n" << answer_;
    std::vector<util::Json> held;
    {
      std::lock_guard lock(rec_.mutex);
      answered_ = true;
      held = rec_.candidates;
    }
    for (const auto& candidate : held) ASSERT_TRUE(browser_.AddCandidate(candidate).ok());
    ASSERT_TRUE(rec_.WaitState("connected")) << browser_.Log();
    EXPECT_TRUE(peer_->Connected());
  }

  bool WaitChannelOpen(const std::string& label) {
    return browser_
        .WaitEvent("channel",
                   [&](const util::Json& e) {
                     return util::JsonString(e, "label") == label &&
                            util::JsonString(e, "state") == "open";
                   })
        .has_value();
  }

  util::Json VideoStats(std::size_t index) {
    auto stats = browser_.Stats();
    if (!stats.ok() || !(*stats)["videos"].is_array() || (*stats)["videos"].size() <= index) {
      return util::Json::object();
    }
    return (*stats)["videos"][index];
  }

  BrowserPeer browser_;
  std::shared_ptr<RateControl> rate_;
  std::mutex peerMu_;
  std::unique_ptr<Peer> peer_;
  std::vector<VideoTrack*> tracks_;
  Recorder rec_;
  bool answered_ = false;                            // under rec_.mutex
  std::string offer_, answer_;
};

// The sections of an SDP text, each as its lines.
std::vector<std::vector<std::string>> Sections(const std::string& sdp) {
  std::vector<std::vector<std::string>> sections(1);
  std::size_t start = 0;
  while (start < sdp.size()) {
    std::size_t end = sdp.find("\r\n", start);
    if (end == std::string::npos) end = sdp.size();
    std::string line = sdp.substr(start, end - start);
    if (line.starts_with("m=")) sections.emplace_back();
    sections.back().push_back(line);
    start = end + 2;
  }
  return sections;
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(PeerTest, OfferCarriesBothFormatsTheirFeedbackAndLargeMessages) {
  ASSERT_NO_FATAL_FAILURE(MakePeer(3, true));
  auto offer = peer_->MakeOffer();
  ASSERT_TRUE(offer.ok()) << offer.error().text;
  auto sections = Sections(*offer);
  int video = 0, application = 0;
  for (std::size_t i = 1; i < sections.size(); ++i) {
    const auto& lines = sections[i];
    if (lines[0].starts_with("m=application")) {
      ++application;
      EXPECT_TRUE(Has(lines, "a=max-message-size:262144")) << *offer;
      continue;
    }
    ASSERT_TRUE(lines[0].starts_with("m=video")) << lines[0];
    ++video;
    EXPECT_TRUE(std::regex_search(lines[0], std::regex(" 102( |$)"))) << lines[0];
    EXPECT_TRUE(std::regex_search(lines[0], std::regex(" 104( |$)"))) << lines[0];
    for (const auto& [type, profile] : {std::pair{"102", "640c34"}, std::pair{"104", "42e034"}}) {
      std::string pt = type;
      EXPECT_TRUE(Has(lines, "a=rtpmap:" + pt + " H264/90000")) << *offer;
      bool fmtp = false;
      for (const auto& line : lines) {
        if (!line.starts_with("a=fmtp:" + pt + " ")) continue;
        fmtp = line.find("packetization-mode=1") != std::string::npos &&
               line.find(std::string("profile-level-id=") + profile) != std::string::npos &&
               line.find("level-asymmetry-allowed=1") != std::string::npos;
      }
      EXPECT_TRUE(fmtp) << pt << "\n" << *offer;
      for (const char* feedback : {"goog-remb", "ccm fir", "nack", "nack pli"}) {
        EXPECT_TRUE(Has(lines, "a=rtcp-fb:" + pt + " " + feedback)) << pt << " " << feedback;
      }
    }
    bool absSendTime = false, ssrc = false;
    for (const auto& line : lines) {
      EXPECT_EQ(line.find("transport-cc"), std::string::npos) << line;
      if (line.starts_with("a=extmap:") && line.ends_with("rtp-hdrext/abs-send-time")) {
        absSendTime = true;
      }
      if (line.starts_with("a=ssrc:")) ssrc = true;
    }
    EXPECT_TRUE(absSendTime) << *offer;
    EXPECT_TRUE(ssrc) << *offer;
  }
  EXPECT_EQ(video, 3);
  EXPECT_EQ(application, 1);
  // Calling out of order is refused, not a crash.
  EXPECT_FALSE(peer_->AcceptAnswer("").ok());
}

TEST_F(PeerTest, ChromiumDecodesEachTrackAndTalksOnBothChannels) {
  auto red = testing::EncodeClip({.argb = 0xffff0000});
  auto blue = testing::EncodeClip({.argb = 0xff0000ff});
  ASSERT_FALSE(red.empty()) << "x264enc is needed";
  ASSERT_NO_FATAL_FAILURE(StartBrowser());
  ASSERT_NO_FATAL_FAILURE(MakePeer(2, true));
  ASSERT_NO_FATAL_FAILURE(Connect());
  EXPECT_EQ(peer_->MaxMessageSize(), 262144u);
  // Our candidates carry the section's mid and index, and one is on loopback.
  bool loopback = false;
  for (const auto& candidate : rec_.candidates) {
    EXPECT_TRUE(util::JsonString(candidate, "candidate").starts_with("candidate:"));
    EXPECT_TRUE(candidate["mid"].is_string() && candidate["line"].is_number_integer());
    if (util::JsonString(candidate, "candidate").find(" 127.0.0.1 ") != std::string::npos) {
      loopback = true;
    }
  }
  EXPECT_TRUE(loopback);
  EXPECT_NE(answer_.find("a=max-message-size:262144"), std::string::npos);

  Streamer first(tracks_[0], red), second(tracks_[1], blue);
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        auto stats = browser_.Stats();
        if (!stats.ok() || (*stats)["videos"].size() != 2) return false;
        for (const auto& v : (*stats)["videos"]) {
          if (util::JsonInt(v, "framesDecoded") < 5 || util::JsonInt(v, "width") != 320) {
            return false;
          }
        }
        return true;
      },
      10s))
      << browser_.Log();
  auto redPixel = browser_.Pixel(0, 160, 120);
  auto bluePixel = browser_.Pixel(1, 160, 120);
  ASSERT_TRUE(redPixel.ok() && bluePixel.ok());
  EXPECT_GT((*redPixel)[0], 200);
  EXPECT_LT((*redPixel)[2], 60);
  EXPECT_GT((*bluePixel)[2], 200);
  EXPECT_LT((*bluePixel)[0], 60);
  EXPECT_GE(tracks_[0]->Frames.load(), 5);
  EXPECT_GT(tracks_[0]->Bytes.load(), 0);
  EXPECT_NE(peer_->Path(), "unknown");
  std::printf("path: %s\n", peer_->Path().c_str());

  // Control: both ways, a message of the largest size each way, pieces joined in between
  // small ones, and payloads that are not an object dropped.
  ASSERT_TRUE(WaitChannelOpen("control"));
  ASSERT_TRUE(WaitChannelOpen("audio"));
  ASSERT_TRUE(testing::WaitFor([&] { return peer_->ControlOpen(); }));
  {
    std::lock_guard lock(rec_.mutex);
    EXPECT_EQ(rec_.opens, 1);
  }
  // Mixed one- to four-byte characters that fill a message of the largest size exactly.
  std::string mixed;
  while (mixed.size() + 10 <= 262144 - 22) mixed += "aé€😀";
  mixed += std::string(262144 - 22 - mixed.size(), 'z');
  util::Json bigMessage = {{"t", "clip"}, {"text", mixed}};
  std::string encoded = util::DumpJson(bigMessage);
  ASSERT_EQ(encoded.size(), 262144u);
  ASSERT_TRUE(browser_.Send("control", R"({"t":"ping","n":1})").ok());
  ASSERT_TRUE(browser_.Send("control", "not json").ok());
  ASSERT_TRUE(browser_.Send("control", "[1,2,3]").ok());
  ASSERT_TRUE(browser_.Send("control", encoded).ok());
  ASSERT_TRUE(browser_.Send("control", R"({"t":"ping","n":2})").ok());
  ASSERT_TRUE(browser_.Send("control", encoded).ok());
  ASSERT_TRUE(browser_.SendBinary("control", util::AsBytes(R"({"t":"ping","n":3})")).ok());
  auto one = rec_.WaitControl();
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)["n"], 1);
  // Texts keep their order; webrtcbin may hand the small binary message over before the
  // large text sent ahead of it is complete.
  std::vector<util::Json> texts;
  bool binary = false;
  for (int i = 0; i < 4; ++i) {
    auto message = rec_.WaitControl(3s);
    ASSERT_TRUE(message) << i;
    if (util::JsonInt(*message, "n") == 3) {
      binary = true;
    } else {
      texts.push_back(std::move(*message));
    }
  }
  EXPECT_TRUE(binary);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_TRUE(texts[0] == bigMessage);
  EXPECT_EQ(util::JsonInt(texts[1], "n"), 2);
  EXPECT_TRUE(texts[2] == bigMessage);
  peer_->Send({{"t", "pong"}, {"n", 7}});
  peer_->Send(bigMessage);
  auto pong = browser_.WaitEvent("message");
  ASSERT_TRUE(pong);
  EXPECT_EQ(util::JsonString(*pong, "text"), R"({"n":7,"t":"pong"})");
  auto large = browser_.WaitEvent("message");
  ASSERT_TRUE(large);
  EXPECT_EQ(util::JsonInt(*large, "size"), 262144);
  EXPECT_TRUE(util::ParseJsonObject(util::JsonString(*large, "text")) == bigMessage);
  // Audio: binary both ways; what the viewer sends there is not a control message.
  util::Bytes packet = {0, 0, 0, 1, 0xfc, 0xff, 0xfe};
  peer_->SendAudio(packet);
  auto heard = browser_.WaitEvent(
      "message", [](const util::Json& e) { return util::JsonString(e, "label") == "audio"; });
  ASSERT_TRUE(heard);
  EXPECT_EQ(util::JsonString(*heard, "binary"), "AAAAAfz//g==");
  // A burst far beyond what the channel can take at once: what does not fit is dropped.
  util::Bytes chunk(1400, 0x55);
  for (int i = 0; i < 400; ++i) peer_->SendAudio(chunk);
  std::this_thread::sleep_for(500ms);
  auto burst = browser_.TakeEvents("message");
  std::printf("audio burst: %zu of 400 arrived\n", burst.size());
  EXPECT_GE(burst.size(), 64000u / 1400);  // what fits below the limit always goes
  EXPECT_LT(burst.size(), 400u);
  ASSERT_TRUE(browser_.Send("audio", R"({"t":"ping","n":9})").ok());
  ASSERT_TRUE(browser_.Send("control", R"({"t":"ping","n":10})").ok());
  auto next = rec_.WaitControl();
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["n"], 10);
  // Close is final: nothing arrives afterwards, sends do nothing, a second Close neither.
  peer_->Close();
  int calls;
  {
    std::lock_guard lock(rec_.mutex);
    calls = rec_.calls;
  }
  EXPECT_FALSE(peer_->Connected());
  EXPECT_FALSE(peer_->ControlOpen());
  peer_->Send({{"t", "pong"}});
  peer_->SendAudio(packet);
  peer_->AddCandidate({{"candidate", "candidate:1 1 UDP 1 127.0.0.1 9 typ host"}});
  EXPECT_FALSE(peer_->AcceptAnswer(answer_).ok());
  EXPECT_FALSE(tracks_[0]->Write(red[0].accessUnit).ok());
  browser_.Send("control", R"({"t":"ping"})").ok();
  std::this_thread::sleep_for(300ms);
  peer_->Close();
  std::lock_guard lock(rec_.mutex);
  EXPECT_EQ(rec_.calls, calls);
}

// Every 20th packet is lost on the way; the viewer's NACKs are answered from the history, so
// it sees (almost) no loss and no freeze. Then a stream that starts without a key frame makes
// the viewer ask for one.
TEST_F(PeerTest, LostPacketsAreResentAndKeyFramesAreRequested) {
  auto clip = testing::EncodeClip(
      {.width = 640, .height = 480, .pictures = 90, .pattern = "ball", .kbps = 2000});
  ASSERT_FALSE(clip.empty()) << "x264enc is needed";
  ASSERT_NO_FATAL_FAILURE(StartBrowser());
  ASSERT_NO_FATAL_FAILURE(MakePeer(1, false, 20));
  ASSERT_NO_FATAL_FAILURE(Connect());
  {
    Streamer streamer(tracks_[0], clip);
    ASSERT_TRUE(
        testing::WaitFor([&] { return util::JsonInt(VideoStats(0), "framesDecoded") > 3; }, 10s))
        << browser_.Log();
    browser_.Request({{"op", "resetFrameGaps"}}).ok();
    std::this_thread::sleep_for(4s);
    auto video = VideoStats(0);
    RecordProperty("packets", std::to_string(util::JsonInt(video, "packetsReceived")));
    RecordProperty("nacks", std::to_string(util::JsonInt(video, "nackCount")));
    EXPECT_GT(util::JsonInt(video, "nackCount"), 10) << video.dump();
    EXPECT_LE(util::JsonInt(video, "packetsLost"), 2) << video.dump();
    EXPECT_LT(util::JsonNumber(video, "maxFrameGapMs"), 1000) << video.dump();
    EXPECT_GT(util::JsonInt(video, "framesDecoded"), 100) << video.dump();
    std::printf("loss: %s\n", video.dump().c_str());
    // The viewer's reports and estimates reached the rate control.
    EXPECT_NE(rate_->Target(), 6000000);
    EXPECT_TRUE(testing::WaitFor([&] { return rate_->REMB() > 0; }, 5s));
    std::printf("target %lld, estimate %lld\n", static_cast<long long>(rate_->Target()),
                static_cast<long long>(rate_->REMB()));
  }
  // A fresh page, and a stream whose key frames are held back until the viewer asks.
  ASSERT_NO_FATAL_FAILURE(MakePeer(1, false));
  ASSERT_NO_FATAL_FAILURE(Connect());
  {
    Streamer streamer(tracks_[0], clip, true);
    streamer.keysAllowed = false;
    ASSERT_TRUE(testing::WaitFor([&] { return streamer.keyRequests > 0; }, 5s));
    streamer.keysAllowed = true;
    ASSERT_TRUE(
        testing::WaitFor([&] { return util::JsonInt(VideoStats(0), "framesDecoded") > 3; }, 5s));
    auto video = VideoStats(0);
    EXPECT_GE(util::JsonInt(video, "pliCount") + util::JsonInt(video, "firCount"), 1);
  }
}

// Sender reports about once a second: viewers take round trip and lip sync from them.
TEST_F(PeerTest, SenderReportsGoOutEverySecond) {
  auto clip = testing::EncodeClip({});
  ASSERT_NO_FATAL_FAILURE(StartBrowser());
  ASSERT_NO_FATAL_FAILURE(MakePeer(1, false));
  ASSERT_NO_FATAL_FAILURE(Connect());
  Streamer streamer(tracks_[0], clip);
  ASSERT_TRUE(
      testing::WaitFor([&] { return util::JsonInt(VideoStats(0), "framesDecoded") > 3; }, 10s));
  // When the viewer's count of reports moved, polled for 8 seconds.
  std::vector<double> gaps;
  std::int64_t seen = util::JsonInt(VideoStats(0), "senderReports");
  auto start = std::chrono::steady_clock::now();
  auto last = start;
  while (std::chrono::steady_clock::now() - start < 8s) {
    std::this_thread::sleep_for(50ms);
    std::int64_t reports = util::JsonInt(VideoStats(0), "senderReports");
    if (reports == seen) continue;
    auto now = std::chrono::steady_clock::now();
    if (seen > 0 && last != start) {
      gaps.push_back(std::chrono::duration<double>(now - last).count() /
                     static_cast<double>(reports - seen));
    }
    seen = reports;
    last = now;
  }
  ASSERT_GE(gaps.size(), 3u);
  std::sort(gaps.begin(), gaps.end());
  double median = gaps[gaps.size() / 2];
  std::printf("sender reports: %zu gaps, median %.2f s\n", gaps.size(), median);
  EXPECT_LT(median, 1.6);  // rtpsession's default minimum gave 2 to 7 s
}

// A viewer that does not ask for resends reports every fifth packet lost in its receiver
// reports. Chromium sends its first estimate with its second report, about a second into the
// stream; the first report alone must lower the target.
TEST_F(PeerTest, ReceiverReportsAloneLowerTheTargetOnLoss) {
  auto clip = testing::EncodeClip(
      {.width = 640, .height = 480, .pictures = 90, .pattern = "ball", .kbps = 2000});
  ASSERT_FALSE(clip.empty()) << "x264enc is needed";
  ASSERT_NO_FATAL_FAILURE(StartBrowser());
  ASSERT_NO_FATAL_FAILURE(MakePeer(1, false, 5));
  ASSERT_NO_FATAL_FAILURE(Connect("a=rtcp-fb:[0-9]+ (nack|goog-remb)\r\n"));
  ASSERT_EQ(answer_.find(" nack\r\n"), std::string::npos) << answer_;
  Streamer streamer(tracks_[0], clip);
  // A report of more than 10 % loss takes 6 Mbit/s below 5.7. Chromium's estimate may come
  // first on a loaded machine; an estimate sets the target to 95 % of itself and never lower,
  // so a target below 95 % of every estimate seen so far can only come from the reports' loss.
  std::int64_t lowestEstimate = INT64_MAX;
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        std::int64_t target = rate_->Target(), estimate = rate_->REMB();
        if (estimate > 0) lowestEstimate = std::min(lowestEstimate, estimate);
        return target < 5700000 &&
               (lowestEstimate == INT64_MAX || target < lowestEstimate / 100 * 95);
      },
      15s))
      << "target " << rate_->Target() << ", estimate " << rate_->REMB() << ", lowest estimate "
      << lowestEstimate << "\n"
      << VideoStats(0).dump();
}

TEST_F(PeerTest, AKilledViewerReadsAsDisconnectedWithinFiveSeconds) {
  auto clip = testing::EncodeClip({});
  ASSERT_NO_FATAL_FAILURE(StartBrowser());
  ASSERT_NO_FATAL_FAILURE(MakePeer(1, true));
  ASSERT_NO_FATAL_FAILURE(Connect());
  Streamer streamer(tracks_[0], clip);
  ASSERT_TRUE(
      testing::WaitFor([&] { return util::JsonInt(VideoStats(0), "framesDecoded") > 3; }, 10s));
  // Two seconds of a healthy link: no false alarm.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(rec_.States().back(), "connected");
  auto killed = std::chrono::steady_clock::now();
  browser_.KillBrowser();
  ASSERT_TRUE(rec_.WaitState("disconnected", 5s));
  auto took = std::chrono::steady_clock::now() - killed;
  std::printf(
      "disconnected after %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_FALSE(peer_->Connected());
  EXPECT_FALSE(tracks_[0]->Write(clip[0].accessUnit).ok());
  EXPECT_EQ(rec_.States(), (std::vector<std::string>{"connected", "disconnected"}));
}

// Answers and candidates of every wrong kind are refused or ignored, and none spoils the peer:
// the page's real answer still applies afterwards.
TEST_F(PeerTest, BadAnswersAndCandidatesAreIgnored) {
  ASSERT_NO_FATAL_FAILURE(StartBrowser());
  // Each wrong form of the page's answer, made from the real one.
  using Mangle = std::function<std::string(const std::string& good, const std::string& offer)>;
  auto replace = [](const char* pattern, const char* with) -> Mangle {
    return [=](const std::string& good, const std::string&) {
      return std::regex_replace(good, std::regex(pattern), with);
    };
  };
  auto fixed = [](std::string text) -> Mangle {
    return [=](const std::string&, const std::string&) { return text; };
  };
  const std::pair<const char*, Mangle> answers[] = {
      {"empty", fixed("")},
      {"not SDP", fixed("not sdp at all")},
      {"a megabyte of v", fixed(std::string(1000000, 'v'))},
      {"no sections", fixed("v=0\r\n")},
      {"a NUL inside", fixed(std::string("v=0\r\n\0garbage", 14))},
      {"no H.264", replace("H264/90000", "VP8/90000")},
      {"video refused", replace("m=video \\d+", "m=video 0")},
      {"sending video back", replace("a=recvonly", "a=sendrecv")},
      {"no direction", replace("a=recvonly\r\n", "")},
      {"a section short",
       [](const std::string& good, const std::string&) {
         return good.substr(0, good.find("m=application"));
       }},
      {"our own offer", [](const std::string&, const std::string& offer) { return offer; }},
      {"no fingerprint", replace("a=fingerprint:[^\r]*\r\n", "")},
      {"no ICE credentials", replace("a=ice-(ufrag|pwd):[^\r]*\r\n", "")},
      {"bad payload type", replace("m=video 9 (\\S+) \\d+", "m=video 9 $1 99999999999")},
  };
  for (const auto& [name, mangle] : answers) {
    ASSERT_NO_FATAL_FAILURE(MakePeer(1, true));
    auto offer = peer_->MakeOffer();
    ASSERT_TRUE(offer.ok());
    auto answer = browser_.Answer(*offer);
    ASSERT_TRUE(answer.ok());
    EXPECT_FALSE(peer_->AcceptAnswer(mangle(*answer, *offer)).ok()) << name;
    EXPECT_TRUE(peer_->AcceptAnswer(*answer).ok()) << name;
    EXPECT_FALSE(peer_->AcceptAnswer(*answer).ok()) << name << ": applied twice";
  }

  // Candidates before the answer are held, after it applied at once; hostile ones do no harm.
  const util::Json candidates[] = {
      {{"candidate", 5}},
      {{"candidate", ""}},
      {{"candidate", nullptr}},
      {{"mid", "0"}},
      {{"candidate", "candidate:garbage"}, {"line", 0}},
      {{"candidate", "candidate:1 1 UDP 2122 host.local 5000 typ host"}, {"line", 0}},
      {{"candidate", "candidate:1 1 UDP 2122 127.0.0.1 9 typ host"}, {"line", 65535}},
      {{"candidate", "candidate:1 1 UDP 2122 127.0.0.1 9 typ host"}, {"line", -1}},
      {{"candidate", "candidate:1 1 UDP 2122 127.0.0.1 9 typ host"}, {"line", 1e300}},
      {{"candidate", "candidate:1 1 UDP 2122 127.0.0.1 9 typ host"}, {"line", "0"}},
      {{"candidate", "candidate:1 1 UDP 2122 127.0.0.1 9 typ host"}, {"mid", 7}},
      {{"candidate", std::string(100000, 'x')}},
      {{"candidate", std::string("candidate:\0\n\r", 13)}},
      util::Json::array(),
      util::Json(),
  };
  ASSERT_NO_FATAL_FAILURE(MakePeer(1, true));
  for (const auto& candidate : candidates) peer_->AddCandidate(candidate);
  ASSERT_NO_FATAL_FAILURE(Connect());
  for (const auto& candidate : candidates) peer_->AddCandidate(candidate);
  EXPECT_TRUE(peer_->Connected());
}

// How much of a core webrtcbin and the send path take for 1280x720 at 30 frames per second
// (the pictures are encoded before the measure starts).
TEST_F(PeerTest, SendPathCost) {
  auto clip = testing::EncodeClip({.width = 1280,
                                   .height = 720,
                                   .pictures = 90,
                                   .pattern = "snow",
                                   .kbps = 4000,
                                   .keyInterval = 90});
  ASSERT_NO_FATAL_FAILURE(StartBrowser());
  ASSERT_NO_FATAL_FAILURE(MakePeer(1, false));
  ASSERT_NO_FATAL_FAILURE(Connect());
  auto cpu = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec * 1e6 + usage.ru_utime.tv_usec + usage.ru_stime.tv_sec * 1e6 +
           usage.ru_stime.tv_usec;
  };
  Streamer streamer(tracks_[0], clip);
  std::this_thread::sleep_for(1s);
  double before = cpu();
  auto start = std::chrono::steady_clock::now();
  std::int64_t bytes = tracks_[0]->Bytes.load();
  std::this_thread::sleep_for(3s);
  double used = cpu() - before;
  double wall =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  double mbps = (tracks_[0]->Bytes.load() - bytes) * 8 / wall;
  std::printf("send path: %.1f %% of a core at %.1f Mbit/s\n", 100 * used / wall, mbps);
  std::printf("target %lld, estimate %lld\n", static_cast<long long>(rate_->Target()),
              static_cast<long long>(rate_->REMB()));
  RecordProperty("cpu_percent", std::to_string(100 * used / wall));
  EXPECT_GT(util::JsonInt(VideoStats(0), "framesDecoded"), 30);
}

}  // namespace
}  // namespace wayfern::host
