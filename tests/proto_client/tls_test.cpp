// wss: the client must check the server's certificate against the CA store and the host name it
// dialled. The CA store is pointed at a certificate made for the test (SSL_CERT_FILE).
#include <cstdlib>
#include <future>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "proto/client.h"
#include "support/temp_dir.h"

namespace wayfern::proto {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A certificate for the names given (subjectAltName syntax), made with the openssl tool.
bool MakeCertificate(const testing::TempDir& folder, const std::string& names) {
  std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-days 1 -subj /CN=wayfern-test -addext subjectAltName=" +
      names + " -keyout " + folder.File("key.pem") + " -out " + folder.File("cert.pem") +
      " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// Accepts one TLS WebSocket connection, says hello, and gives what the client answered (empty
// when the TLS handshake or the upgrade failed).
class TlsServer {
 public:
  explicit TlsServer(const testing::TempDir& folder) : tls_(ssl::context::tls_server) {
    tls_.use_certificate_chain_file(folder.File("cert.pem"));
    tls_.use_private_key_file(folder.File("key.pem"), ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    answer_ = std::async(std::launch::async, [this] { return Serve(); });
  }

  int port() const { return port_; }
  // The client's first message, or empty.
  std::string Answer() {
    if (answer_.wait_for(10s) != std::future_status::ready) return "timed out";
    return answer_.get();
  }

 private:
  std::string Serve() {
    beast::error_code ec;
    tcp::socket socket(ioc_);
    acceptor_.accept(socket, ec);
    if (ec) return "";
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(socket), tls_);
    ws.next_layer().handshake(ssl::stream_base::server, ec);
    if (ec) return "";
    ws.accept(ec);
    if (ec) return "";
    ws.write(
        asio::buffer(std::string(R"({"t":"hello","nonce":"0123456789abcdef0123456789abcdef"})")),
        ec);
    beast::flat_buffer buffer;
    ws.read(buffer, ec);
    if (ec) return "";
    return beast::buffers_to_string(buffer.data());
  }

  asio::io_context ioc_;
  ssl::context tls_;
  tcp::acceptor acceptor_{ioc_};
  int port_ = 0;
  std::future<std::string> answer_;
};

class TlsTest : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }

  // Runs a client against a server with a certificate for `names`, dialling `host`, with the CA
  // store holding that certificate when `trusted`.
  std::string FirstMessage(const std::string& names, const std::string& host, bool trusted) {
    testing::TempDir folder;
    if (!MakeCertificate(folder, names)) return "no certificate";
    setenv("SSL_CERT_FILE", trusted ? folder.File("cert.pem").c_str() : "/nonexistent", 1);
    TlsServer server(folder);
    Client client(*NewIdentity(), util::Logf());
    client.Start(*ValidateServer("wss://" + host + ":" + std::to_string(server.port()) + "/ws"), "",
                 "pc");
    return server.Answer();
  }
};

TEST_F(TlsTest, RegistersWithATrustedCertificateForTheDialledName) {
  EXPECT_NE(FirstMessage("DNS:localhost", "localhost", true).find("\"register\""),
            std::string::npos);
  EXPECT_NE(FirstMessage("IP:127.0.0.1", "127.0.0.1", true).find("\"register\""),
            std::string::npos);
}

TEST_F(TlsTest, RefusesAnUntrustedCertificate) {
  EXPECT_EQ(FirstMessage("DNS:localhost", "localhost", false), "");
}

TEST_F(TlsTest, RefusesACertificateForAnotherName) {
  EXPECT_EQ(FirstMessage("DNS:other.example", "localhost", true), "");
  EXPECT_EQ(FirstMessage("DNS:localhost", "127.0.0.1", true), "");
}

}  // namespace
}  // namespace wayfern::proto
