// Monitors and video sources against a private Xvfb: capture, conversion, pointer, pacing and
// the encoder's output decoded back with libavcodec.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "desktop.h"
#include "h264_decoder.h"
#include "linux/media/video_source.h"
#include "native/wf.h"
#include "support/process.h"
#include "support/xvfb.h"

namespace {

using namespace std::chrono_literals;
using wayfern::testing::Desktop;
using wayfern::testing::H264Decoder;
using wayfern::testing::kNalIdr;
using wayfern::testing::kNalSps;
using wayfern::testing::Monitors;
using wayfern::testing::NalTypes;
using wayfern::testing::Picture;
using wayfern::testing::RunChecked;
using wayfern::testing::VideoSource;
using wayfern::testing::Xvfb;
using wayfern::testing::XvfbMonitors;
using wayfern::testing::XvfbOptions;

constexpr int kScreenWidth = 1280, kScreenHeight = 480;  // two monitors of 640x480

bool HasNal(const std::vector<uint8_t>& bytes, int type) {
  const auto types = NalTypes(bytes);
  return std::find(types.begin(), types.end(), type) != types.end();
}

// The picture buffer's Y/U/V at a picture position.
struct Yuv {
  int y, u, v;
};
Yuv PictureAt(const WFVideo* video, int x, int y) {
  const uint8_t* uv = video->picture.data() + video->picture_width * video->picture_height +
                      (y / 2) * video->picture_width + (x / 2) * 2;
  return {video->picture[y * video->picture_width + x], uv[0], uv[1]};
}

class VideoSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new Xvfb(XvfbOptions{.width = kScreenWidth, .height = kScreenHeight});
    auto started = xvfb_->Start();
    ASSERT_TRUE(started.ok()) << started.error().text;
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(xvfb_, nullptr);
    ASSERT_TRUE(desktop_.connected());
    desktop_.Fill(0, 0, kScreenWidth, kScreenHeight, 0, 0, 0);
    // Far from both monitors' pointer margins unless a test moves it.
    desktop_.MovePointer(kScreenWidth / 2, kScreenHeight - 1);
    monitors_ = Monitors();
    ASSERT_EQ(monitors_.size(), 2u);
  }

  static Xvfb* xvfb_;
  Desktop desktop_;
  std::vector<wf_display> monitors_;
};

Xvfb* VideoSourceTest::xvfb_ = nullptr;

TEST_F(VideoSourceTest, ListsTheMonitorsLeftPrimary) {
  EXPECT_EQ(monitors_[0].adapter, 0);
  EXPECT_EQ(monitors_[0].output, 0);
  EXPECT_EQ(monitors_[0].x, 0);
  EXPECT_EQ(monitors_[0].w, 640);
  EXPECT_EQ(monitors_[0].h, 480);
  EXPECT_EQ(monitors_[0].primary, 1);
  EXPECT_EQ(monitors_[0].rotation, 0);
  EXPECT_EQ(monitors_[1].output, 1);
  EXPECT_EQ(monitors_[1].x, 640);
  EXPECT_EQ(monitors_[1].primary, 0);

  wf_display one[1];
  EXPECT_EQ(wf_displays(one, 1), 1);
  EXPECT_EQ(wf_displays(one, 0), 0);
  EXPECT_EQ(wf_displays(nullptr, 8), 0);
}

TEST_F(VideoSourceTest, SolidDesktopConvertsToTheExpectedColours) {
  desktop_.Fill(0, 0, 640, 480, 255, 0, 0);
  VideoSource source(monitors_[0]);
  ASSERT_NE(source.get(), nullptr) << wf_last_error();
  wf_video_show_cursor(source.get(), 0);
  Picture picture = source.Next();
  ASSERT_EQ(picture.result, 1) << wf_last_error();
  for (int y = 0; y < 480; y += 7) {
    for (int x = 0; x < 640; x += 5) {
      const Yuv c = PictureAt(source.get(), x, y);
      ASSERT_EQ(c.y, 63);
      ASSERT_EQ(c.u, 102);
      ASSERT_EQ(c.v, 240);
    }
  }
  H264Decoder decoder;
  ASSERT_TRUE(decoder.Decode(picture.bytes));
  EXPECT_NEAR(decoder.Y(320, 240), 63, 3);
  EXPECT_NEAR(decoder.U(320, 240), 102, 3);
  EXPECT_NEAR(decoder.V(320, 240), 240, 3);

  int width = 0, height = 0;
  wf_video_size(source.get(), &width, &height);
  EXPECT_EQ(width, 640);
  EXPECT_EQ(height, 480);
  const std::string encoder = wf_video_encoder(source.get());
  EXPECT_NE(encoder.find(" (software), colours converted on the processor"), std::string::npos)
      << encoder;
}

