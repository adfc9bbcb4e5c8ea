/*
 * Runs the server on one io_context per network thread. Listen gives each accepted socket a home
 * context and a place in the connection table, then starts ServeTls or ServeHttp, which answers
 * requests until the connection ends or Upgrade turns it into a WsConnection. The state of one
 * connection is used on its home thread without a lock, and other threads reach it through posted
 * work. Account API requests are handled on a separate pool, and the response is posted back.
 * Serve sets all this up and blocks until SIGINT or SIGTERM.
 */
#include "serve.h"

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <csignal>
#include <ctime>
#include <deque>
#include <optional>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/socket.h>

#include "account_api.h"
#include "connection_table.h"
#include "signalling.h"
#include "storage.h"
#include "text.h"
#include "util/time.h"
#include "viewer_files.h"

namespace wayfern::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

// Set anew for each request of a kept-alive connection; it spans waiting for the request, reading
// it and writing the answer.
constexpr auto kHttpTimeout = std::chrono::seconds(30);
constexpr auto kTlsHandshakeTimeout = std::chrono::seconds(15);
// How long a connection we closed may take to finish its closing handshake.
constexpr auto kLinger = std::chrono::seconds(5);
constexpr std::size_t kHeaderLimit = 16 * 1024;

// Who is at the other end of one accepted connection.
struct Peer {
  std::string address;  // for limits and log lines
  // Its place among the open connections. Given up before the socket closes, so that an
  // eviction never reaches a later connection that got the same descriptor.
  std::shared_ptr<ConnectionTable::Entry> entry;
  // The network thread's context that runs everything of this connection, in order.
  asio::io_context* home = nullptr;
};

// The address as people write it; an IPv4 client of a dual-stack socket without its ::ffff: prefix.
std::string AddressText(const tcp::socket& socket) {
  beast::error_code error;
  auto endpoint = socket.remote_endpoint(error);
  // A socket whose client has already gone has no remote endpoint. Listen still goes on with this
  // text as the address.
  if (error) return "unknown";
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

struct Context {
  const Config& config;
  Signalling& signalling;
  AccountApi& api;
  ConnectionTable& connections;
  // One per network thread; connections are spread over them in turn.
  std::vector<asio::io_context*> homes;
  asio::thread_pool& pool;
  util::Logf logf;
  ssl::context* tls = nullptr;
  const ViewerFiles* viewer = nullptr;
};

std::string HttpDateNow() {
  return util::FormatHttpDate(static_cast<std::int64_t>(std::time(nullptr)));
}

// Logs what escapes a coroutine instead of losing it; a failed connection never stops the server.
auto Report(const util::Logf& logf) {
  // The completion handler for co_spawn, which passes a null error when the coroutine returned
  // normally. It holds its own copy of logf because it outlives the call that made it.
  return [logf](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      logf("server: a connection failed: %s", e.what());
    }
  };
}

// Runs the request on the password-hashing threads and resumes on the network thread. A request
// that is throttled or finds the hashing queue full is answered at once.
awaitable<ApiResponse> HandleOnPool(Context& context, ApiRequest request) {
  // Runs on the network thread, so a refusal takes no time from the pool. The place in the
  // admission travels with the posted work.
  Admission admission = context.api.Admit(request);
  if (admission.refusal) co_return *admission.refusal;
  // Named, not a temporary: g++ 12 destroys temporaries inside a co_await expression twice.
  auto initiation = [&context, request = std::move(request),
                     place = std::move(admission.place)](auto handler) mutable {
    asio::post(context.pool, [&context, request = std::move(request), place = std::move(place),
                              handler = std::move(handler)]() mutable {
      ApiResponse response = context.api.Handle(request);
      // Given up before the answer is posted, so a client that sends its next request right after
      // this answer does not find its own old place still taken.
      place = {};
      // The handler's executor is the one the waiting coroutine runs on. Calling the handler
      // directly would resume the connection on a pool thread.
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor,
                 [handler = std::move(handler), response = std::move(response)]() mutable {
                   handler(std::move(response));
                 });
    });
  };
  ApiResponse response = co_await asio::async_initiate<decltype(use_awaitable), void(ApiResponse)>(
      std::move(initiation), use_awaitable);
  co_return response;
}

