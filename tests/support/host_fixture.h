// A Host on a fresh data folder, on a fake clock and with a RecordingSignal, running its event
// loop on a thread of its own; its log lines are recorded.
//
// Header-only: it needs wayfern_host, which wayfern_test_support must not depend on.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/host.h"
#include "support/recording_signal.h"
#include "support/temp_dir.h"
#include "util/clock.h"

namespace wayfern::testing {

class HostFixture : public ::testing::Test {
 protected:
  HostFixture() : dataDir_(folder_.File("data")) {
    setenv("WAYFERN_KEY_FILE", folder_.File("key/secrets.key").c_str(), 1);
    std::filesystem::create_directories(dataDir_);
  }

  void TearDown() override { StopHost(); }

  void WriteSettings(const std::string& json) {
    std::ofstream(dataDir_ + "/settings.json") << json;
  }

  // Fills in the clock, the computer name and the signalling client; the caller may bring the
  // rest of the options (a session factory).
  void StartHost(host::Options options = {}) {
    auto store = store::Store::OpenDir(dataDir_);
    ASSERT_TRUE(store.ok()) << store.error().text;
    store_ = *store;
    options.clock = &clock_;
    options.computerName = [] { return std::string("test-pc"); };
    options.makeSignal = [this](const proto::Identity&, util::Logf) {
      auto signal = std::make_unique<RecordingSignal>();
      signal_ = signal.get();
      return signal;
    };
    auto created = host::Host::New(store_, util::Logf([this](std::string_view line) {
                                     std::lock_guard lock(logMutex_);
                                     log_.emplace_back(line);
                                   }),
                                   std::move(options));
    ASSERT_TRUE(created.ok()) << created.error().text;
    host_ = std::move(*created);
    loop_ = std::thread([this] { host_->Run(); });
    host_->Call([] {});
  }

  void StopHost() {
    if (!host_) return;
    host_->StopLoop();
    loop_.join();
    host_.reset();
  }

  std::vector<std::string> Log() {
    std::lock_guard lock(logMutex_);
    return log_;
  }

  TempDir folder_;
  std::string dataDir_;
  util::FakeClock clock_;
  std::shared_ptr<store::Store> store_;
  RecordingSignal* signal_ = nullptr;
  std::unique_ptr<host::Host> host_;
  std::thread loop_;
  std::mutex logMutex_;
  std::vector<std::string> log_;
};

}  // namespace wayfern::testing
