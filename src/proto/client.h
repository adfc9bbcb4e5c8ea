// The signalling client: one WebSocket connection to the server, kept open while started. It
// registers this device, keeps the connection alive, reconnects with back-off, follows the
// server's clock, and seals and opens the envelopes exchanged with other devices.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proto/identity.h"
#include "proto/signal.h"
#include "util/clock.h"
#include "util/format.h"
#include "util/json.h"
#include "util/result.h"
#include "util/sync.h"

namespace wayfern::proto {

class Client final : public Signal {
 public:
  Client(Identity identity, util::Logf logf, util::Clock& clock = util::SystemClock());
  // Stops the connect loop and waits for its threads; no callback runs after it returns.
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Start(const ServerURL& url, std::string accessKey, std::string deviceName) override;
  void Stop() override;
  void SetHost(bool host) override;
  void Send(const std::string& to, const util::Json& message) override;
  void RefreshIce() override;
  std::vector<IceServer> Ice() override;
  std::string Account() override;
  void OnState(StateHandler handler) override;
  void OnMessage(MessageHandler handler) override;

  // This computer's clock corrected by the server's, in seconds since 1970.
  double now();

  class Connection;

 private:
  struct Outcome {
    bool registered = false;
    std::string code;         // the last error code, empty when none arrived
    bool clockMoved = false;  // closed because the wall clock was set: reconnect at once
  };

  void connectLoop(ServerURL url, std::string accessKey,
                   const std::shared_ptr<util::StopSignal>& stop);
  Outcome runConnection(const ServerURL& url, const std::string& accessKey,
                        const std::shared_ptr<util::StopSignal>& stop);
  template <class Link>
  Outcome runLink(const std::shared_ptr<Link>& link, const ServerURL& url,
                  const std::string& accessKey, const std::shared_ptr<util::StopSignal>& stop);
  void takeServerDate(std::string_view date);
  void keepAlive(Connection& connection, util::StopSignal& stop);
  // How far the wall clock is ahead of the monotonic one; it changes only when the wall clock is
  // set.
  util::Duration wallLead() const;
  // Closes the connection when the wall clock moves by more than the limit from `lead`, taken when
  // the server's clock was measured, so that the next connection measures it again. True when it
  // did.
  bool watchClock(Connection& connection, util::Duration lead, util::StopSignal& stop);
  // Acts on one incoming message, on the connection's network thread.
  void handleMessage(Connection& connection, std::string_view text, const std::string& accessKey,
                     Outcome& outcome, const util::StopSignal& stop);
  // Reports a state change unless `stop` belongs to a loop that was stopped since.
  void setState(State state, std::string detail, const util::StopSignal* stop);
  util::Status send(const util::Json& message);

  const Identity identity_;
  const util::Logf logf_;
  util::Clock& clock_;
  StateHandler onState_;
  MessageHandler onMessage_;

  std::mutex mu_;
  std::string name_;
  bool host_ = false;
  std::shared_ptr<Connection> conn_;
  State state_ = State::Offline;
  std::vector<IceServer> ice_;
  std::shared_ptr<util::StopSignal> cancel_;
  util::Duration clockSkew_{0};
  std::string account_;

  // Connect-loop threads; finished ones are joined at the next Start, all at destruction.
  struct LoopThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex threadsMu_;
  std::vector<LoopThread> loops_;
};

}  // namespace wayfern::proto