// A white rectangle drawn on the right monitor shows at its place in the decoded picture, also
// after scaling to a smaller picture.
TEST_F(VideoSourceTest, DrawnRectangleAppearsInTheDecodedPicture) {
  VideoSource source(monitors_[1], 320);  // 640x480 -> 320x240
  ASSERT_NE(source.get(), nullptr) << wf_last_error();
  wf_video_show_cursor(source.get(), 0);
  H264Decoder decoder;
  Picture first = source.Next();
  ASSERT_EQ(first.result, 1) << wf_last_error();
  ASSERT_TRUE(decoder.Decode(first.bytes));
  desktop_.Fill(640 + 200, 100, 160, 120, 255, 255, 255);  // picture 100..179 x 50..109
  Picture changed = source.Next();
  ASSERT_EQ(changed.result, 1) << wf_last_error();
  ASSERT_TRUE(decoder.Decode(changed.bytes));
  ASSERT_EQ(decoder.width(), 320);
  ASSERT_EQ(decoder.height(), 240);
  EXPECT_NEAR(decoder.Y(140, 80), 235, 6);
  EXPECT_NEAR(decoder.Y(104, 54), 235, 6);
  EXPECT_NEAR(decoder.Y(175, 105), 235, 6);
  EXPECT_NEAR(decoder.Y(95, 80), 16, 6);
  EXPECT_NEAR(decoder.Y(185, 80), 16, 6);
  EXPECT_NEAR(decoder.Y(140, 45), 16, 6);
  EXPECT_NEAR(decoder.Y(140, 115), 16, 6);
  EXPECT_NEAR(decoder.Y(10, 10), 16, 6);
}

TEST_F(VideoSourceTest, FirstAndForcedPicturesAreIdrWithParameterSets) {
  VideoSource source(monitors_[0]);
  ASSERT_NE(source.get(), nullptr) << wf_last_error();
  wf_video_show_cursor(source.get(), 0);
  Picture first = source.Next();
  ASSERT_EQ(first.result, 1) << wf_last_error();
  EXPECT_TRUE(first.key);
  EXPECT_TRUE(HasNal(first.bytes, kNalSps));
  EXPECT_TRUE(HasNal(first.bytes, kNalIdr));

  desktop_.Fill(10, 10, 50, 50, 0, 255, 0);
  Picture second = source.Next();
  ASSERT_EQ(second.result, 1);
  EXPECT_FALSE(second.key);
  EXPECT_FALSE(HasNal(second.bytes, kNalIdr));

  // A forced key frame comes at once even on a still desktop.
  wf_video_force_key(source.get());
  Picture forced = source.Next(300ms);
  ASSERT_EQ(forced.result, 1);
  EXPECT_TRUE(forced.key);
  EXPECT_TRUE(HasNal(forced.bytes, kNalSps));
  EXPECT_TRUE(HasNal(forced.bytes, kNalIdr));

  const uint8_t* header = nullptr;
  const int length = wf_video_header(source.get(), &header);
  ASSERT_GT(length, 0);
  const auto types = NalTypes(std::vector<uint8_t>(header, header + length));
  EXPECT_EQ(types, (std::vector<int>{kNalSps, wayfern::testing::kNalPps}));
}