// One connection after the upgrade. Run reads messages and feeds them to the session, while Write,
// a second coroutine, drains outbox_. The WebSocket stream allows one write at a time, so Send and
// Close only change the state and wake Write. closing_ refuses new messages while those already
// queued still go out; ended_ makes Write stop without sending the rest.
template <class Stream>
class WsConnection final : public Connection,
                           public std::enable_shared_from_this<WsConnection<Stream>> {
 public:
  // home_ and the timers are built from peer_ and ws_, so those two must stay declared before
  // them.
  WsConnection(websocket::stream<Stream> ws, Peer peer, Context& context)
      : ws_(std::move(ws)),
        peer_(std::move(peer)),
        home_(peer_.home->get_executor()),
        context_(context),
        wake_(ws_.get_executor()),
        registerTimer_(ws_.get_executor()),
        lingerTimer_(ws_.get_executor()) {}

  // From another thread (a relay), the message is handed to this connection's own thread; the
  // hand-overs from one thread keep their order.
  void Send(std::string text) override {
    if (!home_.running_in_this_thread()) {
      // Held weakly, so a message under way does not prolong the life of a connection that has
      // ended; it is dropped instead.
      asio::post(home_, [weak = this->weak_from_this(), text = std::move(text)]() mutable {
        if (auto self = weak.lock()) self->Send(std::move(text));
      });
      return;
    }
    if (closing_) return;
    // With the default limit of 8388608 bytes and 8388000 queued, a message of 608 bytes is still
    // taken, and one of 609 closes the connection.
    if (queued_ + text.size() > context_.config.limits.queueBytes) {
      context_.logf("server: closed a connection from %s that fell too far behind", peer_.address);
      Close(CloseCode::Policy, "too slow");
      return;
    }
    queued_ += text.size();
    outbox_.push_back(std::move(text));
    // Ends the wait in Write. If Write is busy sending instead, this does nothing, and Write finds
    // the new message when it looks at outbox_ again.
    wake_.cancel();
  }

  // Does not change threads as Send does, so it has to be called on the connection's own thread.
  // Only the first call counts; its code and reason are the ones sent.
  void Close(CloseCode code, std::string_view reason) override {
    if (closing_) return;
    closing_ = true;
    closeReason_ = websocket::close_reason(static_cast<websocket::close_code>(code),
                                           beast::string_view(reason.data(), reason.size()));
    wake_.cancel();
    // Bounds both the sending of what is queued and the closing handshake, since a receiver that
    // reads nothing would hold up either.
    lingerTimer_.expires_after(kLinger);
    lingerTimer_.async_wait([weak = this->weak_from_this()](beast::error_code error) {
      // An error means that Abort cancelled the timer and the connection has already ended.
      if (auto self = weak.lock(); self && !error) self->Abort();
    });
  }

  void Dispatch(std::function<void(SignalSession&)> work) override {
    // Posted even from the connection's own thread, so the work never runs inside the caller. The
    // session is looked up when the work runs: Run destroys it when the connection ends, and work
    // that arrives later is dropped.
    asio::post(home_, [weak = this->weak_from_this(), work = std::move(work)] {
      if (auto self = weak.lock(); self && self->session_) work(*self->session_);
    });
  }

  awaitable<void> Run() {
    auto self = this->shared_from_this();
    session_.emplace(context_.signalling, *this, peer_.address);
    asio::co_spawn(ws_.get_executor(), Write(self), Report(context_.logf));
    // Registering does not stop this timer, so OnRegisterTimeout is also called for a device that
    // registered in time and has to tell the two cases apart.
    registerTimer_.expires_after(std::chrono::seconds(context_.config.limits.registerSeconds));
    registerTimer_.async_wait([weak = this->weak_from_this()](beast::error_code error) {
      auto self = weak.lock();
      if (self && !error && self->session_) self->session_->OnRegisterTimeout();
    });
    session_->Open();
    // Ping frames count against the same rate as messages, or they would be a free flood.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::close && session_)
        session_->OnControlFrame(payload.size());
    });
    beast::flat_buffer buffer;
    while (true) {
      beast::error_code error;
      // Completes with one whole message. A message above the size limit, the idle timeout, a
      // close from the other side and a socket closed by Abort all arrive as an error and end the
      // loop.
      co_await ws_.async_read(buffer, asio::redirect_error(use_awaitable, error));
      if (error) break;
      auto data = buffer.data();
      std::string_view text(static_cast<const char*>(data.data()), data.size());
      if (ws_.got_text()) {
        session_->OnText(text);
        // Checked right after the message that may have registered the device, so the table stops
        // treating this connection as one it can evict. The entry is empty once Abort has run.
        if (peer_.entry && !inTableAsRegistered_ && session_->registered()) {
          context_.connections.Registered(*peer_.entry);
          inTableAsRegistered_ = true;
        }
      } else {
        session_->OnBinary(text.size());
      }
      // The text handed to the session points into the buffer, so it is released only after the
      // session has returned.
      buffer.consume(buffer.size());
    }
    // The device goes off line as soon as its connection ends, not when the writer finishes.
    session_.reset();
    registerTimer_.cancel();
    // Wakes Write, or makes its pending write fail, so that it returns and gives up its share of
    // this object.
    Abort();
  }

 private:
  // The shared pointer is a by-value parameter and so lives in the coroutine's frame: the object,
  // with the stream and the message being sent, exists until Write returns.
  static awaitable<void> Write(std::shared_ptr<WsConnection> self) {
    while (true) {
      while (!self->outbox_.empty() && !self->ended_) {
        beast::error_code error;
        self->ws_.text(true);
        co_await self->ws_.async_write(asio::buffer(self->outbox_.front()),
                                       asio::redirect_error(use_awaitable, error));
        if (error) {
          self->Abort();
          co_return;
        }
        // Only after the write has finished, because the buffer points into the front message
        // until then. That message therefore still counts towards the queue limit while it is
        // being sent.
        self->queued_ -= self->outbox_.front().size();
        self->outbox_.pop_front();
      }
      if (self->ended_) co_return;
      // Reached only with an empty outbox_, so messages queued before Close go out ahead of the
      // close frame.
      if (self->closing_) {
        beast::error_code error;
        co_await self->ws_.async_close(self->closeReason_,
                                       asio::redirect_error(use_awaitable, error));
        co_return;
      }
      // A timer that never expires serves as a wake-up signal, given by cancelling it. Nothing
      // else runs on this thread between the checks above and the wait, so a signal cannot slip in
      // between and get lost.
      self->wake_.expires_at(asio::steady_timer::time_point::max());
      beast::error_code ignored;
      co_await self->wake_.async_wait(asio::redirect_error(use_awaitable, ignored));
    }
  }

  // Ends the connection without a closing handshake; pending reads and writes fail.
  void Abort() {
    // Abort can run more than once for a connection, for example after a failed write and again at
    // the end of Run, so each step here must bear repeating.
    peer_.entry.reset();
    closing_ = true;
    ended_ = true;
    wake_.cancel();
    lingerTimer_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  websocket::stream<Stream> ws_;
  Peer peer_;
  asio::io_context::executor_type home_;
  // Spares Run the table's lock on every message after the one that registered the device.
  bool inTableAsRegistered_ = false;
  Context& context_;
  std::optional<SignalSession> session_;
  // A deque, because appending to it leaves references to its elements valid: Send may add a
  // message while Write is still sending the front one.
  std::deque<std::string> outbox_;
  std::size_t queued_ = 0;
  bool closing_ = false;
  bool ended_ = false;
  websocket::close_reason closeReason_;
  asio::steady_timer wake_;
  asio::steady_timer registerTimer_;
  asio::steady_timer lingerTimer_;
};

