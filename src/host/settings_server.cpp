#include "host/settings_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <limits>
#include <list>
#include <optional>
#include <thread>

#include "host/settings_page.h"
#include "platform/autostart.h"
#include "platform/desktop.h"
#include "platform/shell.h"
#include "proto/identity.h"
#include "store/files.h"
#include "util/encoding.h"
#include "util/sync.h"

namespace wayfern::host {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::size_t kMaxBody = 1048576;
constexpr std::size_t kMaxHeader = 16 * 1024;
constexpr auto kAutostartCache = std::chrono::seconds(30);
constexpr auto kForwardLimit = std::chrono::seconds(5);
constexpr std::size_t kMaxRunningFile = 4096;
// A refused request's unread body is read away (up to this much, for at most a second) before
// the connection closes, so the client sees the answer instead of a reset.
constexpr std::size_t kMaxDrain = 16 * 1024 * 1024;
constexpr auto kDrainLimit = std::chrono::seconds(1);
// Connections held at once. A browser opens a few; every other local program shares the rest,
// and the longest idle connection makes room for a new one.
constexpr std::size_t kMaxConnections = 32;
// To send one request (or, on a kept connection, to begin the next), and to take an answer.
constexpr auto kRequestLimit = std::chrono::seconds(10);
constexpr auto kWriteLimit = std::chrono::seconds(10);
constexpr auto kSweepPeriod = std::chrono::seconds(1);
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);
// A ticket in the address that Open hands to the browser: one load, within this time.
constexpr auto kTicketLife = std::chrono::seconds(60);
constexpr std::size_t kMaxTickets = 8;

constexpr const char* kForbidden = "forbidden";
constexpr const char* kNotThePage = "Open Wayfern from its icon near the clock.";
// Inline script and styles only; nothing from elsewhere, no framing, no form targets.
constexpr const char* kPagePolicy =
    "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

using Request = http::request<http::string_body>;

std::string_view View(beast::string_view text) { return {text.data(), text.size()}; }
using Response = http::response<http::string_body>;

bool SameToken(std::string_view candidate, std::string_view token) {
  return candidate.size() == token.size() &&
         proto::ConstantTimeEqual(
             util::ByteView(reinterpret_cast<const std::uint8_t*>(candidate.data()),
                            candidate.size()),
             util::ByteView(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
}

// The value of the first query parameter called name, as written.
std::string QueryParameter(std::string_view target, std::string_view name) {
  auto question = target.find('?');
  if (question == std::string_view::npos) return {};
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    std::string_view key = pair.substr(0, pair.find('='));
    if (key == name) return std::string(pair.substr(std::min(pair.size(), key.size() + 1)));
  }
  return {};
}

std::string_view PathOf(std::string_view target) { return target.substr(0, target.find('?')); }

// The first JSON value of the body when it is an object: what follows it is ignored.
std::string_view FirstObject(std::string_view body) {
  std::size_t start = body.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || body[start] != '{') return body;
  int depth = 0;
  bool inText = false;
  for (std::size_t i = start; i < body.size(); ++i) {
    char c = body[i];
    if (inText) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inText = false;
    } else if (c == '"') {
      inText = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return body.substr(start, i + 1 - start);
    }
  }
  return body;  // cut off: the parser refuses it
}

struct ActionRequest {
  std::string action, text, email, password, newPassword;
  bool on = false;
};

