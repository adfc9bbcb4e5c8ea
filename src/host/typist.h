// Types long texts beside the host's event loop. One character can take the native layer tens
// of milliseconds (the Linux backend remaps a spare key and gives clients time to see it), so a
// text of thousands would hold the loop for minutes; here it goes out on a thread of its own,
// one character per native call, and a stop takes effect after the character in flight.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/input.h"

namespace wayfern::host {

class Typist {
 public:
  Typist() = default;
  // Stops typing and waits for the native call in flight.
  ~Typist();
  Typist(const Typist&) = delete;
  Typist& operator=(const Typist&) = delete;

  // Starts injecting the actions in order; only when not Busy.
  void Type(std::vector<platform::InputEvent> events);
  // Actions still to go, or a native call still in flight.
  bool Busy() const;
  // Stops at once: waits for the native call in flight and gives the actions that did not go
  // out, in order.
  std::vector<platform::InputEvent> Stop();

 private:
  void run();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<platform::InputEvent> events_;
  std::size_t next_ = 0;
  bool injecting_ = false;
  bool quit_ = false;
  std::thread thread_;  // started with the first text
};

}  // namespace wayfern::host
