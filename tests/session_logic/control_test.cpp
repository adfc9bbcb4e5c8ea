// The control channel and the periodic work of a running session: pings, pointer shapes,
// clipboard both ways (also in parts), statistics and input aimed at a display.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <png.h>

#include <thread>

#include "platform/clipboard.h"
#include "session/clip_parts.h"
#include "tests/session_logic/long_texts.h"
#include "tests/session_logic/session_fixture.h"
#include "util/encoding.h"

namespace wayfern::host {
namespace {

namespace fake = wayfern::fake;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Monitor;
using testing::PeerScript;
using testing::WaitFor;

class ControlTest : public testing::SessionFixture {
 protected:
  void Open(std::set<std::string> caps = {}, PeerScript script = {}) {
    Begin(std::move(caps), script);
    ASSERT_TRUE(WaitOffer());
    Connect();
    OpenControl();
  }
  // Lets the clipboard watch run once more.
  void WatchTick() {
    clock_.Advance(milliseconds(500));
    Tick();
  }
};

TEST_F(ControlTest, PingIsAnsweredWithTheTimeStampAndTheInjectionCount) {
  Open();
  Control({{"t", "mm"}, {"x", 0.5}, {"y", 0.5}});
  Control({{"t", "ping"}, {"ts", 12345.5}});
  Control({{"t", "ping"}});
  Control({{"t", "ping"}, {"ts", {{"nested", "value"}}}});
  auto pongs = peerLog_->Sent("pong");
  ASSERT_EQ(pongs.size(), 3u);
  EXPECT_EQ(pongs[0], util::Json({{"t", "pong"}, {"ts", 12345.5}, {"n", 1}}));
  EXPECT_TRUE(pongs[1]["ts"].is_null());
  EXPECT_EQ(pongs[2]["ts"]["nested"], "value");
}

TEST_F(ControlTest, PointerShapesGoToAViewerThatDrawsThePointerItself) {
  fake::Shape arrow{.bgra = std::vector<std::uint8_t>(48 * 48 * 4, 0x80),
                    .width = 48,
                    .height = 48,
                    .hotX = 3,
                    .hotY = 6,
                    .scale = 1.5};
  arrow.bgra[0] = 0x10;  // blue
  arrow.bgra[2] = 0x30;  // red
  fake::SetCursorShape(arrow);
  Open();
  Tick();
  EXPECT_TRUE(peerLog_->Sent("cur").empty());  // the viewer has not said it draws the pointer

  Control({{"t", "caps"}, {"localCursor", false}});
  Tick();
  EXPECT_TRUE(peerLog_->Sent("cur").empty());
  Control({{"t", "caps"}, {"localCursor", true}});
  Control({{"t", "caps"}, {"localCursor", true}});
  auto log = Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "host: viewer draws the pointer itself"), 1);
  Tick();
  auto shapes = peerLog_->Sent("cur");
  ASSERT_EQ(shapes.size(), 1u);
  EXPECT_EQ(shapes[0]["w"], 32.0);
  EXPECT_EQ(shapes[0]["h"], 32.0);
  EXPECT_EQ(shapes[0]["hx"], 2.0);
  EXPECT_EQ(shapes[0]["hy"], 4.0);
  EXPECT_EQ(shapes[0]["v"], 2);
  auto png = util::Base64Decode(shapes[0]["png"].get<std::string>());
  ASSERT_TRUE(png);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, png->data(), png->size()));
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
  EXPECT_EQ(image.width, 48u);
  EXPECT_EQ((std::vector<std::uint8_t>(pixels.begin(), pixels.begin() + 4)),
            (std::vector<std::uint8_t>{0x30, 0x80, 0x10, 0x80}));

  // The same shape is not sent again; one too large to send is skipped.
  Tick();
  fake::SetCursorShape(
      fake::Shape{.bgra = std::vector<std::uint8_t>(300 * 20 * 4), .width = 300, .height = 20});
  Tick();
  Tick();
  EXPECT_EQ(peerLog_->Sent("cur").size(), 1u);
  EXPECT_TRUE(
      Logged("host: pointer shape sent (48x48, " + std::to_string(png->size()) + " bytes)"));
}