// Missing and null members read as empty or false; a member of another type is an error.
std::optional<ActionRequest> DecodeAction(std::string_view body) {
  auto object = util::ParseJsonObject(FirstObject(body));
  if (!object) return std::nullopt;
  ActionRequest request;
  for (auto [key, field] : {std::pair{"action", &request.action},
                            {"text", &request.text},
                            {"email", &request.email},
                            {"password", &request.password},
                            {"newPassword", &request.newPassword}}) {
    auto it = object->find(key);
    if (it == object->end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  if (auto it = object->find("on"); it != object->end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    request.on = it->get<bool>();
  }
  return request;
}

std::size_t CountCharacters(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

Response Answer(const Request& request, http::status status, std::string contentType,
                std::string body) {
  Response response(status, request.version());
  response.set(http::field::content_type, contentType);
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  response.set("Referrer-Policy", "no-referrer");
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

Response Text(const Request& request, http::status status, std::string text) {
  Response response = Answer(request, status, "text/plain; charset=utf-8", std::move(text));
  response.keep_alive(false);  // the body of a refused request is not read
  return response;
}

util::OrderedJson Reply(const std::string& error, const std::string& code = "") {
  return {{"ok", error.empty()}, {"error", error}, {"code", code}};
}

// Actions whose change the host keeps in the data folder; signIn answers on its own path.
bool KeptInTheDataFolder(std::string_view action) {
  for (std::string_view kept : {"name", "allow", "cmdKey", "unpair", "password", "clearPassword",
                                "setup", "setupFile", "signOut"}) {
    if (action == kept) return true;
  }
  return false;
}

// The host goes on with a change it could not save, so the reply must not call it done.
std::string NotSaved(Host& host) {
  std::string why = host.Store().Unsaved();
  if (why.empty()) return why;
  return "This change was not saved and will be lost when Wayfern restarts. " + why;
}

}  // namespace

class Connection;

// The connections and their time limits. Everything here runs on the one network thread,
// except the handlers of accepted API requests, which may wait long (the event loop, a sign-in,
// the self test) and run on threads of their own.
class Listener {
 public:
  Listener(UI& ui, std::shared_ptr<asio::io_context> io, std::shared_ptr<tcp::acceptor> acceptor)
      : ui_(ui), io_(std::move(io)), acceptor_(std::move(acceptor)) {}
  ~Listener();

  void Start();
  asio::io_context& io() { return *io_; }
  util::WaitGroup& handlers() { return handlers_; }
  util::MonoTime Now() const { return ui_.host_.Clock().Now(); }
  void Forget(const std::shared_ptr<Connection>& connection) { live_.remove(connection); }

 private:
  void accept();
  // Ends the connection that has waited longest for a request; false when none waits.
  bool shedIdle();
  // Ends the connections that went over their time limit.
  void sweep();

  UI& ui_;
  std::shared_ptr<asio::io_context> io_;
  std::shared_ptr<tcp::acceptor> acceptor_;
  asio::steady_timer retry_{*io_};
  std::list<std::shared_ptr<Connection>> live_;
  util::StopSignal stop_;
  util::WaitGroup handlers_;
  std::thread network_;
  std::thread sweeper_;
};

// One connection: its requests in turn, each answered before the next is read.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(UI& ui, Listener& listener, tcp::socket socket)
      : ui_(ui), listener_(listener), socket_(std::move(socket)) {}

  void Start() { readRequest(); }

  // Waiting for a request, reading one, or reading away what follows a refusal.
  bool Idle() const { return phase_ == Phase::Reading || phase_ == Phase::Draining; }
  util::MonoTime Since() const { return since_; }
  bool Late(util::MonoTime now) const {
    switch (phase_) {
      case Phase::Reading:
        return now - since_ >= kRequestLimit;
      case Phase::Writing:
        return now - since_ >= kWriteLimit;
      case Phase::Draining:
        return now - since_ >= kDrainLimit;
      case Phase::Handling:
      case Phase::Finished:
        return false;
    }
    return false;
  }

  // Closes the socket, which ends every operation still pending on it.
  void Finish() {
    if (phase_ == Phase::Finished) return;
    phase_ = Phase::Finished;
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    listener_.Forget(shared_from_this());
  }

 private:
  enum class Phase { Reading, Handling, Writing, Draining, Finished };

  void enter(Phase phase) {
    phase_ = phase;
    since_ = listener_.Now();
  }

  void readRequest() {
    enter(Phase::Reading);
    parser_.emplace();
    parser_->header_limit(kMaxHeader);
    // The size is judged after the guards: a refused request gets its refusal, not a reset.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (self->phase_ == Phase::Finished) return;
                              if (ec) return self->Finish();
                              self->route();
                            });
  }

  bool HostIsOurs(const Request& request) const {
    return request[http::field::host] == "127.0.0.1:" + std::to_string(ui_.port_);
  }

  void route() {
    const Request& request = parser_->get();
    std::string_view target = View(request.target());
    std::string_view path = PathOf(target);
    if (path != "/api/state" && path != "/api/do") return write(Page(request, target, path));
    // Browsers send Origin with every request that can change something; a page of any other
    // origin is turned away even before the token is looked at.
    auto origin = request.find(http::field::origin);
    bool foreignOrigin = origin != request.end() &&
                         origin->value() != "http://127.0.0.1:" + std::to_string(ui_.port_);
    if (!HostIsOurs(request) || !SameToken(View(request["X-Wayfern"]), ui_.token_) ||
        (foreignOrigin && request.method() != http::verb::get)) {
      return write(Text(request, http::status::forbidden, kForbidden));
    }
    auto length = parser_->content_length();
    if (length && *length > kMaxBody) {
      return write(Text(request, http::status::bad_request, "bad request"));
    }
    parser_->body_limit(kMaxBody);
    if (parser_->is_done()) return handle();
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (self->phase_ == Phase::Finished) return;
                       if (ec) {
                         return self->write(
                             Text(self->parser_->get(), http::status::bad_request, "bad request"));
                       }
                       self->handle();
                     });
  }

  Response Page(const Request& request, std::string_view target, std::string_view path) {
    bool admitted = path == "/" && HostIsOurs(request) &&
                    (SameToken(QueryParameter(target, "k"), ui_.token_) ||
                     ui_.redeem(QueryParameter(target, "t")));
    if (!admitted) return Text(request, http::status::forbidden, kNotThePage);
    Response page = Answer(request, http::status::ok, "text/html; charset=utf-8", ui_.page_);
    page.set("Content-Security-Policy", kPagePolicy);
    page.keep_alive(false);
    return page;
  }

  // The API request is complete and allowed: its handler may wait, so it runs on a thread of
  // its own and hands the answer back to the network thread.
  void handle() {
    enter(Phase::Handling);
    listener_.handlers().Add();
    try {
      std::thread([self = shared_from_this()] {
        Response response = self->respond(self->parser_->get());
        asio::post(self->listener_.io(), [self, response = std::move(response)]() mutable {
          if (self->phase_ == Phase::Handling) self->write(std::move(response));
        });
        self->listener_.handlers().Done();
      }).detach();
    } catch (const std::system_error&) {
      listener_.handlers().Done();
      write(Text(parser_->get(), http::status::service_unavailable, "busy"));
    }
  }

  void write(Response response) {
    enter(Phase::Writing);
    response_ = std::make_shared<Response>(std::move(response));
    http::async_write(socket_, *response_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (self->phase_ == Phase::Finished) return;
                        if (ec) return self->Finish();
                        if (self->response_->keep_alive()) return self->readRequest();
                        self->drain();
                      });
  }

  // Reads away what the client still sends (see kMaxDrain), then closes.
  void drain() {
    enter(Phase::Draining);
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    drained_ = 0;
    readAway();
  }

  void readAway() {
    socket_.async_read_some(asio::buffer(scratch_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t got) {
                              if (self->phase_ == Phase::Finished) return;
                              self->drained_ += got;
                              if (ec || self->drained_ >= kMaxDrain) return self->Finish();
                              self->readAway();
                            });
  }

  Response respond(const Request& request) {
    if (PathOf(View(request.target())) == "/api/state") return State(request);
    if (request.method() != http::verb::post) {
      return Text(request, http::status::method_not_allowed, "post only");
    }
    auto action = DecodeAction(request.body());
    if (!action) return Text(request, http::status::bad_request, "bad request");
    return Json(request, Do(*action));
  }

  Response Json(const Request& request, const util::OrderedJson& value) {
    Response response =
        Answer(request, http::status::ok, "application/json",
               value.dump(-1, ' ', false, util::Json::error_handler_t::replace) + "\n");
    response.keep_alive(request.keep_alive());
    return response;
  }

  Response State(const Request& request) {
    Host& host = ui_.host_;
    util::OrderedJson state;
    host.Call([&] { state = host.Status().ToJson(); });
    state["autostart"] = ui_.autostart(false);
    state["elevated"] = platform::IsElevated();
    return Json(request, state);
  }

  util::OrderedJson Do(const ActionRequest& request) {
    Host& host = ui_.host_;
    const std::string& action = request.action;
    std::string error;
    if (action == "show") {
      ui_.Open();
    } else if (action == "quit") {
      if (auto quit = ui_.quitRoutine()) std::thread(quit).detach();
    } else if (action == "name") {
      host.Call([&] { host.SetName(request.text); });
    } else if (action == "allow") {
      host.Call([&] { host.SetAllowControl(request.on); });
    } else if (action == "cmdKey") {
      host.Call([&] { host.SetCmdKey(request.text); });
    } else if (action == "unpair") {
      host.Call([&] { host.Unpair(request.text); });
    } else if (action == "password") {
      if (CountCharacters(request.text) < 6) return Reply("Use at least 6 characters.");
      host.Call([&] { host.SetPassword(request.text); });
    } else if (action == "clearPassword") {
      host.Call([&] { host.ClearPassword(); });
    } else if (action == "disconnect") {
      host.Call([&] { host.Disconnect(); });
    } else if (action == "setup") {
      util::Status imported;
      host.Call([&] { imported = host.ImportSetup(request.text); });
      if (!imported) error = imported.error().text;
    } else if (action == "setupFile") {
      util::Status imported;
      host.Call([&] { imported = host.ImportSetupFile(request.text); });
      if (!imported) error = imported.error().text;
    } else if (action == "signIn") {
      auto [code, message] = host.SignIn(request.email, request.password, request.newPassword);
      if (message.empty()) message = NotSaved(host);
      return Reply(message, code);
    } else if (action == "signOut") {
      host.SignOut();
    } else if (action == "selftest") {
      error = host.SelfTest();
    } else if (action == "autostart") {
      util::Status changed = platform::SetAutostart(request.on, ui_.Exe);
      if (!changed) error = changed.error().text;
      ui_.autostart(true);
    } else {
      error = "unknown action";
    }
    if (error.empty() && KeptInTheDataFolder(action)) error = NotSaved(host);
    return Reply(error);
  }

  UI& ui_;
  Listener& listener_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<Response> response_;
  std::array<char, 16384> scratch_;
  std::size_t drained_ = 0;
  Phase phase_ = Phase::Reading;
  util::MonoTime since_;
};

