// A Host on a fresh data folder and its own event-loop thread, with the signalling client the
// test chooses, and its log lines recorded.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/host.h"
#include "support/temp_dir.h"

namespace wayfern::testing {

class HostHarness {
 public:
  explicit HostHarness(std::string name = "host") : dataDir_(folder_.File(name)) {
    setenv("WAYFERN_KEY_FILE", folder_.File("key/secrets.key").c_str(), 1);
    std::filesystem::create_directories(dataDir_);
  }
  ~HostHarness() { Stop(); }

  void WriteSettings(const std::string& json) {
    std::ofstream(dataDir_ + "/settings.json") << json;
  }

  // Starts the host with the signalling client that makeSignal builds.
  void Start(host::SignalFactory makeSignal, util::Clock* clock = nullptr) {
    auto store = store::Store::OpenDir(dataDir_);
    ASSERT_TRUE(store.ok()) << store.error().text;
    store_ = *store;
    host::Options options;
    options.clock = clock;
    options.computerName = [] { return std::string("test-pc"); };
    options.makeSignal = std::move(makeSignal);
    auto created = host::Host::New(store_, util::Logf([this](std::string_view line) {
                                     std::lock_guard lock(mutex_);
                                     log_.emplace_back(line);
                                     changed_.notify_all();
                                   }),
                                   std::move(options));
    ASSERT_TRUE(created.ok()) << created.error().text;
    host_ = std::move(*created);
    loop_ = std::thread([this] { host_->Run(); });
    host_->Call([] {});
  }

  void Stop() {
    if (!host_) return;
    host_->StopLoop();
    loop_.join();
    host_.reset();
  }

  host::Host& host() { return *host_; }
  store::Store& store() { return *store_; }
  const std::string& dataDir() const { return dataDir_; }
  const TempDir& folder() const { return folder_; }

  host::Status Status() {
    host::Status status;
    host_->Call([&] { status = host_->Status(); });
    return status;
  }

  std::vector<std::string> Log() {
    std::lock_guard lock(mutex_);
    return log_;
  }

  bool WaitForLog(const std::string& line, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(
        lock, limit, [&] { return std::find(log_.begin(), log_.end(), line) != log_.end(); });
  }

  // Polls the status until `done` holds (real time, at most `limit`).
  bool WaitForStatus(const std::function<bool(const host::Status&)>& done,
                     std::chrono::seconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done(Status())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done(Status());
  }

 private:
  TempDir folder_;
  std::string dataDir_;
  std::shared_ptr<store::Store> store_;
  std::unique_ptr<host::Host> host_;
  std::thread loop_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> log_;
};

}  // namespace wayfern::testing