TEST_F(VideoSourceTest, StillDesktopGivesOneRefreshPictureEvery500ms) {
  VideoSource source(monitors_[0]);
  ASSERT_NE(source.get(), nullptr) << wf_last_error();
  wf_video_show_cursor(source.get(), 0);
  ASSERT_EQ(source.Next().result, 1);
  const auto start = std::chrono::steady_clock::now();
  const auto pictures = source.PollFor(1600ms);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // At 0.5, 1.0 and 1.5 s (one more or less on a loaded machine); none of them needed a new
  // copy of the desktop.
  EXPECT_GE(pictures.size(), 2u) << seconds;
  EXPECT_LE(pictures.size(), 4u) << seconds;
  for (const auto& p : pictures) EXPECT_EQ(p.result, 1);
  EXPECT_EQ(source.get()->copies, 1u);
}

// The refreshes of an unchanged desktop (with the pointer drawn in, standing still) repeat the
// last picture exactly for a few bytes; a change in between is encoded for real, and the
// refreshes after it repeat the new picture.
TEST_F(VideoSourceTest, RefreshesOfAStillDesktopRepeatTheLastPicture) {
  desktop_.Fill(0, 0, 640, 480, 40, 90, 200);
  desktop_.MovePointer(300, 200);
  VideoSource source(monitors_[0], 1920, 60);
  ASSERT_NE(source.get(), nullptr) << wf_last_error();
  H264Decoder decoder;
  for (int change = 0; change < 2; ++change) {
    SCOPED_TRACE("change " + std::to_string(change));
    if (change == 1) desktop_.Fill(100, 100, 200, 50, 255, 255, 0);
    const Picture picture = source.Next();
    ASSERT_EQ(picture.result, 1) << wf_last_error();
    ASSERT_GT(picture.bytes.size(), 100u);
    ASSERT_TRUE(decoder.Decode(picture.bytes));
    const std::vector<uint8_t> shown = decoder.Planes();
    EXPECT_TRUE(source.get()->pointer_drawn);
    const auto refreshes = source.PollFor(1100ms);
    ASSERT_GE(refreshes.size(), 1u);
    for (const Picture& refresh : refreshes) {
      ASSERT_EQ(refresh.result, 1);
      EXPECT_FALSE(refresh.key);
      EXPECT_LT(refresh.bytes.size(), 16u);
      ASSERT_TRUE(decoder.Decode(refresh.bytes));
      EXPECT_TRUE(decoder.Planes() == shown);
    }
  }
  // A key frame asked for over a still desktop is a real IDR.
  wf_video_force_key(source.get());
  const Picture key = source.Next();
  ASSERT_EQ(key.result, 1);
  EXPECT_TRUE(key.key);
  EXPECT_TRUE(HasNal(key.bytes, kNalIdr));
  ASSERT_TRUE(decoder.Decode(key.bytes));
  EXPECT_TRUE(decoder.complaints().empty()) << decoder.complaints().front();
}

// Pointer moves over a still desktop give pictures with the pointer redrawn, never a copy of
// the desktop; the pointer counts while it is at most 64 pixels outside the monitor.
TEST_F(VideoSourceTest, PointerMovesGivePointerPicturesOnly) {
  VideoSource source(monitors_[1]);
  ASSERT_NE(source.get(), nullptr) << wf_last_error();
  ASSERT_EQ(source.Next().result, 1);
  const uint64_t copies = source.get()->copies;

  struct Step {
    int x, y;
    bool drawn;
    bool visible;  // some of the shape lies inside the picture
  };
  const Step steps[] = {
      {700, 100, true, true},        {720, 140, true, true}, {900, 300, true, true},
      {640 - 60, 200, true, false},   // 60 px left of the monitor: still counts as drawn
      {640 - 65, 200, false, false},  // 65 px left: the picture is sent once more without it
  };
  for (const Step& step : steps) {
    desktop_.MovePointer(step.x, step.y);
    Picture picture = source.Next(400ms);
    ASSERT_EQ(picture.result, 1) << step.x << "," << step.y;
    EXPECT_EQ(source.get()->pointer_drawn, step.drawn) << step.x << "," << step.y;
    EXPECT_EQ(source.get()->last_pointer_x, step.x);
    if (step.visible) {
      EXPECT_NE(source.get()->scratch, source.get()->picture) << step.x << "," << step.y;
    }
  }
  // Moving outside the margin again changes nothing to send.
  desktop_.MovePointer(640 - 200, 200);
  const uint8_t* data = nullptr;
  int length = 0, key = 0;
  EXPECT_EQ(wf_video_next(source.get(), &data, &length, &key), 0);
  EXPECT_EQ(source.get()->copies, copies);
}