void Listener::Start() {
  accept();
  network_ = std::thread([this] { io_->run(); });
  sweeper_ = std::thread([this] {
    while (ui_.host_.Clock().SleepFor(kSweepPeriod, &stop_)) {
      asio::post(*io_, [this] { sweep(); });
    }
  });
}

Listener::~Listener() {
  stop_.Fire();
  sweeper_.join();
  std::promise<void> closed;
  asio::post(*io_, [this, &closed] {
    beast::error_code ignored;
    acceptor_->close(ignored);
    retry_.cancel();
    while (!live_.empty()) live_.front()->Finish();
    closed.set_value();
  });
  closed.get_future().wait();
  // A handler still running finds its connection finished and drops its answer.
  handlers_.Wait();
  io_->stop();
  network_.join();
}

void Listener::accept() {
  acceptor_->async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors, most likely: an idle connection gives its one back, and the
      // listener tries again a little later.
      shedIdle();
      retry_.expires_after(kAcceptRetry);
      retry_.async_wait([this](beast::error_code waited) {
        if (!waited) accept();
      });
      return;
    }
    if (live_.size() >= kMaxConnections && !shedIdle()) {
      socket.close(ec);  // every connection has a request in hand: no room
    } else {
      auto connection = std::make_shared<Connection>(ui_, *this, std::move(socket));
      live_.push_back(connection);
      connection->Start();
    }
    accept();
  });
}

