// Writes the device records that registrations, "set" messages and ends of connections change,
// on a thread of its own, so that the network thread never waits for the database. Changes to
// one device wait merged (the newest value of each field wins) and are written together in one
// transaction per round, on a database connection of its own when one opens. Safe to use from
// several threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "storage.h"
#include "util/format.h"

namespace wayfern::server {

class DeviceWriter {
 public:
  DeviceWriter(Storage& storage, util::Logf logf);
  // Writes what is still waiting, then ends the thread.
  ~DeviceWriter();
  DeviceWriter(const DeviceWriter&) = delete;
  DeviceWriter& operator=(const DeviceWriter&) = delete;

  // The whole record of a device that registered; its enrolment is kept.
  void Save(Device device);
  void SetHost(const std::string& id, bool host);
  void SetLastSeen(const std::string& id, std::int64_t unixSeconds);
  // Returns once everything handed in before the call is written.
  void Flush();

 private:
  void Run();
  void Merge(const std::string& id, const std::function<void(DeviceChange&)>& apply);

  std::unique_ptr<Storage> own_;
  Storage& storage_;
  util::Logf logf_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable written_;
  std::map<std::string, DeviceChange> pending_;
  std::uint64_t handedIn_ = 0;
  std::uint64_t done_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace wayfern::server
