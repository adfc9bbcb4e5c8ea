/*
 * Gives the server tests their clients: a WebSocket client, a device that signs its messages, a
 * single HTTP request and a TLS WebSocket check. All connect to 127.0.0.1. Connecting and plain
 * writes block, while reads are started asynchronously and driven by RunFor on a private
 * io_context, so that a silent server cannot hang a test. A read that fails or runs out of time
 * ends its WebSocket client for good. TestDevice builds on that client: Register must come first
 * on a connection, since its signature needs the nonce from the server's hello.
 */
#include "test_client.h"

// Boost 1.74's asio uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <ctime>

#include "proto/labels.h"
#include "util/encoding.h"

namespace wayfern::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Runs the io_context until the operation finished or the limit passed; cancels it then.
template <typename Cancel>
bool RunFor(asio::io_context& io, bool& done, std::chrono::milliseconds limit, Cancel cancel) {
  // An io_context that has run out of work stays stopped, and running it again would return at
  // once without this call.
  io.restart();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    // One operation may take several handlers, so done is tested again after each; the deadline
    // also ends a wait in which nothing happens.
    io.run_one_until(deadline);
  }
  if (done) return true;
  cancel();
  io.restart();
  // The cancelled operation's handler still has to run, because it refers to local variables of
  // the caller. Returning before that would leave it with dangling references.
  io.run();
  return false;
}

}  // namespace

// io is declared before ws because the stream is built on it and must be destroyed before it.
struct WsTestClient::Impl {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  std::string date;
  bool connected = false;
  bool ended = false;

  util::Status Write(std::string_view data) {
    beast::error_code error;
    ws.write(asio::buffer(data.data(), data.size()), error);
    if (error) return util::Error{"write: " + error.message()};
    return util::Ok();
  }

  // Reads one message into buffer and gives the read's error; nothing when the limit passed.
  // A cancelled or failed read leaves the stream unusable.
  std::optional<beast::error_code> ReadMessage(beast::flat_buffer& buffer,
                                               std::chrono::milliseconds limit) {
    // The handler writes to these locals by reference. That holds because RunFor returns only
    // after the handler has run, in time or cancelled.
    bool done = false;
    beast::error_code result;
    ws.async_read(buffer, [&](beast::error_code error, std::size_t) {
      result = error;
      done = true;
    });
    if (!RunFor(io, done, limit, [&] { beast::get_lowest_layer(ws).socket().cancel(); })) {
      ended = true;
      return std::nullopt;
    }
    if (result) ended = true;
    return result;
  }
};

WsTestClient::WsTestClient() : impl_(std::make_unique<Impl>()) {}
// Defaulted here, where Impl is complete, as unique_ptr needs the full type to delete it.
WsTestClient::~WsTestClient() = default;

const std::string& WsTestClient::upgradeDate() const { return impl_->date; }
// True from a successful handshake until a read fails or times out; a failed write does not change
// it.
bool WsTestClient::open() const { return impl_->connected && !impl_->ended; }

util::Status WsTestClient::Connect(int port, const std::string& path) {
  beast::error_code error;
  auto& socket = beast::get_lowest_layer(impl_->ws);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), error);
  if (error) return util::Error{"connect: " + error.message()};
  websocket::response_type response;
  // Allows messages of up to 64 MiB (64 << 20 = 67108864 bytes), more than Beast's default; a
  // longer one would make the read fail.
  impl_->ws.read_message_max(64 << 20);
  impl_->ws.handshake(response, "127.0.0.1:" + std::to_string(port), path, error);
  if (error) return util::Error{"handshake: " + error.message()};
  impl_->date = std::string(response[http::field::date]);
  impl_->connected = true;
  return util::Ok();
}

util::Status WsTestClient::SendText(std::string_view text) {
  // The kind of message is a setting of the stream that lasts until changed, so both send methods
  // set it before every write.
  impl_->ws.text(true);
  return impl_->Write(text);
}

util::Status WsTestClient::SendBinary(std::string_view data) {
  impl_->ws.binary(true);
  return impl_->Write(data);
}

util::Status WsTestClient::SendPingFrame() {
  beast::error_code error;
  impl_->ws.ping({}, error);
  if (error) return util::Error{"ping: " + error.message()};
  return util::Ok();
}