bool Listener::shedIdle() {
  std::shared_ptr<Connection> idlest;
  for (const auto& connection : live_) {
    if (connection->Idle() && (!idlest || connection->Since() < idlest->Since())) {
      idlest = connection;
    }
  }
  if (!idlest) return false;
  idlest->Finish();
  return true;
}

void Listener::sweep() {
  util::MonoTime now = Now();
  std::vector<std::shared_ptr<Connection>> late;
  for (const auto& connection : live_) {
    if (connection->Late(now)) late.push_back(connection);
  }
  for (const auto& connection : late) connection->Finish();
}

UI::UI(Host& host, int port, std::string token)
    : host_(host), port_(port), token_(std::move(token)) {}

UI::~UI() { listener_.reset(); }

void UI::Open() {
  auto random = proto::RandomBytes(16);
  if (!random) return;
  std::string ticket = util::HexEncode(*random);
  {
    std::lock_guard lock(ticketMu_);
    util::MonoTime now = host_.Clock().Now();
    std::erase_if(tickets_, [&](const Ticket& t) { return t.expires <= now; });
    if (tickets_.size() >= kMaxTickets) tickets_.erase(tickets_.begin());
    tickets_.push_back({ticket, now + kTicketLife});
  }
  platform::OpenURL("http://127.0.0.1:" + std::to_string(port_) + "/?t=" + ticket);
}

