// Monitors and video sources under wine. wine lists its monitor and creates a
// Direct3D device but has no desktop duplication, no video processor and no H.264 encoder: the
// duplication and the encoder are the test's stand-ins, the conversion runs on the processor.
#include <gtest/gtest.h>

#include <objbase.h>

#include <string>
#include <vector>

#include "fake_duplication.h"
#include "fake_encoder.h"
#include "portable/capture_retry.h"
#include "test_window.h"
#include "wf.h"
#include "windows/duplication.h"

namespace {

using wf_test::Script;

TEST(DisplaysTest, TheXvfbScreenIsThePrimaryMonitor) {
  wf_display displays[8] = {};
  ASSERT_EQ(wf_displays(displays, 8), 1);
  const wf_display& d = displays[0];
  EXPECT_EQ(d.adapter, 0);
  EXPECT_EQ(d.output, 0);
  EXPECT_EQ(d.x, 0);
  EXPECT_EQ(d.y, 0);
  EXPECT_EQ(d.w, GetSystemMetrics(SM_CXSCREEN));
  EXPECT_EQ(d.h, GetSystemMetrics(SM_CYSCREEN));
  EXPECT_EQ(d.primary, 1);
  EXPECT_EQ(d.rotation, 0);
  EXPECT_EQ(wf_displays(displays, 0), 0);
}

class VideoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  void SetUp() override {
    Script() = {};
    wf_windows::UseDuplicateFunction(wf_test::FakeDuplicate);
    wf_portable::SetCaptureRetry({0, 3});  // every call re-creates; the fourth failure gives up
    wf_test::RegisterFakeEncoder(L"Fake H.264");
  }
  void TearDown() override {
    wf_video_close(video);
    wf_test::UnregisterFakeEncoder();
    wf_windows::UseDuplicateFunction(nullptr);
    wf_portable::SetCaptureRetry({});
  }
  // Opens the 64 x 48 stand-in desktop.
  WFVideo* Open() {
    const wf_display display = {0, 0, 0, 0, 64, 48, 1, 0};
    video = wf_video_open(&display, 1920, 30, 1000000, 0);
    if (video != nullptr) wf_video_show_cursor(video, 0);
    return video;
  }
  int32_t Next() {
    const uint8_t* data = nullptr;
    length = 0;
    key = -1;
    const int32_t result = wf_video_next(video, &data, &length, &key);
    bytes = result == 1 ? std::vector<uint8_t>(data, data + length) : std::vector<uint8_t>();
    return result;
  }
  WFVideo* video = nullptr;
  std::vector<uint8_t> bytes;
  int32_t length = 0, key = -1;
};

TEST_F(VideoTest, OpeningFailsWithTheReason) {
  struct Case {
    const char* name;
    wf_display display;
    std::deque<wf_test::DuplicationScript::Creation> creations;
    bool real_duplication, encoder;
    std::string want;
  } cases[] = {
      {"wine's own duplication",
       {0, 0, 0, 0, 64, 48, 1, 0},
       {},
       true,
       true,
       "the screen could not be captured (0x80004001)"},
      {"protected screen",
       {0, 0, 0, 0, 64, 48, 1, 0},
       {{E_ACCESSDENIED, 0, 0}},
       false,
       true,
       "Windows is showing a protected screen (sign-in or an administrator prompt) "
       "(0x80070005)"},
      {"busy",
       {0, 0, 0, 0, 64, 48, 1, 0},
       {{DXGI_ERROR_NOT_CURRENTLY_AVAILABLE, 0, 0}},
       false,
       true,
       "too many programs are capturing the screen (0x887a0022)"},
      {"unsupported",
       {0, 0, 0, 0, 64, 48, 1, 0},
       {{DXGI_ERROR_UNSUPPORTED, 0, 0}},
       false,
       true,
       "this graphics setup does not allow screen capture (try running on the integrated "
       "graphics) (0x887a0004)"},
      {"no adapter", {7, 0, 0, 0, 64, 48, 0, 0}, {}, false, true, "graphics adapter 7 not found"},
      {"no output", {0, 5, 0, 0, 64, 48, 0, 0}, {}, false, true, "monitor 5 not found"},
      {"tiny mode",
       {0, 0, 0, 0, 64, 48, 1, 0},
       {{S_OK, 8, 48}},
       false,
       true,
       "monitor reports no size"},
      {"no encoder",
       {0, 0, 0, 0, 64, 48, 1, 0},
       {{S_OK, 64, 48}},
       false,
       false,
       "no H.264 encoder on this PC would start at 64x48"},
  };
  for (const Case& c : cases) {
    Script().creations = c.creations;
    wf_windows::UseDuplicateFunction(c.real_duplication ? nullptr : wf_test::FakeDuplicate);
    if (!c.encoder) wf_test::UnregisterFakeEncoder();
    EXPECT_EQ(wf_video_open(&c.display, 1920, 30, 1000000, 0), nullptr) << c.name;
    EXPECT_EQ(wf_last_error(), c.want) << c.name;
  }
}

