// Joining and leaving an account: signed requests to the account server's "enroll" and
// "unenroll" actions. The requests run on the caller's thread; only the short steps that read or
// change host state go through the event loop.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>

#include "host/host.h"
#include "proto/labels.h"
#include "proto/tls_peer.h"
#include "util/encoding.h"
#include "util/text.h"
#include "util/time.h"

namespace wayfern::host {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr auto kRequestLimit = std::chrono::seconds(20);
constexpr std::size_t kMaxAnswer = 65536;

std::string NormalEmail(std::string_view email) {
  std::string lower(util::TrimSpace(email));
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// The host part of a URL as written, port included, without any user information.
std::string Authority(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  return std::string(url);
}

struct Address {
  bool tls = false;
  std::string authority;  // for the Host header
  std::string host;       // without the brackets of an IPv6 literal
  std::string port;
  std::string target;
};

std::optional<Address> ParseAddress(std::string_view url) {
  Address address;
  if (url.starts_with("https://")) {
    address.tls = true;
  } else if (!url.starts_with("http://")) {
    return std::nullopt;
  }
  address.authority = Authority(url);
  std::string_view rest = url.substr(url.find("://") + 3);
  auto slash = rest.find('/');
  address.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  std::string_view authority = address.authority;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    address.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (authority.starts_with(":")) address.port = std::string(authority.substr(1));
  } else {
    auto colon = authority.find(':');
    address.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) address.port = std::string(authority.substr(colon + 1));
  }
  if (address.host.empty()) return std::nullopt;
  if (address.port.empty()) address.port = address.tls ? "443" : "80";
  // Passwords never travel in clear text beyond this computer.
  if (!address.tls && address.host != "localhost" && address.host != "127.0.0.1" &&
      address.host != "::1") {
    return std::nullopt;
  }
  return address;
}

// One request and its answer on a stream of type Stream, all within the time limit.
template <class Stream>
class Exchange : public std::enable_shared_from_this<Exchange<Stream>> {
 public:
  template <class... StreamArgs>
  Exchange(asio::io_context& ioc, Address address, std::string body, StreamArgs&&... args)
      : address_(std::move(address)),
        resolver_(ioc),
        stream_(ioc, std::forward<StreamArgs>(args)...),
        deadline_(ioc) {
    request_.method(http::verb::post);
    request_.target(address_.target);
    request_.version(11);
    request_.set(http::field::host, address_.authority);
    request_.set(http::field::content_type, "application/json");
    request_.set("X-Wayfern", "1");
    request_.body() = std::move(body);
    request_.prepare_payload();
    parser_.body_limit(kMaxAnswer);
  }

  Stream& stream() { return stream_; }

  void Run() {
    auto self = this->shared_from_this();
    deadline_.expires_after(kRequestLimit);
    deadline_.async_wait([self](beast::error_code ec) {
      if (!ec) self->abort();
    });
    resolver_.async_resolve(address_.host, address_.port,
                            [self](beast::error_code ec, tcp::resolver::results_type results) {
                              if (ec || self->aborted_) return self->finish();
                              self->connect(results);
                            });
  }

  PostResult result() const { return result_; }

 private:
  void connect(const tcp::resolver::results_type& results) {
    auto self = this->shared_from_this();
    beast::get_lowest_layer(stream_).async_connect(
        results, [self](beast::error_code ec, const tcp::endpoint&) {
          if (ec || self->aborted_) return self->finish();
          if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            self->send();
          } else {
            self->stream_.async_handshake(ssl::stream_base::client, [self](beast::error_code ec) {
              if (ec || self->aborted_) return self->finish();
              self->send();
            });
          }
        });
  }

  void send() {
    auto self = this->shared_from_this();
    http::async_write(stream_, request_, [self](beast::error_code ec, std::size_t) {
      if (ec || self->aborted_) return self->finish();
      http::async_read(self->stream_, self->buffer_, self->parser_,
                       [self](beast::error_code ec, std::size_t) { self->answer(ec); });
    });
  }

  void answer(beast::error_code ec) {
    // An answer longer than the limit still counts; only its first part is looked at.
    if ((ec && ec != http::error::body_limit) || !parser_.is_header_done()) return finish();
    const auto& response = parser_.get();
    result_.status = static_cast<int>(response.result_int());
    auto date = response[http::field::date];
    result_.date = util::ParseHttpDate(std::string_view(date.data(), date.size()));
    std::string_view body = response.body();
    if (auto object = util::ParseJsonObject(body.substr(0, kMaxAnswer))) result_.body = *object;
    finish();
  }

  void finish() {
    deadline_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(stream_).close();
  }

  void abort() {
    aborted_ = true;
    resolver_.cancel();
    beast::get_lowest_layer(stream_).close();
  }

  Address address_;
  tcp::resolver resolver_;
  Stream stream_;
  asio::steady_timer deadline_;
  http::request<http::string_body> request_;
  http::response_parser<http::string_body> parser_;
  beast::flat_buffer buffer_;
  PostResult result_;
  bool aborted_ = false;
};

std::int64_t UnixSeconds(util::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.WallNow().time_since_epoch())
      .count();
}