bool UI::redeem(std::string_view ticket) {
  std::lock_guard lock(ticketMu_);
  util::MonoTime now = host_.Clock().Now();
  for (auto it = tickets_.begin(); it != tickets_.end(); ++it) {
    if (!SameToken(ticket, it->value)) continue;
    bool fresh = it->expires > now;
    tickets_.erase(it);
    return fresh;
  }
  return false;
}

void UI::SetQuit(std::function<void()> quit) {
  std::lock_guard lock(quitMu_);
  quit_ = std::move(quit);
}

std::function<void()> UI::quitRoutine() {
  std::lock_guard lock(quitMu_);
  return quit_;
}

std::string UI::autostart(bool force) {
  std::lock_guard lock(autoMu_);
  auto now = host_.Clock().Now();
  if (force || !autoRead_ || now - autoAt_ > kAutostartCache) {
    autoValue_ = platform::Autostart();
    autoAt_ = now;
    autoRead_ = true;
  }
  return autoValue_;
}

namespace {

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

util::Result<std::shared_ptr<UI>> StartUI(Host& host) {
  auto io = std::make_shared<asio::io_context>(1);
  auto acceptor = std::make_shared<tcp::acceptor>(*io);
  beast::error_code ec;
  tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor->open(loopback.protocol(), ec);
  if (!ec) acceptor->bind(loopback, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return util::MakeError("could not listen on the loopback interface: " + ec.message());

  auto random = proto::RandomBytes(16);
  if (!random) {
    host.Logf()("app: %v", random.error());
    std::abort();  // a page without a secret token would be open to every local program
  }
  auto ui = std::make_shared<UI>(host, acceptor->local_endpoint().port(), util::HexEncode(*random));
  std::string page = ReplaceAll(std::string(SettingsPage()), "{{TOKEN}}", ui->token_);
  page = ReplaceAll(std::move(page), "{{PLATFORM}}", platform::PlatformName());
  ui->page_ = ReplaceAll(std::move(page), "{{LOG}}", HtmlEscape(host.Store().Path("Wayfern.log")));

  util::OrderedJson running = {{"port", ui->port_}, {"token", ui->token_}};
  if (auto written = host.Store().Write("running.json", running.dump()); !written) {
    std::string spare = SpareRunningFile(host.Store().Dir());
    if (!spare.empty() && store::writeAtomic(spare, running.dump())) {
      host.Logf()("app: a second start of Wayfern finds this one through %s: %v", spare,
                  written.error());
    } else {
      host.Logf()(
          "app: a second start of Wayfern cannot reach this one, so it cannot show this page: %v",
          written.error());
    }
  }

  ui->listener_ = std::make_unique<Listener>(*ui, io, acceptor);
  ui->listener_->Start();
  return ui;
}

std::string SpareRunningFile(const std::string& dataFolder) {
  std::string name = platform::InstanceName(dataFolder);
  return name.empty() ? name : platform::RuntimeFile(name + ".running.json");
}

bool Forward(const std::function<std::string(std::string_view)>& path, std::string_view action,
             std::string_view text) {
  int file = open(path("running.json").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (file < 0) return false;
  struct stat info;
  // Another user's file could point this program, and the setup file it forwards, elsewhere.
  bool trusted = fstat(file, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
                 (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
                 info.st_size <= static_cast<off_t>(kMaxRunningFile);
  std::string contents;
  if (trusted) {
    char chunk[kMaxRunningFile];
    ssize_t got = read(file, chunk, sizeof chunk);
    if (got > 0) contents.assign(chunk, static_cast<std::size_t>(got));
  }
  close(file);
  auto running = util::ParseJsonObject(contents);
  if (!running) return false;
  std::int64_t port = util::JsonInt(*running, "port");
  std::string token = util::JsonString(*running, "token");
  if (port <= 0 || port > 65535) return false;

  try {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(kForwardLimit);
    stream.connect(
        tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)));
    Request request(http::verb::post, "/api/do", 11);
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    request.set(http::field::content_type, "application/json");
    request.set("X-Wayfern", token);
    util::Json body = {{"action", std::string(action)}, {"text", std::string(text)}};
    request.body() = util::DumpJson(body);
    request.prepare_payload();
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> answer;
    http::read_header(stream, buffer, answer);
    return answer.get().result() == http::status::ok;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace wayfern::host
