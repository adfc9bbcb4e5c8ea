/*
 * Keeps a device registered with its signaling server over a WebSocket, reconnecting until
 * stopped. Start launches a thread for connectLoop, which builds a fresh Link per attempt and runs
 * that Link's io_context on the same thread. Open and then Read feed incoming text to
 * handleMessage, which answers the server and moves the state. Two helper threads per open
 * connection send pings and watch the wall clock. Writers on other threads reach the socket
 * through a queue and asio::post. The signal held in cancel_ tells the current loop from replaced
 * ones.
 */
#include "proto/client.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <type_traits>

#include "proto/envelope.h"
#include "proto/tls_peer.h"
#include "util/time.h"

namespace wayfern::proto {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kHandshakeLimit = 15s;
constexpr auto kWriteLimit = 10s;
// How long a closing handshake may take before the socket is simply dropped.
constexpr auto kCloseLimit = 5s;
// In bytes. A longer message makes the read fail, which ends the connection.
constexpr std::size_t kMaxIncoming = 524288;
constexpr auto kKeepAlivePeriod = 20s;
// Longer than two ping periods, so one lost answer does not end the connection: with the last pong
// at 0 s, the checks at 20 and 40 s pass and the one at 60 s closes.
constexpr auto kPongLimit = 50s;
constexpr auto kSkewToLog = 30s;
// A wall clock that is set (by hand, by a time service, or across a suspend) moves against the
// monotonic one; beyond this the measured offset is stale and is measured again at once.
constexpr auto kClockMoveLimit = 5s;
constexpr auto kClockCheckPeriod = 1500ms;
constexpr auto kFirstBackOff = 1s;
constexpr auto kMaxBackOff = 15s;
constexpr auto kRefusedWait = 15s;
// A nanosecond duration holds about 292 years; a server date farther off than this is noise.
constexpr std::int64_t kMaxSkewSeconds = 200LL * 366 * 24 * 3600;
constexpr std::uint16_t kGoingAway = 1001;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Lets a writer on another thread wait until its message has left (or could not).
class WriteWaiter {
 public:
  void Finish(bool sent) {
    std::lock_guard lock(mutex_);
    done_ = true;
    sent_ = sent;
    changed_.notify_all();
  }
  bool Wait(std::chrono::nanoseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate makes a Finish that came before the wait count, and keeps a spurious wake-up
    // from ending it.
    changed_.wait_for(lock, limit, [&] { return done_; });
    return done_ && sent_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  bool sent_ = false;
};

}  // namespace

// What the connect loop, the keep-alive task and writers on other threads share of one
// connection.
class Client::Connection {
 public:
  virtual ~Connection() = default;
  // One whole text message; waits for it to leave unless called on the network thread itself.
  virtual util::Status Write(std::string text) = 0;
  virtual void Close(std::uint16_t code, std::string reason) = 0;

  void TouchPong(util::MonoTime now) {
    std::lock_guard lock(pongMutex_);
    lastPong_ = now;
  }
  util::MonoTime LastPong() {
    std::lock_guard lock(pongMutex_);
    return lastPong_;
  }

 private:
  std::mutex pongMutex_;
  util::MonoTime lastPong_;
};

namespace {

// One WebSocket connection over plain TCP or TLS. Every network operation runs on the thread
// that runs ioc(); other threads only post to it.
template <class Next>
class Link final : public Client::Connection, public std::enable_shared_from_this<Link<Next>> {
  static constexpr bool kTls = std::is_same_v<Next, TlsStream>;

 public:
  using TextHandler = std::function<void(std::string_view text)>;

  explicit Link(const ServerURL& url) : url_(url) {}

  util::Status Prepare() {
    if constexpr (kTls) {
      // The TLS stream takes its settings from the context when it is built, so the certificates
      // are loaded before emplace. The peer name belongs to the stream's own handle and has to be
      // set before the handshake starts.
      if (auto trusted = TrustSystemCertificates(tls_); !trusted) return trusted;
      ws_.emplace(ioc_, tls_);
      if (auto named = ExpectPeerName(ws_->next_layer().native_handle(), url_.host); !named) {
        return named;
      }
    } else {
      ws_.emplace(ioc_);
    }
    ws_->read_message_max(kMaxIncoming);
    return util::Ok();
  }

