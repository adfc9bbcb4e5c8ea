/*
 * Runs the server on one background thread while the test calls the public methods from its own.
 * Handlers on the background thread record connections and messages under Impl::mutex and signal
 * the condition variable, and the waiting methods sleep on it up to a time limit. Sending and
 * closing go the other way: they are posted to the io_context, so a peer's stream is touched by
 * that thread alone. A connection index is a position in the peers list, which only grows, so it
 * stays valid as long as the server lives.
 */
#include "scripted_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>

namespace wayfern::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr auto kWaitLimit = std::chrono::seconds(5);

}  // namespace

// Pending handlers hold a shared_ptr to their peer, so the stream and its buffers outlive the
// operations that use them.
struct ScriptedServer::Peer : std::enable_shared_from_this<Peer> {
  explicit Peer(tcp::socket socket) : ws(std::move(socket)) {}

  // These first four members are used without the lock, so only code running on the io_context
  // thread may touch them.
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
  std::deque<std::pair<std::string, bool>> outgoing;
  bool writing = false;
  // Guarded by Impl::mutex.
  std::deque<std::string> received;
  std::optional<Closed> closed;
  // Set on any read error, while closed is filled only when a close frame arrived. A connection
  // that was cut has ended without a closed value.
  bool ended = false;
};

struct ScriptedServer::Impl {
  // Declared first so that it is destroyed last, after the acceptor and the peers, whose sockets
  // depend on it.
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::string date;
  bool refuse = false;
  int accepted = 0;
  std::vector<std::shared_ptr<Peer>> peers;

  // Gives the predicate's final value, so false means the time ran out. The predicate runs with
  // the lock held, possibly many times, and must not lock the mutex itself.
  template <class Predicate>
  bool WaitUntil(std::unique_lock<std::mutex>& lock, Predicate predicate) {
    return changed.wait_for(lock, kWaitLimit, predicate);
  }

  // Keeps one accept pending: each completed one starts the next, without waiting for the new
  // connection's upgrade. An error ends the chain.
  void Accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      bool drop = false;
      std::string dateNow;
      {
        std::lock_guard lock(mutex);
        ++accepted;
        drop = refuse;
        // Copied while locked because the decorator runs later without the lock. A SetDate after
        // this point affects later connections only.
        dateNow = date;
        changed.notify_all();
      }
      if (drop) {
        socket.close();
      } else {
        auto peer = std::make_shared<Peer>(std::move(socket));
        peer->ws.set_option(
            websocket::stream_base::decorator([dateNow](websocket::response_type& response) {
              if (!dateNow.empty()) response.set(http::field::date, dateNow);
            }));
        // Big enough for the hostile-input tests; the client's own limit is what is tested.
        peer->ws.read_message_max(8 * 1024 * 1024);
        // The peer is listed only once its upgrade succeeds, so indexes follow the order in which
        // upgrades finish and skip refused or failed connections.
        peer->ws.async_accept([this, peer](beast::error_code ec) {
          if (ec) return;
          {
            std::lock_guard lock(mutex);
            peers.push_back(peer);
            changed.notify_all();
          }
          Read(peer);
        });
      }
      Accept();
    });
  }

  // Keeps one read pending per peer until an error ends the chain.
  void Read(const std::shared_ptr<Peer>& peer) {
    peer->ws.async_read(peer->buffer, [this, peer](beast::error_code ec, std::size_t) {
      std::lock_guard lock(mutex);
      if (ec) {
        if (ec == websocket::error::closed) {
          peer->closed =
              Closed{peer->ws.reason().code,
                     std::string(peer->ws.reason().reason.data(), peer->ws.reason().reason.size())};
        }
        // Set after closed and under the same lock, so a waiter woken by ended also sees the close
        // frame.
        peer->ended = true;
        changed.notify_all();
        return;
      }
      peer->received.push_back(beast::buffers_to_string(peer->buffer.data()));
      // Beast appends to the buffer, so without this the next message would begin with the old
      // one.
      peer->buffer.consume(peer->buffer.size());
      changed.notify_all();
      // Called with the mutex held. This cannot deadlock, as Asio never runs a completion handler
      // from inside the call that starts the operation.
      Read(peer);
    });
  }

  // Beast allows one write at a time on a stream, so the flag holds later messages in the queue
  // until the current one completes.
  void Pump(const std::shared_ptr<Peer>& peer) {
    if (peer->writing || peer->outgoing.empty()) return;
    peer->writing = true;
    // The setting applies to the next message written, so it has to be made right before each
    // write.
    peer->ws.binary(peer->outgoing.front().second);
    peer->ws.async_write(asio::buffer(peer->outgoing.front().first),
                         [this, peer](beast::error_code, std::size_t) {
                           // The write refers to the string in the queue without copying it, so
                           // the entry may be removed only now. Adding to the back of a deque
                           // leaves it in place.
                           peer->outgoing.pop_front();
                           peer->writing = false;
                           Pump(peer);
                         });
  }

  // Waits for the upgrade, so a test may name a connection that is still on its way. Gives null
  // when it does not arrive in time.
  std::shared_ptr<Peer> PeerAt(int index) {
    std::unique_lock lock(mutex);
    WaitUntil(lock, [&] { return static_cast<int>(peers.size()) > index; });
    return static_cast<int>(peers.size()) > index ? peers[index] : nullptr;
  }
};