TEST_F(ControlTest, ThePointerIsDrawnIntoTheVideoUnlessTheViewersOwnIsOverIt) {
  Open();
  Control({{"t", "caps"}, {"localCursor", true}});
  auto shown = [&] {
    std::vector<std::int32_t> calls = fake::Videos()[0].showCursor;
    return calls.empty() ? 1 : calls.back();
  };
  auto settles = [&](int expected) {
    return WaitFor([&] {
      clock_.Advance(milliseconds(5));
      return shown() == expected;
    });
  };
  EXPECT_TRUE(settles(1));
  Control({{"t", "mm"}, {"x", 0.5}, {"y", 0.5}});  // (960, 540)
  EXPECT_TRUE(settles(0));
  Control({{"t", "mout"}});
  EXPECT_TRUE(settles(1));
  Control({{"t", "mm"}, {"x", 0.5}, {"y", 0.5}});
  EXPECT_TRUE(settles(0));

  // Someone here moved the mouse away from where the viewer left it, more than 500 ms ago.
  clock_.Advance(milliseconds(600));
  fake::SetCursorPos(964, 540);
  Tick();
  EXPECT_TRUE(settles(0));  // 4 pixels: still the viewer's
  fake::SetCursorPos(963, 544);
  Tick();
  EXPECT_TRUE(settles(1));  // 5 pixels
}

TEST_F(ControlTest, ClipboardCrossesBothWaysWithoutEchoes) {
  fake::SetClipboard("there before the viewer came");
  Open();
  WatchTick();
  EXPECT_TRUE(peerLog_->Sent("clip").empty());  // what was there at the start is not sent

  // From the viewer: up to 1000000 bytes are applied, one byte more is ignored.
  auto [text, characters] = testing::MixedText(kMaxClipBytes);
  Control({{"t", "clip"}, {"s", text}});
  ASSERT_EQ(fake::ClipSets().size(), 1u);
  EXPECT_TRUE(testing::SameText(platform::ClipGet(), text));
  EXPECT_TRUE(
      Logged("host: clipboard text received (" + std::to_string(characters) + " characters)"));
  Control({{"t", "clip"}, {"s", text + "!"}});
  Control({{"t", "clip"}, {"s", 5}});
  Control({{"t", "clip"}});
  EXPECT_EQ(fake::ClipSets().size(), 1u);
  WatchTick();
  WatchTick();
  EXPECT_TRUE(peerLog_->Sent("clip").empty());  // not sent back

  // The same text again is not put on the clipboard a second time.
  Control({{"t", "clip"}, {"s", text}});
  EXPECT_EQ(fake::ClipSets().size(), 1u);

  // From here: a change is sent within 500 ms, once; copying the same text again sends nothing.
  fake::SetClipboard("line one\nline two");
  WatchTick();
  auto clips = peerLog_->Sent("clip");
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0]["s"], "line one\nline two");
  fake::SetClipboard("line one\nline two");
  WatchTick();
  fake::SetClipboard(std::nullopt);  // no text: nothing to send
  WatchTick();
  fake::SetClipboard(std::string(kMaxClipBytes + 1, 'a'));
  WatchTick();
  EXPECT_EQ(peerLog_->Sent("clip").size(), 1u);
}