  asio::io_context& ioc() { return ioc_; }
  std::string Date() const { return std::string(response_[http::field::date]); }

  // On the network thread: dial, TLS and the upgrade within the handshake limit.
  void Open(std::function<void(bool opened)> opened) {
    auto self = this->shared_from_this();
    opened_ = std::move(opened);
    // One timer spans name lookup, connect, TLS and upgrade, so a slow server gets 15 s in total,
    // not per step.
    handshakeTimer_.expires_after(kHandshakeLimit);
    handshakeTimer_.async_wait([self](beast::error_code ec) {
      // The open_ test covers a timer that expired just before finishOpen cancelled it: its
      // handler is already queued and would otherwise drop a good connection.
      if (!ec && !self->open_) self->abort();
    });
    std::string port = url_.port.empty() ? (kTls ? "443" : "80") : url_.port;
    resolver_.async_resolve(
        url_.host, port, [self](beast::error_code ec, tcp::resolver::results_type results) {
          // abort cannot recall a completion that is already queued, so each step checks aborted_
          // before starting the next one on a closed socket.
          if (ec || self->aborted_) return self->finishOpen(false);
          beast::get_lowest_layer(*self->ws_)
              .async_connect(results, [self](beast::error_code ec, const tcp::endpoint&) {
                if (ec || self->aborted_) return self->finishOpen(false);
                if constexpr (kTls) {
                  self->ws_->next_layer().async_handshake(ssl::stream_base::client,
                                                          [self](beast::error_code ec) {
                                                            if (ec || self->aborted_)
                                                              return self->finishOpen(false);
                                                            self->upgrade();
                                                          });
                } else {
                  self->upgrade();
                }
              });
        });
  }

  // On the network thread: reads until the connection ends, then closes it.
  void Read(TextHandler onText) {
    onText_ = std::move(onText);
    readNext();
  }

  util::Status Write(std::string text) override {
    auto waiter = std::make_shared<WriteWaiter>();
    {
      std::lock_guard lock(mutex_);
      if (finished_) return util::MakeError("offline");
      queue_.push_back({std::move(text), waiter, std::chrono::steady_clock::now() + kWriteLimit});
      // The handler sits in a queue that this object owns, so a shared_ptr in it would keep the
      // Link alive through itself if the loop never ran again. The weak pointer breaks that cycle.
      asio::post(ioc_, [weak = this->weak_from_this()] {
        if (auto self = weak.lock()) self->pump();
      });
    }
    // On the network thread, waiting would block the very loop that has to send, so Ok there means
    // queued, not sent.
    if (ioc_.get_executor().running_in_this_thread()) return util::Ok();
    // The five extra seconds let a write that hits its 10 s deadline be aborted and report its
    // failure before this wait gives up.
    if (!waiter->Wait(kWriteLimit + kCloseLimit)) return util::MakeError("not sent");
    return util::Ok();
  }

  void Close(std::uint16_t code, std::string reason) override {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    asio::post(ioc_, [weak = this->weak_from_this(), code, reason = std::move(reason)] {
      if (auto self = weak.lock()) self->closeNow(code, reason);
    });
  }

  // After ioc() has run dry: refuses further writes and fails those still waiting.
  void Finish() {
    // finished_ and the queue change under one lock, so a concurrent Write is either refused or
    // has its waiter in rest; none is left to run out its 15 s.
    std::deque<Outgoing> rest;
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
      rest.swap(queue_);
    }
    for (auto& item : rest) item.waiter->Finish(false);
  }

 private:
  struct Outgoing {
    std::string text;
    std::shared_ptr<WriteWaiter> waiter;
    std::chrono::steady_clock::time_point deadline;
  };

  std::string hostHeader() const {
    // An IPv6 address needs brackets in a Host header: ::1 with port 8080 gives [::1]:8080.
    std::string host = url_.host.find(':') != std::string::npos ? "[" + url_.host + "]" : url_.host;
    return url_.port.empty() ? host : host + ":" + url_.port;
  }

  void upgrade() {
    auto self = this->shared_from_this();
    // The handshake and close limits are this class's own timers; Beast's would keep the
    // io_context busy after a failed handshake.
    ws_->async_handshake(response_, hostHeader(), url_.target, [self](beast::error_code ec) {
      self->finishOpen(!ec && !self->aborted_);
    });
  }

