// The settings server and the self test in this process, on the fake native layer, so that the
// request parsing and the report run under the sanitizers too.
#include <gmock/gmock.h>

#include <tuple>

#include "host/settings_server.h"
#include "native/fake/wf_fake.h"
#include "raw_http.h"
#include "support/host_fixture.h"
#include "support/process.h"

namespace wayfern {
namespace {

using settings_test::HttpReply;
using settings_test::RawHttp;
using ::testing::HasSubstr;

class SettingsServerTest : public testing::HostFixture {
 protected:
  void SetUp() override {
    StartHost();
    auto started = host::StartUI(*host_);
    ASSERT_TRUE(started.ok()) << started.error().text;
    ui_ = *started;
    auto running = util::ParseJsonObject(testing::ReadWholeFile(dataDir_ + "/running.json"));
    ASSERT_TRUE(running.has_value());
    token_ = util::JsonString(*running, "token");
    ASSERT_EQ(util::JsonInt(*running, "port"), ui_->port());
  }

  util::Json Do(const util::Json& action) {
    HttpReply reply = RawHttp(ui_->port(), settings_test::Post(ui_->port(), action.dump(), token_));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return util::ParseJsonObject(reply.body).value_or(util::Json::object());
  }

  std::shared_ptr<host::UI> ui_;
  std::string token_;
};

TEST_F(SettingsServerTest, HostileRequestsAreRefused) {
  for (const auto& c : settings_test::HostileRequests(ui_->port(), token_)) {
    HttpReply reply = RawHttp(ui_->port(), c.request);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
  }
  bool allowed = true;
  std::string name;
  host_->Call([&] {
    allowed = host_->Settings().AllowControl;
    name = host_->Settings().DeviceName;
  });
  EXPECT_FALSE(allowed);
  EXPECT_EQ(name, "test-pc");
  EXPECT_FALSE(std::filesystem::exists(dataDir_ + "/settings.json")) << "nothing was saved";
}

TEST_F(SettingsServerTest, ForwardReachesTheServerOnlyThroughATrustedFile) {
  auto path = [this](std::string_view name) { return dataDir_ + "/" + std::string(name); };
  EXPECT_TRUE(host::Forward(path, "no such action", ""));
  EXPECT_TRUE(host::Forward(path, "name", "Forwarded"));
  std::string name;
  host_->Call([&] { name = host_->Settings().DeviceName; });
  EXPECT_EQ(name, "Forwarded");

  std::string running = testing::ReadWholeFile(dataDir_ + "/running.json");
  for (std::string contents : {std::string(R"({"port":0,"token":"x"})"), std::string("{"),
                               std::string(R"({"port":"1","token":1})"), std::string(5000, ' ')}) {
    std::ofstream(dataDir_ + "/running.json") << contents;
    EXPECT_FALSE(host::Forward(path, "show", "")) << contents;
  }
  std::filesystem::remove(dataDir_ + "/running.json");
  EXPECT_FALSE(host::Forward(path, "show", ""));
}

// The self test on scripted native sources: only the first three monitors, the software
// encoder after a hardware failure with its note, the rotation line, and the sound failure.
TEST_F(SettingsServerTest, SelfTestReportsEveryCheck) {
  std::vector<wf_display> monitors(4);
  for (int i = 0; i < 4; ++i) monitors[i] = {0, i, 1920 * i, 0, 1920, 1080, 0, 0};
  monitors[0].primary = 1;
  monitors[0].rotation = 90;
  fake::SetDisplays(monitors);
  fake::ScriptVideo({.openError = "no graphics chip"});
  fake::ScriptVideo({.steps = {fake::VideoStep::Failure("capture lost")}});
  fake::ScriptVideo({.steps = {fake::VideoStep::Failure("gone")}});
  fake::ScriptVideo({.openError = "busy"});
  fake::ScriptVideo({.openError = "also busy"});
  fake::ScriptAudio({.openError = "no sound device"});

  util::Json reply = Do({{"action", "selftest"}});
  EXPECT_EQ(reply["ok"], false);
  std::string report = reply["error"];
  std::vector<std::string> lines;
  for (std::size_t at = 0; at <= report.size();) {
    std::size_t end = std::min(report.find('\n', at), report.size());
    lines.push_back(report.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 7u) << report;
  EXPECT_EQ(
      lines[0],
      "Administrator rights: no (programs opened \"as administrator\" cannot be controlled).");
  EXPECT_EQ(lines[1],
            "Monitor 1: FAILED after 0 pictures: capture lost (the graphics chip's encoder did not "
            "start: no graphics chip)");
  EXPECT_EQ(lines[2], "Monitor 1 is rotated; this version shows rotated monitors sideways.");
  EXPECT_EQ(lines[3], "Monitor 2: FAILED after 0 pictures: gone");
  EXPECT_EQ(lines[4],
            "Monitor 3: FAILED: also busy (the graphics chip's encoder did not start: busy)");
  EXPECT_EQ(lines[5], "Sound: FAILED: no sound device");
  EXPECT_THAT(lines[6], ::testing::StartsWith("Pointer: "));

  std::vector<fake::VideoRecord> videos = fake::Videos();
  ASSERT_GE(videos.size(), 4u);
  // Longest side, pictures per second and software only: the hardware try, then the fallback.
  auto opening = [](const fake::VideoRecord& v) {
    return std::tuple(v.maxLongSide, v.fps, v.bitrate, v.softwareOnly);
  };
  EXPECT_EQ(opening(videos[0]), std::tuple(2560, 60, 8000000, 0));
  EXPECT_EQ(opening(videos[1]), std::tuple(1920, 30, 8000000, 1));
  for (const auto& video : videos) EXPECT_NE(video.display.x, 1920 * 3) << "no fourth monitor";
  for (const auto& line : lines) {
    EXPECT_THAT(Log(), ::testing::Contains("selftest: " + line));
  }
}

}  // namespace
}  // namespace wayfern