// The server's date minus this computer's clock, in whole seconds.
std::int64_t Correction(util::Clock& clock, std::int64_t serverDate) {
  auto local = clock.WallNow().time_since_epoch();
  return std::chrono::round<std::chrono::seconds>(std::chrono::seconds(serverDate) - local).count();
}

}  // namespace

std::optional<std::string> Host::apiURL(const std::string& action) const {
  auto url = proto::ValidateServer(settings_.ServerURL);
  if (!url) return std::nullopt;
  return std::string(url->scheme == "ws" ? "http" : "https") + "://" + Authority(url->text) +
         "/api/" + action;
}

PostResult Host::post(const std::string& address, const util::Json& body) {
  auto parsed = ParseAddress(address);
  if (!parsed) return {};
  try {
    asio::io_context ioc;
    std::string text = util::DumpJson(body);
    if (!parsed->tls) {
      auto exchange = std::make_shared<Exchange<beast::tcp_stream>>(ioc, *parsed, text);
      exchange->Run();
      ioc.run();
      return exchange->result();
    }
    ssl::context tls(ssl::context::tls_client);
    if (!proto::TrustSystemCertificates(tls)) return {};
    auto exchange =
        std::make_shared<Exchange<beast::ssl_stream<beast::tcp_stream>>>(ioc, *parsed, text, tls);
    if (!proto::ExpectPeerName(exchange->stream().native_handle(), parsed->host)) return {};
    exchange->Run();
    ioc.run();
    return exchange->result();
  } catch (const std::exception& error) {
    logf_("app: account request failed: %v", error.what());
    return {};
  }
}

std::pair<std::string, std::string> Host::SignIn(const std::string& email,
                                                 const std::string& password,
                                                 const std::string& newPassword) {
  std::string address = NormalEmail(email);
  if (address.empty() || password.empty()) return {"", "Enter your email and password."};

  std::optional<std::string> url;
  std::string name;
  Call([&] {
    url = apiURL("enroll");
    name = settings_.DeviceName;
  });
  if (!url) return {"", "The server address must start with wss://"};

  std::string pub = util::Base64Encode(identity_.Pub());
  std::int64_t correction = 0;
  PostResult answer;
  for (int attempt = 1;; ++attempt) {
    std::int64_t ts = UnixSeconds(*clock_) + correction;
    std::string enrolment =
        std::string(proto::kEnrolLabel) + "|" + address + "|" + std::to_string(ts);
    util::Json request = {
        {"email", address}, {"password", password},
        {"name", name},     {"ts", ts},
        {"pub", pub},       {"sig", util::Base64Encode(identity_.Sign(util::AsBytes(enrolment)))}};
    if (!newPassword.empty()) request["newPassword"] = newPassword;
    answer = post(*url, request);
    if (answer.status == 200) break;

    std::string code = util::JsonString(answer.body, "code");
    if (code == "clock" && attempt == 1 && answer.date) {
      correction = Correction(*clock_, *answer.date);
      logf_("app: this computer's clock is off by %v; signing in by the server's clock",
            util::FormatDuration(std::chrono::seconds(correction)));
      continue;
    }
    logf_("app: sign-in refused (%d %q)", answer.status, code);
    std::string error = util::JsonString(answer.body, "error");
    if (!error.empty()) return {code, error};
    if (answer.status != 0) return {code, "Could not sign in."};
    return {code, "Could not reach the server. Check the internet connection."};
  }

  Call([&] {
    settings_.SignedInEmail = address;
    if (std::string confirmed = util::JsonString(answer.body, "email"); !confirmed.empty()) {
      settings_.SignedInEmail = confirmed;
    }
    settings_.AccountName = util::JsonString(answer.body, "account");
    // An e-mail sign-in replaces a setup file's access key.
    secrets_.AccessKey.clear();
    save();
    logf_("app: signed in to %q", settings_.AccountName);
    connect();
    changed();
  });
  return {"", ""};
}

void Host::SignOut() {
  std::optional<std::string> url;
  bool signedIn = false;
  Call([&] {
    url = apiURL("unenroll");
    signedIn = !settings_.SignedInEmail.empty();
  });
  if (!signedIn) return;

  if (url) {
    std::string pub = util::Base64Encode(identity_.Pub());
    std::int64_t correction = 0;
    for (int attempt = 1; attempt <= 2; ++attempt) {
      std::int64_t ts = UnixSeconds(*clock_) + correction;
      std::string unenrolment = std::string(proto::kUnenrolLabel) + "|" + std::to_string(ts);
      PostResult answer =
          post(*url, {{"pub", pub},
                      {"ts", ts},
                      {"sig", util::Base64Encode(identity_.Sign(util::AsBytes(unenrolment)))}});
      if (answer.status == 200 || !answer.date) break;
      correction = Correction(*clock_, *answer.date);
    }
  }

  // The local sign-out happens whether or not the server confirmed it.
  Call([&] {
    endSession("signed out");
    signal_->Stop();
    forgetSignIn();
    lastError_.clear();
    save();
    logf_("app: signed out");
    connect();
    changed();
  });
}

}  // namespace wayfern::host