TEST_F(ControlTest, LargeClipboardTextsTravelInPartsToAndFromAViewerThatTakesThem) {
  auto [text, characters] = testing::MixedText(kMaxClipBytes);
  Open({}, {.maxMessage = 65536});

  // A viewer that did not announce parts gets nothing it could not take.
  fake::SetClipboard(text);
  WatchTick();
  EXPECT_TRUE(peerLog_->Sent("clip").empty());
  EXPECT_TRUE(peerLog_->Sent("clipPart").empty());
  EXPECT_TRUE(Logged("host: clipboard text too large for the viewer (1000000 bytes)"));

  Control({{"t", "caps"}, {"clipParts", true}});
  std::string local = testing::MixedText(kMaxClipBytes - 1).first + "2";
  fake::SetClipboard(local);
  WatchTick();
  auto parts = peerLog_->Sent("clipPart");
  ASSERT_GT(parts.size(), 15u);
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(parts[i]["more"], i + 1 < parts.size());
    joined += parts[i]["s"].get<std::string>();
  }
  EXPECT_TRUE(testing::SameText(joined, local));

  // Parts from the viewer, with a small message in between.
  std::string fromViewer = testing::MixedText(999000).first + "ü";
  std::vector<util::Json> pieces = ClipMessages(fromViewer, 65536, true);
  ASSERT_GT(pieces.size(), 1u);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    Control(pieces[i]);
    if (i == 2) Control({{"t", "ping"}, {"ts", 1}});
  }
  ASSERT_FALSE(fake::ClipSets().empty());
  EXPECT_TRUE(testing::SameText(platform::ClipGet(), fromViewer));
  std::size_t sets = fake::ClipSets().size();

  // Too long once joined, or broken off by a whole "clip": not applied.
  for (const auto& piece : ClipMessages(text + "toolong", 65536, true)) Control(piece);
  EXPECT_EQ(fake::ClipSets().size(), sets);
  Control(pieces[0]);
  Control({{"t", "clip"}, {"s", "small"}});
  Control(pieces.back());
  EXPECT_TRUE(testing::SameText(platform::ClipGet(), "small"));
  EXPECT_EQ(fake::ClipSets().size(), sets + 1);
  WatchTick();
  EXPECT_EQ(peerLog_->Sent("clip").size(), 0u);  // none of it echoed
}

TEST_F(ControlTest, StatisticsLineEveryTenSecondsWhileConnected) {
  Open();
  peer_->Track(0).Frames += 300;
  peer_->Track(0).Bytes += 3000000;
  clock_.Advance(seconds(10));
  Tick();
  ASSERT_TRUE(WaitLogged(
      "host: video [screen 1920x1080 30fps 2400kbps enc=fake H.264 encoder] target=6000kbps "
      "viewer-estimate=0kbps"));
  host_->Call([&] {
    EXPECT_EQ(host_->Status().Video, "[screen 1920x1080 30fps 2400kbps enc=fake H.264 encoder]");
  });
  ASSERT_TRUE(WaitLogged("host: path direct (same network)"));
  host_->Call([&] { EXPECT_EQ(host_->Status().Path, "direct (same network)"); });

  // Not while the link is down.
  Report("disconnected");
  clock_.Advance(seconds(11));
  Tick();
  auto log = Log();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& line) { return line.starts_with("host: video"); }),
            1);
}