// The X server hands out no image of a cursor whose creator has gone (xsetroot has ended when
// it returns); the pointer is still on the screen, so the standard arrow is drawn in its place.
TEST_F(VideoSourceTest, PointerOfAClientThatLeftIsDrawnAsAnArrow) {
  desktop_.MovePointer(300, 200);
  ASSERT_TRUE(RunChecked({"xsetroot", "-cursor_name", "watch"}).ok());
  VideoSource source(monitors_[0]);
  ASSERT_NE(source.get(), nullptr) << wf_last_error();
  ASSERT_EQ(source.Next().result, 1);
  EXPECT_TRUE(source.get()->pointer_drawn);
  EXPECT_NE(source.get()->scratch, source.get()->picture);
  ASSERT_TRUE(RunChecked({"xsetroot", "-def"}).ok());
}

TEST_F(VideoSourceTest, TwoMonitorsAreCapturedIndependently) {
  desktop_.Fill(0, 0, 640, 480, 0, 0, 255);
  desktop_.Fill(640, 0, 640, 480, 0, 255, 0);
  struct Result {
    int status = 0;
    Yuv colour{};
  };
  Result results[2];
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      VideoSource source(monitors_[i]);
      if (source.get() == nullptr) return;
      wf_video_show_cursor(source.get(), 0);
      results[i].status = source.Next().result;
      results[i].colour = PictureAt(source.get(), 320, 240);
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(results[0].status, 1);
  ASSERT_EQ(results[1].status, 1);
  EXPECT_EQ(results[0].colour.y, wf_luma(0, 0, 255));
  EXPECT_EQ(results[0].colour.u, wf_chroma_u(0, 0, 255));
  EXPECT_EQ(results[1].colour.y, wf_luma(0, 255, 0));
  EXPECT_EQ(results[1].colour.v, wf_chroma_v(0, 255, 0));
}

// Drawing on the other monitor is no change for this one.
TEST_F(VideoSourceTest, DamageOnTheOtherMonitorCopiesNothing) {
  VideoSource source(monitors_[0]);
  ASSERT_NE(source.get(), nullptr) << wf_last_error();
  wf_video_show_cursor(source.get(), 0);
  ASSERT_EQ(source.Next().result, 1);
  desktop_.Fill(700, 10, 100, 100, 255, 255, 0);
  const uint8_t* data = nullptr;
  int length = 0, key = 0;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(wf_video_next(source.get(), &data, &length, &key), 0);
  EXPECT_EQ(source.get()->copies, 1u);
}

TEST_F(VideoSourceTest, NonsenseSettingsStillGiveAWorkingSource) {
  // Bitrate 0 and below is raised to the smallest usable one.
  for (int bitrate : {0, -1, -2'000'000}) {
    VideoSource source(monitors_[0], 1920, 30, bitrate);
    ASSERT_NE(source.get(), nullptr) << wf_last_error();
    EXPECT_EQ(source.Next().result, 1);
    wf_video_set_bitrate(source.get(), 0);
    wf_video_set_bitrate(source.get(), -100);
    wf_video_force_key(source.get());
    EXPECT_EQ(source.Next(300ms).result, 1);
  }
  // A frame rate of 0 or below counts as 1 picture per second.
  for (int fps : {0, -30}) {
    VideoSource source(monitors_[0], 1920, fps, 1'000'000);
    ASSERT_NE(source.get(), nullptr) << wf_last_error();
    EXPECT_EQ(source.get()->frame_rate, 1);
    EXPECT_EQ(source.Next().result, 1);
  }
}