http::response<http::string_body> JsonResponse(const ApiResponse& answer, unsigned version) {
  http::response<http::string_body> response{static_cast<http::status>(answer.status), version};
  response.set(http::field::date, HttpDateNow());
  response.set(http::field::server, "wayfern-server");
  response.set(http::field::content_type, "application/json");
  response.set(http::field::cache_control, "no-store");
  response.body() = answer.body;
  // Sets Content-Length from the body, so it has to follow the assignment above.
  response.prepare_payload();
  return response;
}

http::response<http::string_body> ViewerResponse(const ViewerFile& file,
                                                 const http::request<http::string_body>& request) {
  http::response<http::string_body> response{http::status::ok, request.version()};
  response.set(http::field::date, HttpDateNow());
  response.set(http::field::server, "wayfern-server");
  response.set(http::field::content_type, file.contentType);
  response.set("Content-Security-Policy", std::string(kViewerPolicy));
  response.set("X-Content-Type-Options", "nosniff");
  response.set("Referrer-Policy", "no-referrer");
  response.set(http::field::cache_control, "no-cache");
  response.keep_alive(request.keep_alive());
  if (request.method() == http::verb::head) {
    // HEAD announces the length GET would have, but sends no body. prepare_payload would take the
    // length from the empty body instead.
    response.content_length(file.body.size());
  } else {
    response.body() = file.body;
    response.prepare_payload();
  }
  return response;
}