  void finishOpen(bool opened) {
    // Every path through Open ends here. A timer left pending would keep run() from returning for
    // up to 15 s after a failed attempt.
    handshakeTimer_.cancel();
    open_ = opened;
    auto report = std::move(opened_);
    if (report) report(opened);
  }

  void readNext() {
    auto self = this->shared_from_this();
    ws_->async_read(buffer_, [self](beast::error_code ec, std::size_t) {
      if (ec) return self->closeNow(kGoingAway, "");
      std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      self->onText_(text);
      if (!self->closing_) self->readNext();
    });
  }

  void pump() {
    // Called for each queued message and after each finished write. Beast allows one write at a
    // time, so a call made during a write returns, and the completion handler carries on with the
    // rest.
    if (writing_ || !open_) return;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return;
      // async_write does not copy its buffer, so the text stays in current_ until the write
      // completes.
      current_ = queue_.front().text;
      // The deadline counts from queueing, not from here: a message that waited 7 s behind others
      // has 3 s left to leave.
      writeTimer_.expires_at(queue_.front().deadline);
    }
    writing_ = true;
    // A cancelled timer whose handler is already queued still runs without an error; the number
    // keeps that old handler from aborting the write that came after.
    std::uint64_t generation = ++writeGeneration_;
    auto self = this->shared_from_this();
    writeTimer_.async_wait([self, generation](beast::error_code ec) {
      // A message that cannot leave in time means the connection is stuck.
      if (!ec && self->writing_ && self->writeGeneration_ == generation) self->abort();
    });
    ws_->text(true);
    ws_->async_write(asio::buffer(current_), [self](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      self->writeTimer_.cancel();
      std::shared_ptr<WriteWaiter> waiter;
      {
        std::lock_guard lock(self->mutex_);
        if (self->queue_.empty()) return;
        waiter = std::move(self->queue_.front().waiter);
        self->queue_.pop_front();
      }
      waiter->Finish(!ec);
      self->pump();
    });
  }

  void closeNow(std::uint16_t code, const std::string& reason) {
    if (closing_) return;
    closing_ = true;
    // Before the upgrade there is no WebSocket to say goodbye on, so the socket is dropped and the
    // pending step fails into finishOpen(false).
    if (!open_) return abort();
    auto self = this->shared_from_this();
    closeTimer_.expires_after(kCloseLimit);
    closeTimer_.async_wait([self](beast::error_code ec) {
      if (!ec) self->abort();
    });
    ws_->async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                     [self](beast::error_code) {
                       // The socket is dropped whatever the close handshake returned, which ends a
                       // read or write still pending so that run() can return.
                       self->closeTimer_.cancel();
                       self->abort();
                     });
  }

  // Ends every pending operation at once.
  void abort() {
    aborted_ = true;
    resolver_.cancel();
    beast::get_lowest_layer(*ws_).close();
  }

  const ServerURL url_;
  // ioc_ and tls_ come before the objects built on them. Members are destroyed in reverse, so the
  // timers, resolver and stream go while their contexts still exist.
  asio::io_context ioc_;
  ssl::context tls_{ssl::context::tls_client};
  tcp::resolver resolver_{ioc_};
  std::optional<websocket::stream<Next>> ws_;
  asio::steady_timer handshakeTimer_{ioc_};
  asio::steady_timer writeTimer_{ioc_};
  asio::steady_timer closeTimer_{ioc_};
  websocket::response_type response_;
  beast::flat_buffer buffer_;
  std::function<void(bool)> opened_;
  TextHandler onText_;
  std::string current_;
  // Network-thread state.
  bool open_ = false;
  bool closing_ = false;
  bool aborted_ = false;
  bool writing_ = false;
  std::uint64_t writeGeneration_ = 0;

  std::mutex mutex_;  // guards queue_ and finished_
  std::deque<Outgoing> queue_;
  bool finished_ = false;
};

}  // namespace

Client::Client(Identity identity, util::Logf logf, util::Clock& clock)
    : identity_(std::move(identity)), logf_(std::move(logf)), clock_(clock) {}

Client::~Client() {
  std::shared_ptr<util::StopSignal> cancel;
  {
    std::lock_guard lock(mu_);
    cancel = std::move(cancel_);
  }
  if (cancel) cancel->Fire();
  std::vector<LoopThread> loops;
  {
    std::lock_guard lock(threadsMu_);
    loops.swap(loops_);
  }
  // Waits for replaced loops that are still winding down too, as they use this object. The client
  // must therefore not be destroyed from a handler running on one of its loop threads.
  for (auto& loop : loops) loop.thread.join();
}