TEST_F(VideoSourceTest, OpenFailuresNameTheCause) {
  struct Case {
    wf_display display;
    int longest_side;
    std::string error;
  };
  const Case cases[] = {
      {{1, 0, 0, 0, 640, 480, 1, 0}, 1920, "graphics adapter 1 not found"},
      {{0, 7, 0, 0, 640, 480, 1, 0}, 1920, "monitor 7 not found"},
      {{0, -1, 0, 0, 640, 480, 1, 0}, 1920, "monitor -1 not found"},
      {{0, 0, 0, 0, 640, 480, 1, 0}, 0, "a longest side of 0 leaves no picture"},
      {{0, 0, 0, 0, 640, 480, 1, 0}, -5, "a longest side of -5 leaves no picture"},
  };
  for (const Case& c : cases) {
    WFVideo* video = wf_video_open(&c.display, c.longest_side, 30, 1'000'000, 1);
    EXPECT_EQ(video, nullptr) << c.error;
    EXPECT_EQ(wf_last_error(), c.error);
    wf_video_close(video);
  }
  EXPECT_EQ(wf_video_open(nullptr, 1920, 30, 1'000'000, 1), nullptr);
  wf_video_close(nullptr);
  const uint8_t* data = nullptr;
  int length = 0, key = 0;
  EXPECT_EQ(wf_video_next(nullptr, &data, &length, &key), -1);
  EXPECT_EQ(wf_video_header(nullptr, &data), 0);
}

// A desktop that changes all the time gets the frame rate asked for: each picture is timed from
// when it was due, not from when the work on the one before ended. Pictures are never taken in
// a bunch: none follows the one before much sooner than a frame interval.
TEST(FrameRateTest, ChangingDesktopGetsTheFullFrameRate) {
  // Full HD, where copying and converting a picture takes a few milliseconds.
  Xvfb xvfb(XvfbOptions{.width = 1920, .height = 1080, .monitors = XvfbMonitors::kOne});
  auto started = xvfb.Start();
  ASSERT_TRUE(started.ok()) << started.error().text;
  const auto monitors = Monitors();
  ASSERT_EQ(monitors.size(), 1u);
  std::atomic<bool> stop{false};
  std::thread animation([&] {
    Desktop painter;
    for (int i = 0; !stop; ++i) {
      painter.Fill(100, 100, 200, 200, static_cast<uint8_t>(i * 37), 90, 200);
      std::this_thread::sleep_for(2ms);
    }
  });
  struct Case {
    int fps;
  } cases[] = {{30}, {60}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.fps) + " fps");
    VideoSource source(monitors[0], 1920, c.fps);
    ASSERT_NE(source.get(), nullptr) << wf_last_error();
    ASSERT_EQ(source.Next().result, 1);
    const auto start = std::chrono::steady_clock::now();
    std::vector<double> times;
    const uint8_t* data = nullptr;
    int length = 0, key = 0;
    while (std::chrono::steady_clock::now() - start < 1500ms) {
      const int result = wf_video_next(source.get(), &data, &length, &key);
      ASSERT_GE(result, 0) << wf_last_error();
      // When the picture was taken, whatever its encoding cost afterwards.
      if (result == 1) times.push_back(source.get()->copy_ms);
    }
    ASSERT_GE(times.size(), 2u);
    const double period = 1000.0 / c.fps;
    const double rate = (times.size() - 1) * 1000.0 / (times.back() - times.front());
    EXPECT_GT(rate, c.fps * 0.96) << times.size() << " pictures";
    EXPECT_LE(rate, c.fps * 1.01);
    double shortest = period;
    for (size_t i = 1; i < times.size(); ++i)
      shortest = std::min(shortest, times[i] - times[i - 1]);
    EXPECT_GT(shortest, period * 0.45);
  }
  stop = true;
  animation.join();
}

