// The server's open connections, counted in total and per client address. A connection beyond
// its address's share is refused; when the total is reached, the oldest connection that has not
// registered a device (an HTTP request, a TLS handshake, a WebSocket before "register") makes
// room for the new one, and only when every connection is registered is the new one refused.
// Safe to use from several threads.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace wayfern::server {

class ConnectionTable {
 public:
  ConnectionTable(std::size_t total, std::size_t perAddress);

  // One admitted connection; destroying it frees its place.
  class Entry;
  enum class Refusal { None, AddressFull, ServerFull };
  struct Admission {
    std::shared_ptr<Entry> entry;  // empty when refused
    Refusal refusal = Refusal::None;
    std::string evicted;  // the group of the connection that made room, if one did
  };

  // `group` is the client's address group; `evict` ends the connection when it has to make
  // room. It is called with the table's lock held, so it must only hand the work on.
  Admission Admit(const std::string& group, std::function<void()> evict);
  // A registered connection is never evicted.
  void Registered(Entry& entry);
  std::size_t size() const;

 private:
  friend class Entry;
  void Release(Entry& entry);

  std::size_t total_;
  std::size_t perAddress_;
  mutable std::mutex mu_;
  std::size_t count_ = 0;
  std::unordered_map<std::string, std::size_t> perGroup_;
  std::list<Entry*> unregistered_;  // oldest first
};

class ConnectionTable::Entry {
 public:
  ~Entry();
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

 private:
  friend class ConnectionTable;
  Entry(ConnectionTable& table, std::string group, std::function<void()> evict)
      : table_(table), group_(std::move(group)), evict_(std::move(evict)) {}

  ConnectionTable& table_;
  std::string group_;
  std::function<void()> evict_;
  bool counted_ = true;  // false once evicted: its place went to another connection
  bool registered_ = false;
  std::list<Entry*>::iterator place_;
};

}  // namespace wayfern::server