TEST_F(ControlTest, InputAimsAtTheDisplayNamedByDispWhenItsVideoOpened) {
  fake::SetDisplays({Monitor(0, 1920, 1080, true), Monitor(1920, 1280, 1024), Monitor(3200)});
  fake::ScriptVideo({.x = 3200, .openError = "the monitor went dark"});
  fake::ScriptVideo({.x = 3200, .openError = "the monitor went dark"});
  Open({"displays"});
  struct Case {
    util::Json disp;
    wf_input expected;
  };
  const std::vector<Case> cases = {
      {1, {WF_INPUT_MOVE, 1920 + 640, 512, 0, 0, 0, 0, 0, 0}},
      {2, {WF_INPUT_MOVE, 1920 + 640, 512, 0, 0, 0, 0, 0, 0}},  // failed: bounds unchanged
      {-1, {WF_INPUT_MOVE, 1920 + 640, 512, 0, 0, 0, 0, 0, 0}},
      {0.9, {WF_INPUT_MOVE, 960, 540, 0, 0, 0, 0, 0, 0}},
      {"1", {WF_INPUT_MOVE, 960, 540, 0, 0, 0, 0, 0, 0}},  // not a number: display 0
      {1e300, {WF_INPUT_MOVE, 960, 540, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disp.dump());
    Control({{"t", "mm"}, {"x", 0.5}, {"y", 0.5}, {"disp", c.disp}});
    ASSERT_FALSE(fake::Injected().empty());
    EXPECT_EQ(fake::Injected().back(), c.expected);
  }
}

std::int64_t PressedCharacters() {
  auto injected = fake::Injected();
  return std::count_if(injected.begin(), injected.end(), [](const wf_input& record) {
    return record.kind == WF_INPUT_CHAR && record.down;
  });
}

TEST_F(ControlTest, ALongTextIsTypedWhileTheSessionGoesOnAndEndsWithIt) {
  // Every character takes the native layer 5 ms, as on a desktop that is slow to take them.
  fake::SetInjectHook([](const std::vector<wf_input>& records) {
    if (std::any_of(records.begin(), records.end(),
                    [](const wf_input& r) { return r.kind == WF_INPUT_CHAR && r.down; })) {
      std::this_thread::sleep_for(milliseconds(5));
    }
  });
  Open();
  peer_->OnControl({{"t", "k"}, {"c", 63}, {"d", true}, {"s", std::string(2000, 'x')}});
  peer_->OnControl({{"t", "ping"}, {"ts", 1}});
  EXPECT_TRUE(WaitFor([&] { return !peerLog_->Sent("pong").empty(); }, seconds(3)));
  EXPECT_TRUE(WaitLogged("host: typing a text of 2000 characters"));
  EXPECT_TRUE(WaitFor([&] { return PressedCharacters() > 0; }));

  // The viewer's goodbye is handled at once, and no character follows it.
  host_->Call([&] { host_->handle(kViewer, {}, {{"t", "bye"}, {"sid", "s1"}}); });
  EXPECT_FALSE(HasSession());
  std::int64_t typed = PressedCharacters();
  EXPECT_LT(typed, 2000);
  EXPECT_TRUE(Logged("host: typing stopped; characters not typed: " + std::to_string(2000 - typed) +
                     ", waiting input messages dropped: 0"));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(PressedCharacters(), typed);
  fake::SetInjectHook({});
}

TEST_F(ControlTest, InputThatWaitedForATextGoesOnAtTheNextTick) {
  util::StopSignal gate;
  fake::SetInjectHook([&](const std::vector<wf_input>& records) {
    if (std::any_of(records.begin(), records.end(),
                    [](const wf_input& r) { return r.kind == WF_INPUT_CHAR; })) {
      gate.WaitFor(seconds(2));
    }
  });
  Open();
  Control({{"t", "k"}, {"c", 63}, {"d", true}, {"s", "abc"}});
  Control({{"t", "mm"}, {"x", 0.5}, {"y", 0.5}});
  gate.Fire();
  EXPECT_TRUE(WaitFor([&] { return PressedCharacters() == 3; }));
  // No further message comes to hand the move on: the tick does.
  EXPECT_TRUE(WaitFor([&] {
    Tick();
    auto injected = fake::Injected();
    return !injected.empty() &&
           injected.back() == wf_input{WF_INPUT_MOVE, 960, 540, 0, 0, 0, 0, 0, 0};
  }));
  EndSession();
  fake::SetInjectHook({});
}

TEST_F(ControlTest, MalformedControlMessagesAreIgnored) {
  Open();
  const std::vector<util::Json> messages = {
      util::Json::object(),
      {{"t", 5}},
      {{"t", "caps"}, {"localCursor", "yes"}},
      {{"t", "clipPart"}, {"i", 3}, {"s", "lost"}},
      {{"t", "clipPart"}, {"i", -1}, {"s", {1, 2}}, {"more", "no"}},
      {{"t", "mm"}, {"x", "left"}, {"disp", {{"a", 1}}}},
      {{"t", "k"}, {"code", std::string(100000, 'k')}},
      {{"t", std::string(70000, 'x')}},
  };
  for (const auto& message : messages) Control(message);
  Tick();
  EXPECT_TRUE(HasSession());
  EXPECT_TRUE(peerLog_->Sent("cur").empty());
}

}  // namespace
}  // namespace wayfern::host