template <class Stream>
awaitable<void> Upgrade(Stream stream, http::request<http::string_body> request, Peer peer,
                        Context& context) {
  // The WebSocket stream has its own timeouts, set below. The deadline left over from ServeHttp
  // would otherwise cut the connection off after 30 seconds.
  beast::get_lowest_layer(stream).expires_never();
  websocket::stream<Stream> ws(std::move(stream));
  // The suggested values also limit the handshake, and that part is kept.
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.idle_timeout = std::chrono::seconds(context.config.limits.idleSeconds);
  // The server does not ping an idle client to keep it, so the client itself has to send something
  // within idleSeconds.
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
    response.set(http::field::date, HttpDateNow());
    response.set(http::field::server, "wayfern-server");
  }));
  ws.read_message_max(context.config.limits.messageBytes);
  beast::error_code error;
  // ServeHttp has already read the upgrade request from the stream, so it is passed in here
  // instead of being read again.
  co_await ws.async_accept(request, asio::redirect_error(use_awaitable, error));
  if (error) co_return;
  auto connection = std::make_shared<WsConnection<Stream>>(std::move(ws), std::move(peer), context);
  co_await connection->Run();
}

// The answer to an HTTP request other than the signalling upgrade: every page and endpoint is
// routed here.
awaitable<ApiResponse> Answer(http::request<http::string_body>& request, const Peer& peer,
                              Context& context) {
  std::string target(request.target());
  if (IsApiTarget(target)) {
    // A named request: g++ 12 destroys temporaries inside a co_await expression twice.
    ApiRequest apiRequest{std::string(request.method_string()), target,
                          std::string(request["X-Wayfern"]), std::move(request.body()),
                          peer.address};
    ApiResponse answer = co_await HandleOnPool(context, std::move(apiRequest));
    co_return answer;
  }
  co_return ApiError(404, "not-found", "There is no such page.");
}