TEST_F(VideoTest, PicturesAreConvertedOnTheProcessorAndEncoded) {
  Script().creations = {{S_OK, 64, 48}};
  Script().frames = {S_OK};
  ASSERT_NE(Open(), nullptr) << wf_last_error();
  int32_t width = 0, height = 0;
  wf_video_size(video, &width, &height);
  EXPECT_EQ(width, 64);
  EXPECT_EQ(height, 48);
  EXPECT_STREQ(wf_video_encoder(video),
               "H.264 encoder (software), colours converted on the processor");

  ASSERT_EQ(Next(), 1);
  EXPECT_EQ(key, 1) << "the first picture is a key frame";
  EXPECT_EQ(bytes, wf_test::kFakeIdr);
  ASSERT_EQ(wf_test::FakeLog().first_luma.size(), 1u);
  EXPECT_EQ(wf_test::FakeLog().first_luma[0], 63) << "a red desktop";
  const uint8_t* header = nullptr;
  ASSERT_EQ(wf_video_header(video, &header), static_cast<int32_t>(wf_test::kFakeHeader.size()));
  EXPECT_EQ(std::vector<uint8_t>(header, header + wf_test::kFakeHeader.size()),
            wf_test::kFakeHeader);

  EXPECT_EQ(Next(), 0) << "a still desktop is not encoded again at once";
  Script().frames = {wf_test::kPointerOnlyFrame};
  EXPECT_EQ(Next(), 0) << "a pointer-only frame with the pointer hidden changes nothing";

  wf_video_set_bitrate(video, 700000);
  wf_video_force_key(video);
  ASSERT_EQ(Next(), 1);
  EXPECT_EQ(key, 1);
  EXPECT_EQ(wf_test::FakeLog().codec_values.back(), "force key=1");
  EXPECT_EQ(wf_test::FakeLog().codec_values[wf_test::FakeLog().codec_values.size() - 2],
            "mean bitrate=700000");

  // The refresh: at least every 500 ms the last picture is encoded again.
  int refreshed = 0;
  for (int i = 0; i < 40 && refreshed == 0; ++i) refreshed = Next();
  EXPECT_EQ(refreshed, 1);
  EXPECT_EQ(key, 0);
}

TEST_F(VideoTest, ThePointerIsDrawnInWhereItIsAndErasedWhenHidden) {
  Script().creations = {{S_OK, 64, 48}};
  Script().frames = {S_OK};
  wf_test::TestWindow window;
  std::vector<uint8_t> and_plane(16 * 2, 0x00), xor_plane(16 * 2, 0xFF);  // 16 x 16 white
  window.cursor =
      CreateCursor(GetModuleHandleW(nullptr), 0, 0, 16, 16, and_plane.data(), xor_plane.data());
  const auto move = [&](int x, int y) {
    const wf_input event = {WF_INPUT_MOVE, x, y, 0, 0, 0, 0, 0, 0};
    wf_inject(&event, 1);
    window.Pump(50);
    SetCursor(window.cursor);
  };
  const auto luma = [](int x, int y) { return wf_test::FakeLog().last_picture.at(y * 64 + x); };
  move(20, 20);
  ASSERT_NE(Open(), nullptr) << wf_last_error();
  wf_video_show_cursor(video, 1);

  ASSERT_EQ(Next(), 1);
  EXPECT_EQ(luma(20, 20), 235) << "under the pointer";
  EXPECT_EQ(luma(35, 35), 235);
  EXPECT_EQ(luma(19, 20), 63) << "the red desktop beside it";
  EXPECT_EQ(Next(), 0) << "the same pointer at the same place";

  move(30, 30);
  ASSERT_EQ(Next(), 1);
  EXPECT_EQ(luma(30, 30), 235);
  EXPECT_EQ(luma(20, 20), 63);

  wf_video_show_cursor(video, 0);
  ASSERT_EQ(Next(), 1) << "the pointer is erased";
  EXPECT_EQ(luma(30, 30), 63);

  move(200, 200);  // beyond the 64 pixels around the monitor
  wf_video_show_cursor(video, 1);
  EXPECT_EQ(Next(), 0);
  DestroyCursor(window.cursor);
}

TEST_F(VideoTest, LostCaptureIsRetriedThenGivenUp) {
  Script().creations = {{S_OK, 64, 48}};  // then E_NOTIMPL, as wine answers
  Script().frames = {S_OK, DXGI_ERROR_ACCESS_LOST};
  ASSERT_NE(Open(), nullptr) << wf_last_error();
  ASSERT_EQ(Next(), 1);
  std::vector<int32_t> results;
  for (int i = 0; i < 20 && (results.empty() || results.back() >= 0); ++i) {
    results.push_back(Next());
  }
  // Lost, then three failed re-creations that are still retried, then the fourth gives up.
  const std::vector<int32_t> want = {0, 0, 0, 0, -1};
  EXPECT_EQ(results, want);
  EXPECT_EQ(Script().creation_calls, 5);
  EXPECT_STREQ(wf_last_error(), "the screen could not be captured (0x80004001)");
}

TEST_F(VideoTest, ARecreatedCaptureOfAnotherSizeIsReported) {
  Script().creations = {{S_OK, 64, 48}, {E_ACCESSDENIED, 0, 0}, {S_OK, 80, 48}};
  Script().frames = {S_OK, DXGI_ERROR_ACCESS_LOST};
  ASSERT_NE(Open(), nullptr) << wf_last_error();
  ASSERT_EQ(Next(), 1);
  EXPECT_EQ(Next(), 0);  // lost
  EXPECT_EQ(Next(), 0);  // refused once: still retrying
  EXPECT_EQ(Next(), -2);
}

}  // namespace
