/*
 * The setters merge their changes into pending_ under mu_; Run takes the whole map, writes it with
 * the lock released and then moves done_ on. Flush compares two counters: handedIn_ counts the
 * changes, and done_ is the count that finished rounds have reached.
 */
#include "device_writer.h"

#include <vector>

namespace wayfern::server {

namespace {

std::unique_ptr<Storage> OwnConnection(const Storage& storage) {
  auto own = storage.Reopen();
  return own ? std::move(*own) : nullptr;
}

}  // namespace

// The thread starts in the last initializer, so thread_ must stay the last member: Run uses the
// others at once.
DeviceWriter::DeviceWriter(Storage& storage, util::Logf logf)
    : own_(OwnConnection(storage)),
      storage_(own_ ? *own_ : storage),
      logf_(std::move(logf)),
      thread_([this] { Run(); }) {}

DeviceWriter::~DeviceWriter() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void DeviceWriter::Save(Device device) {
  std::string id = device.id;
  // The record replaces field changes still waiting, which are older than it.
  Merge(id, [&device](DeviceChange& change) {
    change.save = std::move(device);
    change.host.reset();
    change.lastSeen.reset();
  });
}

// A field set while the whole record waits goes into that record.
void DeviceWriter::SetHost(const std::string& id, bool host) {
  Merge(id, [host](DeviceChange& change) {
    if (change.save) {
      change.save->host = host;
    } else {
      change.host = host;
    }
  });
}

void DeviceWriter::SetLastSeen(const std::string& id, std::int64_t unixSeconds) {
  Merge(id, [unixSeconds](DeviceChange& change) {
    if (change.save) {
      change.save->lastSeen = unixSeconds;
    } else {
      change.lastSeen = unixSeconds;
    }
  });
}

void DeviceWriter::Merge(const std::string& id, const std::function<void(DeviceChange&)>& apply) {
  std::lock_guard lock(mu_);
  DeviceChange& change = pending_[id];
  change.id = id;
  apply(change);
  ++handedIn_;
  wake_.notify_one();
}

void DeviceWriter::Flush() {
  std::unique_lock lock(mu_);
  std::uint64_t wanted = handedIn_;
  written_.wait(lock, [&] { return done_ >= wanted; });
}

void DeviceWriter::Run() {
  std::unique_lock lock(mu_);
  while (true) {
    wake_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
    // Stopping alone does not end the loop; what still waits is written first.
    if (pending_.empty()) return;
    std::vector<DeviceChange> round;
    round.reserve(pending_.size());
    for (auto& [id, change] : pending_) round.push_back(std::move(change));
    pending_.clear();
    // Read under the same lock that emptied the map, so it covers exactly the changes taken so
    // far. Three changes to one device are one entry here but count as three.
    std::uint64_t upTo = handedIn_;
    lock.unlock();
    if (auto status = storage_.ApplyDeviceChanges(round); !status) {
      logf_("server: %s", status.error());
    }
    lock.lock();
    done_ = upTo;
    written_.notify_all();
  }
}

}  // namespace wayfern::server