template <class Stream>
awaitable<void> ServeHttp(Stream stream, Peer peer, Context& context) {
  // Lives across requests, because a read may already have taken in the start of the next one.
  beast::flat_buffer buffer;
  while (true) {
    // A parser handles a single message, so each request gets a new one.
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(context.config.limits.httpBodyBytes);
    beast::get_lowest_layer(stream).expires_after(kHttpTimeout);
    beast::error_code error;
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, error));
    if (error == http::error::body_limit) {
      // There is no finished request to take the version from; 11 stands for HTTP/1.1 in Beast.
      auto response = JsonResponse(
          ApiError(413, "too-large", "The request is larger than the server accepts."), 11);
      // The rest of the body is still unread and would be taken for the next request, so the
      // connection cannot be kept.
      response.keep_alive(false);
      co_await http::async_write(stream, response, asio::redirect_error(use_awaitable, error));
      break;
    }
    // Also the normal end of a kept-alive connection, when the client closes it between requests.
    if (error) co_return;
    http::request<http::string_body> request = parser.release();
    std::string target(request.target());
    // The query does not count: "/ws?a=1" is cut to "/ws", and without a '?' find returns npos and
    // substr keeps the whole target. An upgrade request for another path is answered like an
    // ordinary one.
    if (websocket::is_upgrade(request) && target.substr(0, target.find('?')) == "/ws") {
      co_await Upgrade(std::move(stream), std::move(request), std::move(peer), context);
      // The stream, the request and the peer have been moved away, so nothing below may run after
      // an upgrade.
      co_return;
    }
    // The viewer's files; everything else is the account API or a JSON "not-found".
    const bool read = request.method() == http::verb::get || request.method() == http::verb::head;
    // With another method, such as POST, a viewer path goes on to Answer like any other target.
    if (const ViewerFile* file = context.viewer ? context.viewer->Find(target) : nullptr;
        file && read) {
      // A named local, because async_write refers to the message until it completes.
      auto page = ViewerResponse(*file, request);
      co_await http::async_write(stream, page, asio::redirect_error(use_awaitable, error));
      if (error || !page.keep_alive()) break;
      continue;
    }
    ApiResponse answer = co_await Answer(request, peer, context);
    auto response = JsonResponse(answer, request.version());
    response.keep_alive(request.keep_alive());
    co_await http::async_write(stream, response, asio::redirect_error(use_awaitable, error));
    if (error || !response.keep_alive()) break;
  }
  beast::error_code ignored;
  // Closes only the sending side, so the client sees the end of the stream after the last answer.
  // The socket itself closes when this coroutine's stream is destroyed.
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
}

awaitable<void> ServeTls(tcp::socket socket, Peer peer, Context& context) {
  beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *context.tls);
  beast::get_lowest_layer(stream).expires_after(kTlsHandshakeTimeout);
  beast::error_code error;
  // Done in the connection's own coroutine and not in Listen, so a slow handshake does not delay
  // the next accept.
  co_await stream.async_handshake(ssl::stream_base::server,
                                  asio::redirect_error(use_awaitable, error));
  if (error) co_return;
  co_await ServeHttp(std::move(stream), std::move(peer), context);
}

// Takes the connection's place in the table, or closes it when there is none. An evicted
// connection is shut down on its own thread, and only while it still holds its place.
bool Admit(tcp::socket& socket, Peer& peer, Context& context) {
  // The table needs the callback before it can make the entry that the callback checks, hence a
  // pointer filled in afterwards. It is weak because the entry owns the callback; a shared pointer
  // would keep the entry alive for ever.
  auto holder = std::make_shared<std::weak_ptr<ConnectionTable::Entry>>();
  int fd = socket.native_handle();
  auto evict = [executor = socket.get_executor(), fd, holder] {
    asio::post(executor, [fd, holder] {
      // Makes the pending reads and writes fail, so the connection's coroutines clean up as after
      // any broken connection. The descriptor stays open, since it belongs to the socket object.
      if (holder->lock()) ::shutdown(fd, SHUT_RDWR);
    });
  };
  auto admission = context.connections.Admit(ClientGroup(peer.address), std::move(evict));
  if (!admission.evicted.empty()) {
    context.logf(
        "server: closed the oldest connection that had not registered, from %s, to make "
        "room",
        admission.evicted);
  }
  if (!admission.entry) {
    context.logf("server: refused a connection from %s (%s)", peer.address,
                 admission.refusal == ConnectionTable::Refusal::AddressFull
                     ? "too many connections from this address"
                     : "the server is full");
    beast::error_code ignored;
    socket.close(ignored);
    return false;
  }
  *holder = admission.entry;
  peer.entry = std::move(admission.entry);
  return true;
}

