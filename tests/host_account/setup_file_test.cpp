#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host_fixture.h"
#include "support/recording_signal.h"

namespace wayfern::host {
namespace {

using ::testing::Contains;

constexpr const char* kNotASetupFile = "That is not a Wayfern setup file.";
constexpr const char* kUnreadable = "Could not read that file.";

class SetupFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_.WriteSettings(
        R"({"serverURL":"wss://old.example.com/ws","signedInEmail":"a@b.c","accountName":"Acme"})");
    harness_.Start([this](const proto::Identity&, util::Logf) {
      auto signal = std::make_unique<testing::RecordingSignal>();
      signal_ = signal.get();
      return signal;
    });
  }

  std::string WriteFile(const std::string& name, const std::string& contents) {
    std::string path = harness_.folder().File(name);
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }

  util::Status ImportFile(const std::string& path) {
    util::Status result;
    harness_.host().Call([&] { result = harness_.host().ImportSetupFile(path); });
    return result;
  }

  util::Status Import(const std::string& data) {
    util::Status result;
    harness_.host().Call([&] { result = harness_.host().ImportSetup(data); });
    return result;
  }

  testing::HostHarness harness_;
  testing::RecordingSignal* signal_ = nullptr;
};

TEST_F(SetupFileTest, ImportFromAPathConfiguresAndDeletesTheFile) {
  std::string path = WriteFile(
      "office.wayfern",
      R"({"server":" wss://signal.example.com/ws ","accessKey":"0123456789abcdef","note":"x"})");
  ASSERT_TRUE(ImportFile(path).ok());
  EXPECT_FALSE(std::filesystem::exists(path));

  host::Status status = harness_.Status();
  EXPECT_TRUE(status.Configured);
  EXPECT_FALSE(status.SignedIn);
  EXPECT_EQ(status.Account, "");
  EXPECT_EQ(status.Server, " wss://signal.example.com/ws ");  // kept as written
  EXPECT_EQ(harness_.store().LoadSecrets().AccessKey, "0123456789abcdef");
  EXPECT_EQ(harness_.store().LoadSettings().SignedInEmail, "");
  ASSERT_FALSE(signal_->started().empty());
  EXPECT_EQ(signal_->started().back().url, "wss://signal.example.com/ws");
  EXPECT_EQ(signal_->started().back().accessKey, "0123456789abcdef");
  EXPECT_THAT(harness_.Log(), Contains("app: setup file loaded"));
}

TEST_F(SetupFileTest, FileIsKeptWhenItsContentsCouldNotBeSaved) {
  std::string path =
      WriteFile("office.wayfern",
                R"({"server":"wss://signal.example.com/ws","accessKey":"0123456789abcdef"})");
  // Saves fail, whoever runs the test: the data folder is gone.
  std::filesystem::remove_all(harness_.dataDir());
  ASSERT_TRUE(ImportFile(path).ok()) << "the import takes effect in memory";
  EXPECT_TRUE(std::filesystem::exists(path)) << "the file may be the only copy of the key";
  EXPECT_TRUE(harness_.Status().Configured);
  auto log = harness_.Log();
  EXPECT_THAT(log, Contains(::testing::StartsWith("app: could not save settings: ")));
  EXPECT_THAT(log, Contains("app: the setup file is kept because its settings could not be saved"));
}

TEST_F(SetupFileTest, RefusesWhatIsNotASetupFileAndKeepsIt) {
  const std::string cases[] = {
      R"({"server":"wss://signal.example.com/ws","accessKey":"0123456789abcde"})",  // 15
      R"({"server":"https://signal.example.com/ws","accessKey":"0123456789abcdef"})",
      R"({"server":"ws://signal.example.com/ws","accessKey":"0123456789abcdef"})",
      R"({"server":"wss://signal.example.com/ws","accessKey":1234567890123456})",
      R"({"server":["wss://signal.example.com/ws"],"accessKey":"0123456789abcdef"})",
      R"({"accessKey":"0123456789abcdef"})",
      R"({"server":"wss://signal.example.com/ws"})",
      R"(["wss://signal.example.com/ws","0123456789abcdef"])",
      R"({"server":"wss://signal.example.com/ws","accessKey":"0123456789abcdef")",
      "",
      std::string(100000, '{'),
  };
  int index = 0;
  for (const auto& contents : cases) {
    SCOPED_TRACE(contents.substr(0, 80));
    std::string path = WriteFile("bad" + std::to_string(index++) + ".wayfern", contents);
    util::Status result = ImportFile(path);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text, kNotASetupFile);
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  host::Status status = harness_.Status();
  EXPECT_TRUE(status.SignedIn);
  EXPECT_EQ(status.Server, "wss://old.example.com/ws");
  EXPECT_THAT(harness_.Log(), ::testing::Not(Contains("app: setup file loaded")));
}

TEST_F(SetupFileTest, ReadsOnlyRegularFilesOfModestSize) {
  std::string folder = harness_.folder().File("a-folder.wayfern");
  std::filesystem::create_directories(folder);
  std::string fifo = harness_.folder().File("pipe.wayfern");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string huge = WriteFile(
      "huge.wayfern",
      R"({"server":"wss://signal.example.com/ws","accessKey":"0123456789abcdef","pad":")" +
          std::string(200000, 'p') + "\"}");

  const std::pair<std::string, const char*> cases[] = {
      {harness_.folder().File("missing.wayfern"), kUnreadable},
      {folder, kUnreadable},
      {fifo, kUnreadable},  // must not wait for a writer
      {"/dev/zero", kUnreadable},
      {huge, kNotASetupFile},
  };
  for (const auto& [path, error] : cases) {
    util::Status result = ImportFile(path);
    ASSERT_FALSE(result.ok()) << path;
    EXPECT_EQ(result.error().text, error) << path;
  }
  EXPECT_TRUE(std::filesystem::exists(huge));
  EXPECT_TRUE(std::filesystem::exists(fifo));
  EXPECT_TRUE(harness_.Status().SignedIn);
}

TEST_F(SetupFileTest, ImportOfContentsDeletesNothing) {
  std::string contents =
      R"({"server":"wss://signal.example.com/ws","accessKey":"0123456789abcdef"})";
  std::string path = WriteFile("kept.wayfern", contents);
  ASSERT_TRUE(Import(contents).ok());
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_TRUE(harness_.Status().Configured);
}

}  // namespace
}  // namespace wayfern::host
