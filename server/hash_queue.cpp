/*
 * Enter counts a client in, and the Place behind the ticket counts it out when the last copy of
 * the ticket goes. The queue must therefore outlive its tickets.
 */
#include "hash_queue.h"

namespace wayfern::server {

struct HashQueue::Ticket::Place {
  HashQueue& queue;
  std::string client;
  ~Place() { queue.Leave(client); }
};

HashQueue::HashQueue(std::size_t capacity, std::size_t perClient)
    : capacity_(capacity), perClient_(perClient) {}

HashQueue::Ticket HashQueue::Enter(const std::string& client) {
  std::lock_guard lock(mu_);
  std::size_t& mine = perClientCount_[client];
  if (total_ >= capacity_ || mine >= perClient_) {
    // A zero count was just created by operator[]; it is removed so that refused clients leave no
    // entries behind.
    if (mine == 0) perClientCount_.erase(client);
    return Ticket();
  }
  ++mine;
  ++total_;
  return Ticket(std::shared_ptr<Ticket::Place>(new Ticket::Place{*this, client}));
}

std::size_t HashQueue::size() const {
  std::lock_guard lock(mu_);
  return total_;
}

void HashQueue::Leave(const std::string& client) {
  std::lock_guard lock(mu_);
  --total_;
  if (auto it = perClientCount_.find(client); it != perClientCount_.end() && --it->second == 0) {
    perClientCount_.erase(it);
  }
}

}  // namespace wayfern::server