std::optional<std::string> WsTestClient::Read(std::chrono::milliseconds limit) {
  if (!open()) return std::nullopt;
  beast::flat_buffer buffer;
  auto result = impl_->ReadMessage(buffer, limit);
  // The first test is the time limit, the second an error from the read. The caller sees nullopt
  // for both, and open() is false after either.
  if (!result || *result) return std::nullopt;
  return beast::buffers_to_string(buffer.data());
}

std::optional<util::Json> WsTestClient::ReadJson(std::chrono::milliseconds limit) {
  // The deadline is fixed once, so skipped messages use up the limit: with 1000 ms and a skipped
  // message after 300, the next Read gets about 700.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than a whole millisecond counts as no time left.
    if (left <= 0ms) return std::nullopt;
    auto text = Read(left);
    if (!text) return std::nullopt;
    // Messages that are not JSON objects are passed over, and the loop waits for the next one.
    if (auto parsed = util::ParseJsonObject(*text)) return parsed;
  }
}

// Reads and discards messages until the connection ends. The result is the code from the server's
// close frame, or nullopt if the limit passes or the client was not open to begin with.
std::optional<int> WsTestClient::WaitClosed(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (open()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    beast::flat_buffer buffer;
    auto result = impl_->ReadMessage(buffer, left);
    if (!result) return std::nullopt;
    if (*result == websocket::error::closed) return impl_->ws.reason().code;
    // Code 1006 is the one WebSocket reserves for a connection lost without a close frame; it is
    // never sent by a peer.
    if (*result) return 1006;
  }
  return std::nullopt;
}

TestDevice::TestDevice() : identity_(*proto::NewIdentity()) {}
TestDevice::TestDevice(proto::Identity identity) : identity_(std::move(identity)) {}

std::string TestDevice::pubText() const { return util::Base64Encode(identity_.Pub()); }

// The signature covers the nonce alone, so a message built for one hello does not fit another
// nonce.
util::Json TestDevice::RegisterMessage(const std::string& nonce, const std::string& accessKey,
                                       bool host, const std::string& name) const {
  util::Json message = {{"t", "register"},
                        {"pub", pubText()},
                        {"name", name},
                        {"host", host},
                        {"sig", util::Base64Encode(identity_.Sign(util::AsBytes(nonce)))}};
  if (!accessKey.empty()) {
    std::string pub = pubText();
    // Proves knowledge of the access key without sending it: an HMAC keyed with it over the nonce
    // and the Base64 text of the public key, not the raw bytes. With an empty key the field is
    // left out.
    message["access"] = util::HexEncode(
        proto::HMAC(util::AsBytes(accessKey), {util::AsBytes(nonce), util::AsBytes(pub)}));
  }
  return message;
}

// A successful result only means that the server answered; the answer may still be a refusal, so
// callers have to look at its content.
util::Result<util::Json> TestDevice::Register(int port, const std::string& accessKey, bool host,
                                              const std::string& name) {
  if (auto status = ws_.Connect(port); !status) return status.error();
  auto hello = ws_.ReadJson();
  if (!hello || util::JsonString(*hello, "t") != "hello") return util::Error{"no hello"};
  std::string nonce = util::JsonString(*hello, "nonce");
  if (auto status = ws_.SendJson(RegisterMessage(nonce, accessKey, host, name)); !status) {
    return status.error();
  }
  auto answer = ws_.ReadJson();
  if (!answer) return util::Error{"no answer to register"};
  return *answer;
}

util::Json TestDevice::Envelope(const std::string& to, const util::Json& body) const {
  // The body is turned into text once, and that same string is signed and sent. Sending it as
  // nested JSON could change its bytes and break the signature.
  std::string text = util::DumpJson(body);
  // For a body {"a":1} to device Y the signed text is the label, the sender's id, Y and {"a":1},
  // joined by bars. The recipient is covered, so the envelope cannot be redirected with its
  // signature intact.
  std::string signedText = std::string(proto::kEnvelopeLabel) + "|" + id() + "|" + to + "|" + text;
  return {
      {"t", "to"},
      {"to", to},
      {"data",
       {{"body", text}, {"sig", util::Base64Encode(identity_.Sign(util::AsBytes(signedText)))}}}};
}