ScriptedServer::ScriptedServer() : impl_(std::make_unique<Impl>()) {
  // Port 0 lets the system pick a free port, so the real number can be read only after the bind.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Must come before the thread starts: run() returns at once when the io_context has no work.
  impl_->Accept();
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

ScriptedServer::~ScriptedServer() {
  // Makes run() return with operations still pending. The join must follow before impl_ goes away,
  // because the thread uses it.
  impl_->ioc.stop();
  impl_->thread.join();
}

std::string ScriptedServer::url() const {
  return "ws://127.0.0.1:" + std::to_string(port_) + "/ws";
}

void ScriptedServer::SetDate(std::string date) {
  std::lock_guard lock(impl_->mutex);
  impl_->date = std::move(date);
}

void ScriptedServer::SetRefuse(bool refuse) {
  std::lock_guard lock(impl_->mutex);
  impl_->refuse = refuse;
}

int ScriptedServer::Connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

bool ScriptedServer::WaitForConnections(int count) {
  std::unique_lock lock(impl_->mutex);
  return impl_->WaitUntil(lock, [&] { return impl_->accepted >= count; });
}

bool ScriptedServer::WaitForUpgraded(int count) {
  std::unique_lock lock(impl_->mutex);
  return impl_->WaitUntil(lock, [&] { return static_cast<int>(impl_->peers.size()) >= count; });
}

void ScriptedServer::Send(int connection, std::string text, bool binary) {
  auto peer = impl_->PeerAt(connection);
  if (!peer) return;
  asio::post(impl_->ioc, [this, peer, text = std::move(text), binary]() mutable {
    peer->outgoing.emplace_back(std::move(text), binary);
    impl_->Pump(peer);
  });
}

// With a ping and then a register message queued, waiting for "register" discards the ping and
// returns the second. Text that is not a JSON object is discarded too, so call Pending first if it
// matters.
std::optional<util::Json> ScriptedServer::WaitFor(int connection, const std::string& type) {
  auto peer = impl_->PeerAt(connection);
  if (!peer) return std::nullopt;
  std::unique_lock lock(impl_->mutex);
  std::optional<util::Json> found;
  impl_->WaitUntil(lock, [&] {
    while (!peer->received.empty()) {
      auto message = util::ParseJsonObject(peer->received.front());
      peer->received.pop_front();
      if (message && (type.empty() || util::JsonString(*message, "t") == type)) {
        found = std::move(message);
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<std::string> ScriptedServer::Pending(int connection) {
  auto peer = impl_->PeerAt(connection);
  if (!peer) return {};
  // Copies the queue, so a later WaitFor still finds these messages.
  std::lock_guard lock(impl_->mutex);
  return {peer->received.begin(), peer->received.end()};
}

std::optional<ScriptedServer::Closed> ScriptedServer::WaitForClosed(int connection) {
  auto peer = impl_->PeerAt(connection);
  if (!peer) return std::nullopt;
  std::unique_lock lock(impl_->mutex);
  // The result is empty both when the connection ended without a close frame and when it was still
  // open at the time limit; Ended tells the two apart.
  impl_->WaitUntil(lock, [&] { return peer->ended; });
  return peer->closed;
}

// Waits too, so false means the connection stayed open for the whole limit, not merely that it is
// open now.
bool ScriptedServer::Ended(int connection) {
  auto peer = impl_->PeerAt(connection);
  if (!peer) return false;
  std::unique_lock lock(impl_->mutex);
  return impl_->WaitUntil(lock, [&] { return peer->ended; });
}

void ScriptedServer::Drop(int connection) {
  auto peer = impl_->PeerAt(connection);
  if (!peer) return;
  asio::post(impl_->ioc, [peer] {
    // The handler does nothing, but its copy of the pointer keeps the peer alive until the close
    // completes.
    peer->ws.async_close(websocket::close_code::normal, [peer](beast::error_code) {});
  });
}

}  // namespace wayfern::testing