// Tests that change the monitors get an X server of their own.
class MonitorChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = xvfb_.Start();
    ASSERT_TRUE(started.ok()) << started.error().text;
    monitors_ = Monitors();
    ASSERT_EQ(monitors_.size(), 2u);
  }
  void TearDown() override { wf_portable::SetCaptureRetry({}); }

  Xvfb xvfb_{XvfbOptions{.width = kScreenWidth, .height = kScreenHeight}};
  std::vector<wf_display> monitors_;
};

TEST_F(MonitorChangeTest, ResizedMonitorGivesMinus2) {
  VideoSource source(monitors_[1]);
  ASSERT_NE(source.get(), nullptr) << wf_last_error();
  ASSERT_EQ(source.Next().result, 1);
  ASSERT_TRUE(RunChecked({"xrandr", "--delmonitor", "VIRT-R"}).ok());
  ASSERT_TRUE(RunChecked({"xrandr", "--setmonitor", "VIRT-R", "320/85x240/64+640+0", "none"}).ok());
  EXPECT_EQ(source.Next(2s).result, -2);
}

// A monitor that goes away is retried; meanwhile the last picture is sent again every 500 ms,
// and the source gives up after too many failed attempts with the reason.
TEST_F(MonitorChangeTest, VanishedMonitorIsRetriedThenFails) {
  VideoSource source(monitors_[1]);
  ASSERT_NE(source.get(), nullptr) << wf_last_error();
  ASSERT_EQ(source.Next().result, 1);
  wf_portable::SetCaptureRetry({.interval_ms = 100, .max_failures = 8});
  ASSERT_TRUE(RunChecked({"xrandr", "--delmonitor", "VIRT-R"}).ok());
  const auto pictures = source.PollFor(3s);
  ASSERT_FALSE(pictures.empty());
  EXPECT_EQ(pictures.back().result, -1);
  EXPECT_EQ(wf_last_error(), std::string("monitor 1 not found"));
  // About 0.9 s of retries: at least one refresh picture of the last image went out.
  EXPECT_GE(pictures.size(), 2u);
  for (size_t i = 0; i + 1 < pictures.size(); ++i) EXPECT_EQ(pictures[i].result, 1);
}

// A monitor that comes back at the same size after a brief loss goes on without a failure.
TEST_F(MonitorChangeTest, MonitorBackAtTheSameSizeGoesOn) {
  VideoSource source(monitors_[1]);
  ASSERT_NE(source.get(), nullptr) << wf_last_error();
  ASSERT_EQ(source.Next().result, 1);
  ASSERT_TRUE(RunChecked({"xrandr", "--delmonitor", "VIRT-R"}).ok());
  ASSERT_TRUE(
      RunChecked({"xrandr", "--setmonitor", "VIRT-R", "640/170x480/127+640+0", "none"}).ok());
  const auto pictures = source.PollFor(1200ms);
  ASSERT_FALSE(pictures.empty());
  for (const auto& p : pictures) EXPECT_EQ(p.result, 1);
}

