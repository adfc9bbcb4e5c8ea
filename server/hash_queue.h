// Admission to the password-hashing threads: at most `capacity` requests wait or hash at once,
// and at most `perClient` of them from one client, so that a flood from one address cannot
// stand between an honest sign-in and a hashing thread. A request that finds no room is
// answered at once instead of queueing. Safe to use from several threads.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace wayfern::server {

class HashQueue {
 public:
  HashQueue(std::size_t capacity, std::size_t perClient);

  // Holds a place until destroyed; empty when there was no room.
  class Ticket {
   public:
    Ticket() = default;
    explicit operator bool() const { return place_ != nullptr; }

   private:
    friend class HashQueue;
    struct Place;
    explicit Ticket(std::shared_ptr<Place> place) : place_(std::move(place)) {}
    std::shared_ptr<Place> place_;
  };

  Ticket Enter(const std::string& client);
  std::size_t size() const;

 private:
  void Leave(const std::string& client);

  std::size_t capacity_;
  std::size_t perClient_;
  mutable std::mutex mu_;
  std::size_t total_ = 0;
  std::unordered_map<std::string, std::size_t> perClientCount_;
};

}  // namespace wayfern::server
