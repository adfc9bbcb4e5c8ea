/*
 * Admit and Release change the total, the per-group counts and the list of unregistered entries
 * together under one lock, so an entry takes up a place exactly while counted_ is true. An entry
 * gives its place back from its destructor, unless an eviction has already passed it on.
 */
#include "connection_table.h"

namespace wayfern::server {

ConnectionTable::ConnectionTable(std::size_t total, std::size_t perAddress)
    : total_(total), perAddress_(perAddress) {}

ConnectionTable::Admission ConnectionTable::Admit(const std::string& group,
                                                  std::function<void()> evict) {
  std::lock_guard lock(mu_);
  auto known = perGroup_.find(group);
  // Checked before the total, so a client at its own limit cannot push out somebody else's
  // connection.
  if (known != perGroup_.end() && known->second >= perAddress_) {
    return {nullptr, Refusal::AddressFull, {}};
  }
  Admission admission;
  if (count_ >= total_) {
    if (unregistered_.empty()) return {nullptr, Refusal::ServerFull, {}};
    Entry* oldest = unregistered_.front();
    unregistered_.pop_front();
    oldest->place_ = unregistered_.end();
    // Release sees this when the evicted entry is destroyed later and returns early; otherwise its
    // place would be given back twice.
    oldest->counted_ = false;
    --count_;
    if (--perGroup_[oldest->group_] == 0) perGroup_.erase(oldest->group_);
    admission.evicted = oldest->group_;
    oldest->evict_();
  }
  admission.entry.reset(new Entry(*this, group, std::move(evict)));
  ++count_;
  ++perGroup_[group];
  admission.entry->place_ = unregistered_.insert(unregistered_.end(), admission.entry.get());
  return admission;
}

void ConnectionTable::Registered(Entry& entry) {
  std::lock_guard lock(mu_);
  if (entry.registered_ || !entry.counted_) return;
  entry.registered_ = true;
  unregistered_.erase(entry.place_);
  entry.place_ = unregistered_.end();
}

std::size_t ConnectionTable::size() const {
  std::lock_guard lock(mu_);
  return count_;
}

void ConnectionTable::Release(Entry& entry) {
  std::lock_guard lock(mu_);
  if (!entry.counted_) return;
  if (!entry.registered_) unregistered_.erase(entry.place_);
  --count_;
  if (--perGroup_[entry.group_] == 0) perGroup_.erase(entry.group_);
}

ConnectionTable::Entry::~Entry() { table_.Release(*this); }

}  // namespace wayfern::server