// Removing an earlier monitor moves the others up the list: a source keeps capturing its own
// monitor wherever the list now has it, and when its own monitor goes, it loses capture rather
// than taking the one now at its old position (of the same size).
TEST_F(MonitorChangeTest, SourceFollowsItsMonitorNotItsPosition) {
  Desktop desktop;
  ASSERT_TRUE(desktop.connected());
  desktop.Fill(0, 0, 640, 480, 255, 0, 0);
  desktop.Fill(640, 0, 640, 480, 0, 255, 0);
  desktop.MovePointer(kScreenWidth / 2, kScreenHeight - 1);
  wf_portable::SetCaptureRetry({.interval_ms = 100, .max_failures = 5});
  struct Case {
    int x;         // the monitor opened, VIRT-L or VIRT-R (the second in the list)
    bool goes_on;  // its own monitor stays
    uint8_t r, g;  // its colour
  } cases[] = {{0, false, 255, 0}, {640, true, 0, 255}};
  for (const Case& c : cases) {
    SCOPED_TRACE("monitor at " + std::to_string(c.x));
    if (&c != &cases[0]) {  // both back, in their first order
      ASSERT_TRUE(RunChecked({"xrandr", "--delmonitor", "VIRT-R"}).ok());
      ASSERT_TRUE(
          RunChecked({"xrandr", "--setmonitor", "VIRT-L", "640/170x480/127+0+0", "screen"}).ok());
      ASSERT_TRUE(
          RunChecked({"xrandr", "--setmonitor", "VIRT-R", "640/170x480/127+640+0", "none"}).ok());
    }
    const auto monitors = Monitors();
    ASSERT_EQ(monitors.size(), 2u);
    ASSERT_EQ(monitors[1].x, 640);
    const wf_display& opened = monitors[c.x / 640];
    VideoSource source(opened);
    ASSERT_NE(source.get(), nullptr) << wf_last_error();
    wf_video_show_cursor(source.get(), 0);
    ASSERT_EQ(source.Next().result, 1);
    ASSERT_TRUE(RunChecked({"xrandr", "--delmonitor", "VIRT-L"}).ok());
    // The screen changed: pictures are taken anew after capture is re-created.
    desktop.Fill(0, 0, 640, 480, 254, 0, 0);
    desktop.Fill(640, 0, 640, 480, 0, 254, 0);
    const auto pictures = source.PollFor(1500ms);
    ASSERT_FALSE(pictures.empty());
    EXPECT_EQ(pictures.back().result, c.goes_on ? 1 : -1);
    const Yuv colour = PictureAt(source.get(), 320, 240);
    EXPECT_EQ(colour.y, wf_luma(c.r, c.g, 0));
    EXPECT_EQ(source.get()->x, c.x);
  }
}

// The X server going away fails the source instead of ending the process.
TEST_F(MonitorChangeTest, XServerGoingAwayFailsTheSource) {
  VideoSource source(monitors_[0]);
  ASSERT_NE(source.get(), nullptr) << wf_last_error();
  ASSERT_EQ(source.Next().result, 1);
  xvfb_.Stop();
  EXPECT_EQ(source.Next().result, -1);
  EXPECT_EQ(wf_last_error(), std::string("the X display closed the connection"));
}

TEST_F(MonitorChangeTest, TinyAndOffScreenMonitors) {
  ASSERT_TRUE(RunChecked({"xrandr", "--setmonitor", "TINY", "8/2x8/2+0+0", "none"}).ok());
  ASSERT_TRUE(RunChecked({"xrandr", "--setmonitor", "OFF", "200/53x200/53+1200+400", "none"}).ok());
  const auto monitors = Monitors();
  const wf_display* tiny = nullptr;
  const wf_display* off = nullptr;
  for (const auto& m : monitors) {
    if (m.w == 8) tiny = &m;
    if (m.x == 1200) off = &m;
  }
  ASSERT_NE(tiny, nullptr);
  ASSERT_NE(off, nullptr);
  EXPECT_EQ(wf_video_open(tiny, 1920, 30, 1'000'000, 1), nullptr);
  EXPECT_EQ(wf_last_error(), std::string("monitor reports no size"));
  // Runs past the screen's bottom right corner: the X server refuses the grab.
  EXPECT_EQ(wf_video_open(off, 1920, 30, 1'000'000, 1), nullptr);
  EXPECT_EQ(std::string(wf_last_error()).rfind("the screen could not be captured (BadMatch", 0), 0u)
      << wf_last_error();

  // A monitor without an area is no active monitor: it is neither listed nor opened.
  ASSERT_TRUE(RunChecked({"xrandr", "--setmonitor", "ZERO", "0/0x0/0+0+0", "none"}).ok());
  const auto with_zero = Monitors();
  ASSERT_EQ(with_zero.size(), monitors.size());
  for (const auto& m : with_zero) EXPECT_GT(m.w, 0);
  const int next_output = static_cast<int>(with_zero.size());
  const wf_display zero{0, next_output, 0, 0, 0, 0, 1, 0};
  EXPECT_EQ(wf_video_open(&zero, 1920, 30, 1'000'000, 1), nullptr);
  EXPECT_EQ(wf_last_error(), "monitor " + std::to_string(next_output) + " not found");
}

}  // namespace