awaitable<void> Listen(tcp::acceptor& acceptor, Context& context) {
  std::size_t turn = 0;
  while (acceptor.is_open()) {
    // With three contexts the turns go 0, 1, 2, 0 and so on; a failed accept uses up a turn as
    // well.
    asio::io_context& home = *context.homes[turn++ % context.homes.size()];
    beast::error_code error;
    // Accepting into home ties the socket to that context, although Listen itself runs on the
    // first one.
    tcp::socket socket =
        co_await acceptor.async_accept(home, asio::redirect_error(use_awaitable, error));
    // The signal handler in Serve closes the acceptor, which ends the pending accept with this
    // error.
    if (error == asio::error::operation_aborted) co_return;
    if (error) {
      // Out of descriptors and the like: wait a little instead of spinning.
      context.logf("server: accept failed: %s", error.message());
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(use_awaitable, error));
      continue;
    }
    // Without this the system may hold a small message back to join it with the next. The error is
    // not looked at, since the connection also works without the option.
    socket.set_option(tcp::no_delay(true), error);
    Peer peer{AddressText(socket), nullptr, &home};
    if (!Admit(socket, peer, context)) continue;
    if (context.tls) {
      asio::co_spawn(home, ServeTls(std::move(socket), std::move(peer), context),
                     Report(context.logf));
    } else {
      asio::co_spawn(home,
                     ServeHttp(beast::tcp_stream(std::move(socket)), std::move(peer), context),
                     Report(context.logf));
    }
  }
}

// Admin commands change the database from another process; this applies their revocations and
// suspensions to the devices already on line.
awaitable<void> Recheck(Context& context) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    timer.expires_after(std::chrono::seconds(context.config.limits.recheckSeconds));
    beast::error_code error;
    co_await timer.async_wait(asio::redirect_error(use_awaitable, error));
    if (error) co_return;
    context.signalling.Recheck();
  }
}

// Raises the process's descriptor limit to its hard limit and keeps the connection cap below it,
// with room for the listening socket, the database and the log.
std::size_t ConnectionCap(const Limits& limits, const util::Logf& logf) {
  constexpr rlim_t kSpare = 64;
  auto wanted = static_cast<std::size_t>(limits.connections);
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return wanted;
  if (files.rlim_cur < files.rlim_max) {
    rlimit raised = files;
    raised.rlim_cur = files.rlim_max;
    // If raising fails, files keeps the current limit and the cap is worked out from that.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
  }
  if (files.rlim_cur == RLIM_INFINITY || files.rlim_cur >= wanted + kSpare) return wanted;
  // With 10000 connections wanted, a limit of 10064 or more was enough above. A limit of 4096
  // gives 4032. Up to 128 the spare would take half or more, so the limit is halved: 100 gives 50.
  auto cap = static_cast<std::size_t>(files.rlim_cur > kSpare * 2 ? files.rlim_cur - kSpare
                                                                  : files.rlim_cur / 2);
  logf("server: the open file limit of %d allows %d connections, not %d; raise LimitNOFILE",
       static_cast<std::int64_t>(files.rlim_cur), cap, wanted);
  return cap;
}

util::Status LoadTls(const Config& config, ssl::context& tls) {
  // These options leave TLS 1.2 and newer.
  tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                  ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                  ssl::context::single_dh_use);
  beast::error_code error;
  tls.use_certificate_chain_file(config.certificateFile, error);
  if (error) {
    return util::Error{util::Format("Could not load the TLS certificate %q: %s.",
                                    config.certificateFile, error.message())};
  }
  // Loaded after the certificate, so OpenSSL also refuses a key that does not belong to it.
  tls.use_private_key_file(config.keyFile, ssl::context::pem, error);
  if (error) {
    return util::Error{
        util::Format("Could not load the TLS key %q: %s.", config.keyFile, error.message())};
  }
  return util::Ok();
}

}  // namespace