util::Json TestDevice::EnrolBody(const std::string& email, const std::string& password,
                                 const std::string& newPassword, std::int64_t ts) const {
  // Only the label, email and time are signed; the passwords and name are not. The time in the
  // text must equal the ts field, and the caller chooses it.
  std::string text = std::string(proto::kEnrolLabel) + "|" + email + "|" + std::to_string(ts);
  util::Json body = {
      {"email", email},        {"password", password},
      {"name", "test device"}, {"ts", ts},
      {"pub", pubText()},      {"sig", util::Base64Encode(identity_.Sign(util::AsBytes(text)))}};
  if (!newPassword.empty()) body["newPassword"] = newPassword;
  return body;
}

util::Json TestDevice::UnenrolBody(std::int64_t ts) const {
  // The different label keeps this signature from serving as one for enrolment.
  std::string text = std::string(proto::kUnenrolLabel) + "|" + std::to_string(ts);
  return {{"pub", pubText()},
          {"ts", ts},
          {"sig", util::Base64Encode(identity_.Sign(util::AsBytes(text)))}};
}

// Sends one request from the given source address, so a test can appear as different clients. A
// failure at any step gives a default HttpAnswer instead of an error.
HttpAnswer PostJson(int port, const std::string& target, const std::string& body,
                    WayfernHeader header, const std::string& method, const std::string& source) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  beast::error_code error;
  // The socket is opened by hand because it must be bound before connecting; port 0 lets the
  // system choose one.
  stream.socket().open(tcp::v4(), error);
  if (!error) stream.socket().bind(tcp::endpoint(asio::ip::make_address(source), 0), error);
  if (!error) {
    stream.socket().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), error);
  }
  if (error) return {};
  http::request<http::string_body> request{http::string_to_verb(method), target, 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  request.set(http::field::content_type, "application/json");
  if (header == WayfernHeader::Send) request.set("X-Wayfern", "1");
  request.body() = body;
  // Sets Content-Length from the body, so it has to come after the body is assigned.
  request.prepare_payload();
  http::write(stream, request, error);
  if (error) return {};
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  bool done = false;
  http::async_read(stream, buffer, response, [&](beast::error_code e, std::size_t) {
    error = e;
    done = true;
  });
  if (!RunFor(io, done, 20s, [&] { stream.socket().cancel(); }) || error) return {};
  HttpAnswer answer;
  answer.status = static_cast<int>(response.result_int());
  answer.date = std::string(response[http::field::date]);
  answer.body = response.body();
  // A body that is not a JSON object gives an empty object here, while answer.body keeps the text
  // as received.
  answer.json = util::ParseJsonObject(answer.body).value_or(util::Json::object());
  return answer;
}

// Returns the first WebSocket message received over TLS, after checking the server's certificate
// against caFile and the name localhost.
util::Result<std::string> TlsHello(int port, const std::string& caFile) {
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  beast::error_code error;
  tls.load_verify_file(caFile, error);
  if (error) return util::Error{"load_verify_file: " + error.message()};
  tls.set_verify_mode(asio::ssl::verify_peer);
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(io, tls);
  auto& stream = beast::get_lowest_layer(ws);
  stream.socket().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), error);
  if (error) return util::Error{"connect: " + error.message()};
  // This sends the name to the server in the handshake; the callback below separately checks it
  // against the certificate. Both must be set before the handshake starts.
  SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "localhost");
  ws.next_layer().set_verify_callback(asio::ssl::host_name_verification("localhost"));
  // Covers the asynchronous steps below together, so a stalled server normally gives an error
  // after 5 seconds, before RunFor's limit of 10.
  stream.expires_after(5s);
  bool done = false;
  std::string hello;
  beast::flat_buffer buffer;
  // Each step starts the next from its handler: TLS handshake, WebSocket handshake, then one read.
  // The first error sets done and ends the chain, so RunFor need not wait out its limit.
  ws.next_layer().async_handshake(asio::ssl::stream_base::client, [&](beast::error_code e) {
    if (e) {
      error = e;
      done = true;
      return;
    }
    ws.async_handshake("localhost:" + std::to_string(port), "/ws", [&](beast::error_code e) {
      if (e) {
        error = e;
        done = true;
        return;
      }
      ws.async_read(buffer, [&](beast::error_code e, std::size_t) {
        error = e;
        hello = beast::buffers_to_string(buffer.data());
        done = true;
      });
    });
  });
  if (!RunFor(io, done, 10s, [&] { stream.socket().cancel(); })) return util::Error{"time-out"};
  if (error) return util::Error{"TLS WebSocket: " + error.message()};
  return hello;
}

std::int64_t UnixNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace wayfern::testing