// Stored without a lock and read by the loop thread, so both handlers are to be set before Start.
void Client::OnState(StateHandler handler) { onState_ = std::move(handler); }
void Client::OnMessage(MessageHandler handler) { onMessage_ = std::move(handler); }

void Client::Start(const ServerURL& url, std::string accessKey, std::string deviceName) {
  // Stop does not wait for the old loop, which may go on for a while beside the new one; the fresh
  // signal put in cancel_ marks which one counts.
  Stop();
  auto stop = std::make_shared<util::StopSignal>();
  {
    std::lock_guard lock(mu_);
    name_ = std::move(deviceName);
    cancel_ = stop;
  }
  std::lock_guard lock(threadsMu_);
  // Setting done is the thread's last act, so joining here barely waits. Loops still running are
  // left for a later Start or the destructor.
  std::erase_if(loops_, [](LoopThread& loop) {
    if (!loop.done->load()) return false;
    loop.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([this, url, accessKey = std::move(accessKey), stop, done] {
    connectLoop(url, accessKey, stop);
    done->store(true);
  });
  loops_.push_back({std::move(thread), std::move(done)});
}

void Client::Stop() {
  std::shared_ptr<util::StopSignal> cancel;
  {
    std::lock_guard lock(mu_);
    cancel = std::move(cancel_);
    cancel_.reset();
  }
  if (cancel) cancel->Fire();
  setState(State::Offline, "", nullptr);
}

void Client::SetHost(bool host) {
  bool changed = false;
  bool online = false;
  {
    std::lock_guard lock(mu_);
    changed = host_ != host;
    host_ = host;
    online = state_ == State::Online;
  }
  if (changed && online) (void)send({{"t", "set"}, {"host", host}});
}

void Client::Send(const std::string& to, const util::Json& message) {
  (void)send(SealEnvelope(identity_, to, message, now()));
}

void Client::RefreshIce() { (void)send({{"t", "ice"}}); }

std::vector<IceServer> Client::Ice() {
  std::lock_guard lock(mu_);
  return ice_;
}

std::string Client::Account() {
  std::lock_guard lock(mu_);
  return account_;
}

double Client::now() {
  util::Duration skew;
  {
    std::lock_guard lock(mu_);
    skew = clockSkew_;
  }
  auto local = std::chrono::duration_cast<util::Duration>(clock_.WallNow().time_since_epoch());
  return static_cast<double>((local + skew).count()) / 1e9;
}

util::Status Client::send(const util::Json& message) {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(mu_);
    // The pointer is copied so that Write, which can block for up to 15 s, runs without mu_, and
    // the connection stays alive even if runLink drops it meanwhile.
    connection = conn_;
  }
  if (!connection) return util::MakeError("offline");
  return connection->Write(util::DumpJson(message));
}

void Client::setState(State state, std::string detail, const util::StopSignal* stop) {
  {
    std::lock_guard lock(mu_);
    // A loop that was stopped (or replaced) since no longer speaks for the client.
    if (stop && cancel_.get() != stop) return;
    // A repeated state is dropped along with its new detail, so the handler hears of changes only.
    if (state_ == state) return;
    state_ = state;
  }
  // Called after mu_ is released, so a handler may use the client's getters without deadlock.
  if (onState_) onState_(state, std::move(detail));
}

void Client::connectLoop(ServerURL url, std::string accessKey,
                         const std::shared_ptr<util::StopSignal>& stop) {
  util::Duration backOff = kFirstBackOff;
  while (!stop->Fired()) {
    setState(State::Connecting, "", stop.get());
    Outcome outcome;
    try {
      outcome = runConnection(url, accessKey, stop);
    } catch (const std::exception& error) {
      logf_("signaling: connection failed: %v", error.what());
    }
    // A "not-signed-in" answer ends the loop and leaves the state handleMessage reported; it takes
    // another Start to try again.
    if (stop->Fired() || outcome.code == "not-signed-in") return;
    // A moved clock is not a failed attempt, so the loop reconnects at once; the new upgrade
    // response brings the date to measure against.
    if (outcome.clockMoved) {
      backOff = kFirstBackOff;
      continue;
    }
    // With an error code the state is already Refused, and it stays visible during the wait
    // instead of turning to Offline.
    if (outcome.code.empty()) setState(State::Offline, "", stop.get());
    // Failed attempts in a row wait 1, 2, 4, 8 and then 15 s. A connection that got registered
    // starts over at 1 s, and a failure after it waits 2 s.
    util::Duration base = outcome.registered ? util::Duration(kFirstBackOff) : backOff;
    util::Duration wait = outcome.code == "bad-access-key" || outcome.code == "account-suspended"
                              ? util::Duration(kRefusedWait)
                              : base;
    backOff = std::min<util::Duration>(2 * base, kMaxBackOff);
    if (!clock_.SleepFor(wait, stop.get())) return;
  }
}

Client::Outcome Client::runConnection(const ServerURL& url, const std::string& accessKey,
                                      const std::shared_ptr<util::StopSignal>& stop) {
  if (url.scheme == "wss")
    return runLink(std::make_shared<Link<TlsStream>>(url), url, accessKey, stop);
  return runLink(std::make_shared<Link<PlainStream>>(url), url, accessKey, stop);
}

template <class LinkType>
Client::Outcome Client::runLink(const std::shared_ptr<LinkType>& link, const ServerURL&,
                                const std::string& accessKey,
                                const std::shared_ptr<util::StopSignal>& stop) {
  Outcome outcome;
  if (auto prepared = link->Prepare(); !prepared) {
    logf_("signaling: %v", prepared.error());
    return outcome;
  }
  util::StopSignal connectionStop;
  std::thread keepAliveTask;
  std::thread clockWatchTask;
  std::atomic<bool> clockMoved = false;
  LinkType& self = *link;
  asio::post(link->ioc(), [&] {
    self.Open([&](bool opened) {
      if (!opened) return;
      takeServerDate(self.Date());
      // Taken here, not on the watching thread: a clock set before that thread runs would
      // otherwise become its starting point and go unnoticed.
      const util::Duration lead = wallLead();
      {
        std::lock_guard lock(mu_);
        // From here send() reaches this link. finishOpen has already set open_, so pump does not
        // hold back a write queued now.
        conn_ = link;
      }
      // The pong limit counts from the opening, not from the initial value of lastPong_.
      self.TouchPong(clock_.Now());
      keepAliveTask =
          std::thread([this, &self, &connectionStop] { keepAlive(self, connectionStop); });
      clockWatchTask = std::thread([this, &self, lead, &connectionStop, &clockMoved] {
        clockMoved = watchClock(self, lead, connectionStop);
      });
      self.Read(
          [&](std::string_view text) { handleMessage(self, text, accessKey, outcome, *stop); });
    });
  });
  {
    util::StopCallback onStop(*stop, [weak = std::weak_ptr<LinkType>(link)] {
      if (auto alive = weak.lock()) alive->Close(kGoingAway, "");
    });
    link->ioc().run();
  }
  // The order matters: Finish wakes a keep-alive thread blocked in Write, the signal ends the
  // sleeps, and then the joins can return. Both threads refer to locals of this function, so they
  // must end before it does.
  link->Finish();
  connectionStop.Fire();
  if (keepAliveTask.joinable()) keepAliveTask.join();
  if (clockWatchTask.joinable()) clockWatchTask.join();
  outcome.clockMoved = clockMoved;
  std::lock_guard lock(mu_);
  // A newer loop may have stored its own link by now, and that one must stay.
  if (conn_ == link) conn_.reset();
  return outcome;
}

void Client::takeServerDate(std::string_view date) {
  auto server = util::ParseHttpDate(date);
  if (!server) return;
  auto local = std::chrono::duration_cast<util::Duration>(clock_.WallNow().time_since_epoch());
  std::int64_t localSeconds = std::chrono::duration_cast<std::chrono::seconds>(local).count();
  if (*server - localSeconds > kMaxSkewSeconds || localSeconds - *server > kMaxSkewSeconds) return;
  // Server minus local: 1000 s against 940 s gives +60 s, which now() adds to the local time so
  // that stamps follow the server's clock.
  util::Duration skew = std::chrono::seconds(*server) - local;
  {
    std::lock_guard lock(mu_);
    clockSkew_ = skew;
  }
  if (skew > kSkewToLog || skew < -kSkewToLog) {
    logf_("signaling: this computer's clock is off by %v; allowing for it",
          util::FormatDuration(std::chrono::round<std::chrono::seconds>(skew)));
  }
}

void Client::keepAlive(Connection& connection, util::StopSignal& stop) {
  while (clock_.SleepFor(kKeepAlivePeriod, &stop)) {
    if (clock_.Now() - connection.LastPong() > kPongLimit) {
      connection.Close(kGoingAway, "no pong");
      return;
    }
    (void)connection.Write(R"({"t":"ping"})");
  }
}

util::Duration Client::wallLead() const {
  // The difference holds still while both clocks run at one pace and shifts by the amount the wall
  // clock is set.
  return std::chrono::duration_cast<util::Duration>(clock_.WallNow().time_since_epoch()) -
         std::chrono::duration_cast<util::Duration>(clock_.Now().time_since_epoch());
}

bool Client::watchClock(Connection& connection, util::Duration lead, util::StopSignal& stop) {
  while (clock_.SleepFor(kClockCheckPeriod, &stop)) {
    // Compared with the lead at the opening, not at the last check, so small steps add up: three
    // shifts of 2 s make 6 s and pass the 5 s limit.
    util::Duration moved = wallLead() - lead;
    if (moved > kClockMoveLimit || moved < -kClockMoveLimit) {
      logf_("signaling: this computer's clock moved by %v; measuring the server's clock again",
            util::FormatDuration(std::chrono::round<std::chrono::seconds>(moved)));
      connection.Close(kGoingAway, "clock moved");
      return true;
    }
  }
  return false;
}

void Client::handleMessage(Connection& connection, std::string_view text,
                           const std::string& accessKey, Outcome& outcome,
                           const util::StopSignal& stop) {
  auto message = ParseServerMessage(text);
  if (!message) return;
  switch (message->type) {
    case ServerMessageType::Hello: {
      if (message->nonce.empty()) return;
      if (!SignableNonce(message->nonce)) {
        // Signing whatever the server sends would let it obtain this device's signature over
        // an envelope or an enrolment.
        logf_("signaling: the server's registration nonce has an unexpected form; not signing it");
        connection.Close(kGoingAway, "bad nonce");
        return;
      }
      std::string name;
      bool host = false;
      {
        std::lock_guard lock(mu_);
        name = name_;
        host = host_;
      }
      (void)connection.Write(
          util::DumpJson(RegisterMessage(identity_, message->nonce, name, host, accessKey)));
      return;
    }
    case ServerMessageType::Registered: {
      {
        std::lock_guard lock(mu_);
        // An account left out keeps the previous one, while the ICE list is replaced even by an
        // empty one.
        if (message->account) account_ = *message->account;
        ice_ = std::move(message->ice);
      }
      connection.TouchPong(clock_.Now());
      outcome.registered = true;
      setState(State::Online, "", &stop);
      return;
    }
    case ServerMessageType::Pong:
      connection.TouchPong(clock_.Now());
      return;
    case ServerMessageType::Ice: {
      std::lock_guard lock(mu_);
      ice_ = std::move(message->ice);
      return;
    }
    case ServerMessageType::Error:
      // The connection is not closed here; connectLoop reads the code once it has ended and picks
      // the wait by it.
      outcome.code = message->error;
      setState(State::Refused, message->error, &stop);
      return;
    case ServerMessageType::From: {
      // The time passed in is corrected to the server's clock, so a wrong local clock alone does
      // not make fresh messages look old.
      OpenedEnvelope opened = OpenEnvelope(*message, identity_.ID(), now());
      switch (opened.fault) {
        case EnvelopeFault::Verification:
          logf_("signaling: dropped a message that failed verification");
          return;
        case EnvelopeFault::Body:
          return;
        case EnvelopeFault::TimeStamp:
          logf_(
              "signaling: dropped a message with an old or missing time stamp (the two "
              "computers' clocks disagree)");
          return;
        case EnvelopeFault::None:
          break;
      }
      // A message read while a stop is under way is dropped, not handed to an owner that has
      // already stopped the client.
      if (!stop.Fired() && onMessage_) {
        onMessage_(std::move(opened.from), std::move(opened.pub), opened.body);
      }
      return;
    }
  }
}

}  // namespace wayfern::proto