util::Status Serve(const Config& config, Storage& storage, util::Logf logf) {
  beast::error_code error;
  auto address = asio::ip::make_address(config.address, error);
  if (error) {
    return util::Error{
        util::Format("The listening address %q is not an IP address.", config.address)};
  }
  if (!config.tls() && !address.is_loopback()) {
    return util::Error{util::Format(
        "Plain ws and http are only allowed on a loopback address; %s is not one. Add a \"tls\" "
        "section with a certificate and key to the configuration, or listen on 127.0.0.1.",
        config.address)};
  }
  ssl::context tls(ssl::context::tls_server);
  if (config.tls()) {
    if (auto status = LoadTls(config, tls); !status) return status;
  }

  Signalling signalling(storage, config, util::SystemClock(), logf);
  AccountApi api(storage, config.limits, util::SystemClock(), logf);
  ConnectionTable connections(ConnectionCap(config.limits, logf),
                              static_cast<std::size_t>(config.limits.connectionsPerAddress));
  // hardware_concurrency may return 0 when the number is not known, hence at least one.
  std::size_t threads = config.threads > 0 ? static_cast<std::size_t>(config.threads)
                                           : std::max(1u, std::thread::hardware_concurrency());
  // Declared after signalling, api and connections, and so destroyed before them: destroying a
  // context frees the coroutines still suspended in it, whose sessions and table entries refer to
  // those objects. The pool comes after the contexts because its work posts to them.
  std::vector<std::unique_ptr<asio::io_context>> homes;
  asio::thread_pool pool(static_cast<std::size_t>(config.limits.apiThreads));
  std::optional<ViewerFiles> viewer;
  if (!config.viewerFolder.empty()) {
    auto loaded = ViewerFiles::Load(config.viewerFolder);
    if (!loaded) return loaded.error();
    viewer = std::move(*loaded);
  }
  // Filled by position, so the values must follow the order of Context's fields. homes starts
  // empty and is filled before the first coroutine starts.
  Context context{config,
                  signalling,
                  api,
                  connections,
                  {},
                  pool,
                  logf,
                  config.tls() ? &tls : nullptr,
                  viewer ? &*viewer : nullptr};
  for (std::size_t i = 0; i < threads; ++i) {
    // The 1 tells Asio that a single thread runs this context. WsConnection relies on that, as it
    // changes its state without a lock.
    homes.push_back(std::make_unique<asio::io_context>(1));
    context.homes.push_back(homes.back().get());
  }
  asio::io_context& io = *homes.front();

  tcp::acceptor acceptor(io);
  tcp::endpoint endpoint(address, static_cast<unsigned short>(config.port));
  acceptor.open(endpoint.protocol(), error);
  // Has to be set before bind; it lets a restarted server take the port while old connections are
  // still in TIME_WAIT. Each step runs only if the one before it succeeded, so error keeps the
  // first failure.
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    return util::Error{util::Format("Could not listen on %s port %d: %s.", config.address,
                                    config.port, error.message())};
  }
  // Asked from the socket, so the log shows the port really in use.
  auto bound = acceptor.local_endpoint(error);
  std::string shown =
      address.is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string();
  logf("server: %d network threads", threads);
  if (config.tls()) {
    logf("server: serving wss and https with the certificate %q", config.certificateFile);
  } else {
    logf("server: serving plain ws and http on loopback only");
  }

  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
  // run returns as soon as a context has no work. The guards keep the threads waiting for their
  // first connection and between connections.
  for (auto& home : homes) busy.push_back(asio::make_work_guard(*home));
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](beast::error_code, int) {
    logf("server: stopping");
    acceptor.close();
    // Makes run return without waiting for open connections; their coroutines are freed with the
    // contexts when Serve returns.
    for (auto& home : homes) home->stop();
  });
  asio::co_spawn(io, Listen(acceptor, context), Report(logf));
  asio::co_spawn(io, Recheck(context), Report(logf));
  logf("server: listening on %s:%d", shown, bound.port());
  std::vector<std::thread> running;
  // Starts at 1 because the calling thread runs the first context itself, along with Listen,
  // Recheck and the signal handler.
  for (std::size_t i = 1; i < homes.size(); ++i) {
    running.emplace_back([&home = *homes[i]] { home.run(); });
  }
  io.run();
  for (auto& thread : running) thread.join();
  // Waits for account requests already handed to the pool. Their answers are posted to stopped
  // contexts and are not sent.
  pool.join();
  return util::Ok();
}

}  // namespace wayfern::server
