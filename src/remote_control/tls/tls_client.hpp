// TLS toward rendezvous and signaling servers: one set-up for HTTPS and WSS.
// The server's certificate must chain to the system trust store (OpenSSL's
// default paths, which its SSL_CERT_FILE and SSL_CERT_DIR can point
// elsewhere) and must name the host the client asked for: its DNS name, or
// its IP address when the URL names an address. Names are also sent as SNI.
#pragma once

#include "protocol/error.hpp"

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <string_view>

namespace crossprobe::tls {

// A failure to set TLS up, with OpenSSL's or our own text.
class TlsSetupError final : public ErrorKind<TlsSetupError> {
 public:
  TlsSetupError() = default;
  static TlsSetupError with(std::string text) {
    TlsSetupError e;
    e.text_ = std::move(text);
    return e;
  }
  std::string debug() const override { return DebugTuple("Tls").text(text_).str(); }
  std::string display() const override { return text_; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Initialises OpenSSL once per process and checks that its default provider
// of the cryptographic primitives is available. Safe to call from several
// threads; a second call only reports.
bool ensure_crypto_provider();

// A client context that verifies peers against the system trust store and
// speaks TLS 1.2 or later. One context may serve many connections.
Result<std::shared_ptr<boost::asio::ssl::context>, TlsSetupError> make_client_context();

// Readies one connection (before its handshake) for `host`: an IP literal
// (IPv4, or IPv6 without brackets) is checked against the certificate's IP
// addresses and sent without SNI; any other text is a DNS name, sent as SNI
// and checked against the certificate's names.
boost::system::error_code prepare_client_session(SSL* ssl, std::string_view host);

template <class Stream>
boost::system::error_code prepare_client_stream(Stream& stream, std::string_view host) {
  return prepare_client_session(stream.native_handle(), host);
}

// The text of a failed handshake: the certificate verification result when
// verification is what failed, else the error's own message.
std::string handshake_failure_text(SSL* ssl, const boost::system::error_code& ec);

}  // namespace crossprobe::tls
