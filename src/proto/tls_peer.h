// Certificate checks shared by every TLS client of the agent: the system's CA store, and the
// server's certificate must name the host that was dialled (DNS name with SNI, or IP address).
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>

#include "util/result.h"

namespace wayfern::proto {

inline util::Status TrustSystemCertificates(boost::asio::ssl::context& context) {
  boost::system::error_code ec;
  context.set_default_verify_paths(ec);
  if (!ec) context.set_verify_mode(boost::asio::ssl::verify_peer, ec);
  if (ec) return util::MakeError("could not load the system's certificates: " + ec.message());
  return util::Ok();
}

// Before the TLS handshake on `ssl`, for the server `host` (IPv6 without brackets).
inline util::Status ExpectPeerName(SSL* ssl, const std::string& host) {
  boost::system::error_code notAddress;
  boost::asio::ip::make_address(host, notAddress);
  if (!notAddress) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
      return util::MakeError("unusable server address");
    }
    return util::Ok();
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) {
    return util::MakeError("unusable server name");
  }
  return util::Ok();
}

}  // namespace wayfern::proto
